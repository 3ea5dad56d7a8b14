/*
 * Converts a config set to and from its stored properties. Save writes the values sealed, reusing
 * sealed_values when Load or SealAhead set it and sealing on the spot otherwise. Load fills the
 * text fields first, then opens or only keeps the sealed "KeyValues", depending on open_values.
 * DecodeKeyValues reads plain JSON: it tries a fast reader for the exact shape the writer
 * produces, and falls back to the full parser for anything else.
 */
#include "server/resources/stored_config_map.h"

#include "model/json_text.h"
#include "server/resources/sealed_values.h"

namespace quelto::server {

namespace {

// The shape the service itself writes, read without building a document:
// {"NAME":"VALUE",...} with no blanks, no escapes and valid UTF-8. Nothing
// when the text has any other shape; the full reader then decides, so both
// ways give the same map for every text.
std::optional<KeyValues> ReadPlainStringMap(std::string_view text) {
  // i is shared between the string lambda and the outer loop. The lambda consumes from the opening
  // quote through the closing quote.
  std::size_t i = 0;
  auto string = [&](std::string_view& out) {
    if (i >= text.size() || text[i] != '"') return false;
    const std::size_t start = ++i;
    while (i < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '"') {
        out = text.substr(start, i - start);
        ++i;
        return true;
      }
      // A control byte or any escape hands the text to the full reader, because the fast path
      // takes substrings as they are, with nothing decoded.
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++i;
        continue;
      }
      // An invalid UTF-8 sequence (length 0) also falls back, so the full parser decides what
      // happens to it.
      const std::size_t n = json::Utf8SequenceLength(text, i);
      if (n == 0) return false;
      i += n;
    }
    return false;
  };
  // For example "{}" gives an empty map, and {"a":"1","b":"2"} gives two members.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  KeyValues map;
  i = 1;
  if (text.size() == 2) return map;
  for (;;) {
    std::string_view key, value;
    if (!string(key) || i >= text.size() || text[i++] != ':' || !string(value)) {
      return std::nullopt;
    }
    // Written in byte order, so each member usually goes at the end.
    if (map.empty() || map.rbegin()->first < key) {
      map.emplace_hint(map.end(), key, value);
    } else {
      map[std::string(key)] = value;  // a repeated member: the last one wins
    }
    // A text that ends right after a value is not the writer's shape.
    if (i >= text.size()) return std::nullopt;
    const char next = text[i++];
    if (next == '}') {
      // For example {"a":"b"}} stops at the first '}' with bytes left over and falls back.
      if (i != text.size()) return std::nullopt;
      return map;
    }
    if (next != ',') return std::nullopt;
  }
}

}  // namespace

Result<std::optional<KeyValues>> DecodeKeyValues(std::string_view text) {
  if (std::optional<KeyValues> plain = ReadPlainStringMap(text)) {
    return std::optional<KeyValues>(std::move(*plain));
  }
  Result<nlohmann::json> parsed = json::ParseDocument(text);
  if (!parsed.ok()) return parsed.error();
  // JSON null means no map at all, which is not the same as {}, which gives an empty map.
  if (parsed->is_null()) return std::optional<KeyValues>();
  if (!parsed->is_object()) {
    return Error("json: cannot unmarshal " + std::string(parsed->type_name()) +
                 " into a key/value map");
  }
  KeyValues map;
  // A single non-string member fails the whole decode.
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) {
      return Error("json: cannot unmarshal " + std::string(value.type_name()) +
                   " into a key/value map value");
    }
    map[key] = value.get<std::string>();
  }
  return std::optional<KeyValues>(std::move(map));
}

Status CheckStoredTextLengths(const ConfigMap& map) {
  const std::string limit = std::to_string(storage::kMaxIndexedTextBytes);
  if (map.name.size() > storage::kMaxIndexedTextBytes) {
    return Error("Name must be at most " + limit + " bytes");
  }
  if (map.hash.size() > storage::kMaxIndexedTextBytes) {
    return Error("Hash must be at most " + limit + " bytes");
  }
  return {};
}

