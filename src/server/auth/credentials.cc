/*
 * Turns credentials into stored properties and JSON and back, checks request signatures against
 * the opened secret, and makes new API keys and secrets from OpenSSL's random source. Secrets are
 * sealed under a binding of API key and account id before storing, and opened with the same
 * binding. ResealCredentials walks every stored credential and rewrites those whose secret is in
 * an older sealed form.
 */
#include "server/auth/credentials.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "model/base64.h"
#include "model/json_text.h"
#include "model/rfc3339.h"
#include "model/signature.h"

namespace quelto::server {

namespace {

Error RandomFailure() { return Error("crypto/rand: the secure random source failed"); }

}  // namespace

std::optional<storage::Key> Credentials::IndexKey() const {
  return storage::Key{std::string(kCredentialKind), ApiKey};
}

Result<storage::PropertyList> Credentials::Save() const {
  using storage::Property;
  // SecretKey is not among the properties; it exists only in memory.
  return storage::PropertyList{
      {"AccountId", Property::Type::kText, AccountId, true},
      {"Name", Property::Type::kText, Name, true},
      {"ApiKey", Property::Type::kText, ApiKey, true},
      {"Secret", Property::Type::kText, Secret, true},
  };
}

Status Credentials::Load(const storage::PropertyList& properties) {
  Status outcome;
  // Every property is visited: the first mismatch is what is returned, but later matching fields
  // are still filled in.
  for (const storage::Property& property : properties) {
    std::string* field = nullptr;
    if (property.name == "AccountId") field = &AccountId;
    if (property.name == "Name") field = &Name;
    if (property.name == "ApiKey") field = &ApiKey;
    if (property.name == "Secret") field = &Secret;
    // A known name with a non-text type counts as a mismatch too.
    if (field != nullptr && property.type == storage::Property::Type::kText) {
      *field = property.value;
    } else if (outcome.ok()) {
      outcome = Error(ErrorCode::kFieldMismatch,
                      "datastore: cannot load field \"" + property.name + "\" into a credential");
    }
  }
  return outcome;
}

std::string Credentials::ToJson() const {
  json::Writer writer;
  writer.BeginObject()
      .Key("account_id")
      .String(AccountId)
      .Key("name")
      .String(Name)
      .Key("apikey")
      .String(ApiKey)
      .Key("secret")
      .String(Secret)
      .EndObject();
  return writer.Take();
}

Credentials Credentials::WithoutSecret() const {
  // Built afresh, so the prepared SecretKey is dropped along with the secret.
  return NewCredentials(AccountId, Name, ApiKey, "");
}

Result<AuthenticatedUser> Credentials::Authenticate(std::string_view method,
                                                    std::string_view time_header,
                                                    std::string_view signature_header,
                                                    std::string_view body) const {
  // The prepared key saves rebuilding it from Secret on each request; both paths check against the
  // current UTC time.
  Status verified =
      SecretKey ? VerifyRequest(method, time_header, signature_header, body, *SecretKey, NowUtc())
                : VerifyRequest(method, time_header, signature_header, body, Secret, NowUtc());
  if (!verified.ok()) return verified.error();
  AuthenticatedUser user;
  user.UserId = AccountId;
  return user;
}

Credentials NewCredentials(std::string accountId, std::string name, std::string apikey,
                           std::string secret) {
  Credentials c;
  c.AccountId = std::move(accountId);
  c.Name = std::move(name);
  c.ApiKey = std::move(apikey);
  c.Secret = std::move(secret);
  return c;
}

Result<std::string> mkrand(std::size_t n) {
  std::string bytes(n, '\0');
  // For n of 32, the padded base64 is 44 characters, 11 groups of 4.
  if (n > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return RandomFailure();
  }
  return EncodeBase64(bytes);
}

Result<Credentials> GenerateCredentials(std::string accountId, std::string name) {
  std::array<unsigned char, 16> uuid{};
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) return RandomFailure();
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10, the version and
  // variant bits of an RFC 4122 version-4 UUID.
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3F) | 0x80);
  Result<std::string> secret = mkrand(32);
  if (!secret.ok()) return secret.error();
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout: 32 hex digits and 4 hyphens,
    // 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) key += '-';
    key += kHex[uuid[i] >> 4];
    key += kHex[uuid[i] & 15];
  }
  return NewCredentials(std::move(accountId), std::move(name), std::move(key), std::move(*secret));
}

