// Seals API secrets before they are stored: AES-256-GCM under a key kept in
// a file beside the database (or where the operator says). A sealed text is
// "v1:" followed by the standard base64 of nonce, ciphertext and tag.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.h"

namespace quelto::storage {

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
  Result<std::string> Seal(std::string_view plaintext) const;
  // Fails when `sealed` was altered, is not a sealed text, or was sealed
  // under another key.
  Result<std::string> Open(std::string_view sealed) const;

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
