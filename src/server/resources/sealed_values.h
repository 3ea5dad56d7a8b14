// Config values at rest: the JSON text of a set's map, sealed under the
// server's key and bound to the set's account id and name, so a sealed text
// moved into another set's row (or another account's) does not open there.
// Texts written before values were sealed are plain JSON: they read as they
// are, and the next write of their set seals them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/config_map.h"
#include "model/result.h"
#include "server/storage/secret_box.h"

namespace quelto::server {

// A plaintext copy of values, wiped when it goes.
struct WipedText {
  std::string text;
  WipedText() = default;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText();
};

// SealBinding("configset", {account_id, name}): a set and its versions.
storage::SealBinding ConfigValuesBinding(std::string_view account_id, std::string_view name);

// Whether a stored values text is sealed, rather than plain JSON.
bool ValuesAreSealed(std::string_view stored);

// The stored text of `values`: their JSON text sealed. Fails without a box,
// so nothing is ever written unsealed.
Result<std::string> SealValues(const std::optional<KeyValues>& values, std::string_view account_id,
                               std::string_view name, const storage::SecretBox* box);
// The same from their JSON text as json::Writer's StringMap writes it.
Result<std::string> SealValuesText(std::string_view values_json, std::string_view account_id,
                                   std::string_view name, const storage::SecretBox* box);

// Seals a stored text as it is (plain JSON of an older release).
Result<std::string> SealPlainValues(std::string_view plain, std::string_view account_id,
                                     std::string_view name, const storage::SecretBox& box);

// The map of a stored text: sealed texts are opened under the account id
// and name they are read for, plain ones decoded as they are. A sealed text
// that does not open there (altered, another key, another row, no box) is a
// failure, never an empty map.
Result<std::optional<KeyValues>> OpenValues(std::string_view stored, std::string_view account_id,
                                            std::string_view name, const storage::SecretBox* box);

}  // namespace quelto::server