storage::SealBinding CredentialSealBinding(std::string_view api_key, std::string_view account_id) {
  return storage::SealBinding(kCredentialKind, {api_key, account_id});
}

Result<Credentials> SealCredentials(const Credentials& clear, const storage::SecretBox& box) {
  Result<std::string> sealed =
      box.Seal(clear.Secret, CredentialSealBinding(clear.ApiKey, clear.AccountId));
  if (!sealed.ok()) return sealed.error();
  return NewCredentials(clear.AccountId, clear.Name, clear.ApiKey, std::move(*sealed));
}

Result<std::string> OpenCredentialSecret(const Credentials& stored, std::string_view api_key,
                                         const storage::SecretBox& box) {
  // The binding uses the looked-up api_key rather than stored.ApiKey, so a row copied under
  // another key does not open.
  return box.Open(stored.Secret, CredentialSealBinding(api_key, stored.AccountId));
}

Result<std::size_t> ResealCredentials(storage::EntityStore& store, const storage::SecretBox& box,
                                      std::vector<std::string>* skipped) {
  Result<std::vector<storage::Entity>> all = store.Query(kCredentialKind, {});
  if (!all.ok()) return all.error();
  std::size_t resealed = 0;
  for (const storage::Entity& entity : *all) {
    bool changed = false;
    // changed is reset at the start of each run of the body and counted only once RunInTransaction
    // succeeds.
    Status done = store.RunInTransaction([&](storage::Transaction& tx) -> Status {
      changed = false;
      Credentials stored;
      Status read = storage::Get(tx, entity.key, stored);
      if (!read.ok() && read.error().Is(ErrorCode::kNoSuchEntity)) return {};  // revoked
      // A field mismatch still leaves the known fields loaded, so the record goes on to be
      // resealed; any other read error ends the whole walk.
      if (!read.ok() && !read.error().Is(ErrorCode::kFieldMismatch)) return read;
      if (!storage::SecretBox::NeedsReseal(stored.Secret)) return {};
      Result<std::string> clear = OpenCredentialSecret(stored, entity.key.name, box);
      if (!clear.ok()) {
        // A secret that does not open is skipped rather than failing, so one such row does not
        // stop the others.
        if (skipped != nullptr) skipped->push_back(entity.key.name);
        return {};
      }
      Credentials bound = stored;
      // Sealing binds to the entity's key name, the same one OpenCredentialSecret uses on lookup.
      bound.ApiKey = entity.key.name;
      bound.Secret = std::move(*clear);
      Result<Credentials> sealed = SealCredentials(bound, box);
      // The clear copy is wiped once sealed, whether or not sealing succeeded.
      OPENSSL_cleanse(bound.Secret.data(), bound.Secret.size());
      if (!sealed.ok()) return sealed.error();
      // The stored ApiKey field is written back unchanged; only Secret differs.
      sealed->ApiKey = stored.ApiKey;
      Result<storage::PropertyList> properties = sealed->Save();
      if (!properties.ok()) return properties.error();
      changed = true;
      return tx.Put(entity.key, *properties);
    });
    // A failed transaction stops the walk; credentials resealed before it stay resealed.
    if (!done.ok()) return done.error();
    if (changed) ++resealed;
  }
  return resealed;
}

Status CheckCredentialName(std::string_view name) {
  // A name of exactly kMaxIndexedTextBytes bytes passes.
  if (name.size() <= storage::kMaxIndexedTextBytes) return {};
  return Error("Name must be at most " + std::to_string(storage::kMaxIndexedTextBytes) + " bytes");
}

bool IsValidAccountId(std::string_view account) {
  if (account.empty() || account.size() > 128) return false;
  // Only single bytes in the listed ASCII ranges pass, so any multibyte UTF-8 character is
  // refused.
  for (char c : account) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == '@';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quelto::server
