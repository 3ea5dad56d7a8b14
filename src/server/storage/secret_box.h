// Seals secrets before they are stored: AES-256-GCM under a key kept in a
// file beside the database (or where the operator says), bound to the row
// that holds them.
//
// A sealed text is "v2:" followed by the standard base64 of a version byte
// (2), nonce, ciphertext and tag; the version byte and the binding are the
// cipher's associated data. Texts of the first release ("v1:", no version
// byte, no binding) still open, and NeedsReseal tells a writer to seal them
// anew.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.h"

namespace quelto::storage {

// What a sealed text belongs to: a purpose and the texts that name its row.
// A text sealed under one binding opens under that binding only, so a sealed
// value copied into another row (another API key, account or config set)
// does not open there. Purpose and fields are encoded with their lengths,
// so no two different bindings look alike.
//
// API secrets: SealBinding("credential", {api_key, account_id}).
// Config set values: SealBinding("configset", {account_id, name}).
class SealBinding {
 public:
  SealBinding(std::string_view purpose, std::initializer_list<std::string_view> fields);
  const std::string& associated_data() const { return data_; }

 private:
  std::string data_;
};

class SecretBox {
 public:
  // Reads the key file: 32 bytes in standard base64, as `openssl rand
  // -base64 32` writes it (a trailing line feed is allowed). When the file
  // is absent and `create_if_missing`, a fresh random key is written there
  // with mode 0600; concurrent creators end up with the same key. Failures
  // name the file.
  static Result<SecretBox> FromKeyFile(const std::string& path, bool create_if_missing);
  // A box over a raw 32-byte key.
  static Result<SecretBox> FromKey(std::string_view key);

  SecretBox(const SecretBox&) = default;
  SecretBox& operator=(const SecretBox&) = default;
  ~SecretBox();

  // A fresh random nonce each time: sealing one text twice gives two texts.
  Result<std::string> Seal(std::string_view plaintext, const SealBinding& binding) const;
  // Fails when `sealed` was altered, is not a sealed text, was sealed under
  // another key or (for current texts) under another binding. A text of the
  // first release opens whatever the binding.
  Result<std::string> Open(std::string_view sealed, const SealBinding& binding) const;

  // Whether `sealed` is in an older form than Seal writes (and so not bound
  // to its row): its writer should open it and seal it again.
  static bool NeedsReseal(std::string_view sealed);
  // Whether `text` has the form of a sealed text, current or older (it may
  // still fail to open). Plain JSON never does.
  static bool LooksSealed(std::string_view text);

 private:
  SecretBox() = default;
  std::array<unsigned char, 32> key_{};
};

// "quelto.key" in the directory of the SQLite database file `database_path`.
std::string KeyPathBesideDatabase(std::string_view database_path);
// The default key file for a store URL: beside the database for
// "sqlite:PATH", none for other stores (they must be given one).
std::optional<std::string> DefaultSecretKeyPath(std::string_view store_url);

}  // namespace quelto::storage