std::optional<storage::Key> StoredConfigMap::IndexKey() const {
  if (map.account_id.empty() || map.name.empty()) return std::nullopt;
  // For example account "a1" and name "prod" give key name "a1-prod". Account "a-b" with name "c"
  // and account "a" with name "b-c" both give "a-b-c", which is why restore checks OwnedBy after
  // reading.
  return storage::Key{std::string(kConfigMapKind), map.account_id + "-" + map.name};
}

Status StoredConfigMap::SealAhead(WipedText& values_json) {
  // Cleared first, so a failed seal leaves no stale text for Save to reuse.
  sealed_values.reset();
  json::Writer writer;
  writer.StringMap(map.key_values);
  values_json.text = writer.Take();
  Result<std::string> sealed = SealValuesText(values_json.text, map.account_id, map.name, box);
  if (!sealed.ok()) return sealed.error();
  sealed_values = std::move(*sealed);
  return {};
}

Result<std::string> StoredConfigMap::SealedValues() const {
  // With a known sealed text, no box is needed.
  if (sealed_values) return *sealed_values;
  return SealValues(map.key_values, map.account_id, map.name, box);
}

Result<storage::PropertyList> StoredConfigMap::Save() const {
  using storage::Property;
  Result<std::string> sealed = SealedValues();
  if (!sealed.ok()) return sealed.error();
  // Only KeyValues is left unindexed, and it is stored as bytes.
  return storage::PropertyList{
      {"AccountId", Property::Type::kText, map.account_id, true},
      {"Name", Property::Type::kText, map.name, true},
      {"KeyValues", Property::Type::kBytes, std::move(*sealed), false},
      {"State", Property::Type::kText, map.state, true},
      {"Hash", Property::Type::kText, map.hash, true},
  };
}

Status StoredConfigMap::Load(const storage::PropertyList& properties) {
  Status outcome;
  for (const storage::Property& property : properties) {
    std::string* field = nullptr;
    if (property.name == "AccountId") field = &map.account_id;
    if (property.name == "Name") field = &map.name;
    if (property.name == "State") field = &map.state;
    if (property.name == "Hash") field = &map.hash;
    // An unknown name, or a known name with the wrong type, records only the first mismatch, and
    // the loop goes on, so every text field still loads. "KeyValues" always lands here, which is
    // why ReadFilled accepts a mismatch.
    if (field != nullptr && property.type == storage::Property::Type::kText) {
      *field = property.value;
    } else if (outcome.ok()) {
      outcome = Error(ErrorCode::kFieldMismatch,
                      "datastore: cannot load field \"" + property.name + "\" into a config set");
    }
  }
  // A second pass, so the account id and name used for the binding are already loaded whatever
  // order the properties come in.
  sealed_values.reset();
  for (const storage::Property& property : properties) {
    if (property.name != "KeyValues") continue;
    const bool sealed = ValuesAreSealed(property.value);
    // A plain text is decoded even with open_values unset, since there is no sealed text to keep
    // for later.
    if (open_values || !sealed) {
      auto decoded = OpenValues(property.value, map.account_id, map.name, box);
      if (!decoded.ok()) return decoded.error();
      map.key_values = std::move(*decoded);
    }
    // The sealed text is kept even when it was opened, so Save can reuse it.
    if (sealed) sealed_values = property.value;
  }
  return outcome;
}

Status StoredConfigMap::OpenSealedValues() {
  // Nothing was kept when the values were plain (and so already decoded) or when there was no
  // "KeyValues" at all.
  if (!sealed_values) return {};
  auto decoded = OpenValues(*sealed_values, map.account_id, map.name, box);
  if (!decoded.ok()) return decoded.error();
  map.key_values = std::move(*decoded);
  return {};
}

}  // namespace quelto::server
