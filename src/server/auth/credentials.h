// One API credential: the account it acts for, a label, the API key and the
// API secret. Stored as kind "credential" under the API key, field by field;
// in the store, Secret holds the sealed secret, never the secret itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"
#include "model/signature.h"
#include "server/auth/authenticated_user.h"
#include "server/storage/records.h"
#include "server/storage/secret_box.h"

namespace quelto::server {

inline constexpr std::string_view kCredentialKind = "credential";

struct Credentials : storage::CloudDataStorer {
  std::string AccountId;
  std::string Name;
  std::string ApiKey;
  std::string Secret;
  // The opened secret made ready for signatures, when a holder that checks
  // many requests under it (the credential cache) made it; else Authenticate
  // makes one each time.
  std::optional<MacKey> SecretKey;

  // Kind "credential", key name ApiKey. An empty ApiKey names no stored
  // credential.
  std::optional<storage::Key> IndexKey() const override;
  // Four indexed texts, named after the fields.
  Result<storage::PropertyList> Save() const override;
  // Fills the text fields of the same name; anything else is a field
  // mismatch naming the property.
  Status Load(const storage::PropertyList& properties) override;

  // {"account_id":…,"name":…,"apikey":…,"secret":…}
  std::string ToJson() const;
  // The same record with the secret shown as "" (listings, revokes).
  Credentials WithoutSecret() const;

  // Checks the request's signature against this credential's (opened)
  // secret; the caller's UserId is AccountId.
  Result<AuthenticatedUser> Authenticate(std::string_view method, std::string_view time_header,
                                         std::string_view signature_header,
                                         std::string_view body) const;
};

Credentials NewCredentials(std::string accountId, std::string name, std::string apikey,
                           std::string secret);

// `n` bytes from the secure random source as padded standard base64.
Result<std::string> mkrand(std::size_t n);

// A fresh credential: a random version-4 UUID as API key and 32 random
// bytes as secret.
Result<Credentials> GenerateCredentials(std::string accountId, std::string name);

// A secret is sealed bound to its API key and account id: a sealed secret
// copied into another credential's row does not open there.
storage::SealBinding CredentialSealBinding(std::string_view api_key, std::string_view account_id);

// Seals the secret for storing.
Result<Credentials> SealCredentials(const Credentials& clear, const storage::SecretBox& box);

// The clear secret of `stored`, read under the API key `api_key` it was
// looked up by; fails when the sealed secret does not open there.
Result<std::string> OpenCredentialSecret(const Credentials& stored, std::string_view api_key,
                                         const storage::SecretBox& box);

// Seals anew, each in a transaction of its own, every stored credential
// whose secret is in an older sealed form; gives how many were resealed. A
// secret that does not open is left as it is and reported in `skipped`.
Result<std::size_t> ResealCredentials(storage::EntityStore& store, const storage::SecretBox& box,
                                      std::vector<std::string>* skipped = nullptr);

// Credential labels hold at most storage::kMaxIndexedTextBytes bytes; a
// longer one fails with "Name must be at most 512 bytes".
Status CheckCredentialName(std::string_view name);

// Account ids: 1 to 128 of ASCII letters, digits, "_", "-", "." and "@".
bool IsValidAccountId(std::string_view account);

}  // namespace quelto::server
