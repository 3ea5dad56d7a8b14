// The stored form of a config set: kind "configmap", key name account id,
// "-", name; five properties in the order AccountId, Name, KeyValues (the
// map's JSON text sealed as sealed_values.h says, as bytes, not indexed),
// State, Hash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/config_map.h"
#include "model/result.h"
#include "server/storage/records.h"
#include "server/storage/secret_box.h"

namespace quelto::server {

struct WipedText;  // sealed_values.h

inline constexpr std::string_view kConfigMapKind = "configmap";

struct StoredConfigMap : storage::CloudDataStorer {
  ConfigMap map;
  // Seals the values on Save and opens them on Load. Without it Save fails
  // and only values stored unsealed load.
  const storage::SecretBox* box = nullptr;
  // The sealed text of map.key_values, when it is known: kept by Load or
  // made by SealAhead. Save and the version of a change reuse it instead of
  // sealing again, so a change does no sealing inside its transaction, where
  // it would hold up every other writer. Whoever changes the values clears it.
  std::optional<std::string> sealed_values;
  // Whether Load opens the values; a change that needs only the state and
  // hash of what is stored leaves them sealed.
  bool open_values = true;

  explicit StoredConfigMap(const storage::SecretBox* b = nullptr) : box(b) {}
  StoredConfigMap(const storage::SecretBox* b, ConfigMap m) : map(std::move(m)), box(b) {}
  StoredConfigMap(const storage::SecretBox* b, std::string account_id, std::string name) : box(b) {
    map.account_id = std::move(account_id);
    map.name = std::move(name);
  }

  // Seals the values now, for Save and the change's version to reuse, and
  // leaves in `values_json` the JSON text that was sealed (for the answer).
  Status SealAhead(WipedText& values_json);
  // The sealed text of the values: the one known, else sealed now.
  Result<std::string> SealedValues() const;

  // No key when the account id or the name is empty.
  std::optional<storage::Key> IndexKey() const override;
  Result<storage::PropertyList> Save() const override;
  // Fills every field. Reports a field mismatch naming "KeyValues" for every
  // entity Save wrote (the map is filled from it all the same); a
  // "KeyValues" that does not open for the stored account id and name, or is
  // no JSON text map, fails. A sealed "KeyValues" is kept in sealed_values;
  // a plain one (an older release's) is not, so the next write seals it.
  Status Load(const storage::PropertyList& properties) override;
  // Opens the sealed values that a Load with open_values unset kept.
  Status OpenSealedValues();

  std::string ToJson() const { return map.ToJson(); }
};

// The indexed texts a caller may choose (name and hash) must fit every
// store: a longer one fails with "Name must be at most 512 bytes" or "Hash
// must be at most 512 bytes".
Status CheckStoredTextLengths(const ConfigMap& map);

// The map from its stored JSON: an object of texts, or null for no map.
Result<std::optional<KeyValues>> DecodeKeyValues(std::string_view text);

// A read that filled the record: success or a field mismatch.
inline bool ReadFilled(const Status& status) {
  return status.ok() || status.error().Is(ErrorCode::kFieldMismatch);
}

}  // namespace quelto::server
