/*
 * Builds, hashes, writes and decodes the config set record. NewConfigMap and NewConfigMapFromFile
 * take the hash from the map's canonical YAML text through HashKeyValues, and EnsureHash fills it
 * in later for a record that arrived without one. Decoding walks the parsed JSON one member at a
 * time and keeps the first failure in member order while the other members are still written into
 * the record. It also keeps, apart from that, the first failure among name and key_values. ToJson
 * and ToJsonWithValues write the members in a fixed order: account_id, name, key_values, state,
 * hash.
 */
#include "model/config_map.h"

#include <cerrno>
#include <cstring>

#include "model/digest.h"
#include "model/env_file.h"
#include "model/json_text.h"
#include "model/yaml_text.h"

namespace quelto {
namespace {

// Error texts of the C library start with a capital; the system's own texts
// for system errors do not ("read x: is a directory").
std::string ReasonText(int err) {
  // Only a text whose second character is not also a capital is lowered: "Is a directory" becomes
  // "is a directory", while a text that opens with two capitals keeps its first letter.
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

void DecodeText(const nlohmann::json& object, std::string_view field, std::string& target,
                std::optional<Error>& first_error) {
  const nlohmann::json* member = json::FindMember(object, field);
  if (member == nullptr || member->is_null()) return;  // null leaves a text as it is
  if (member->is_string()) {
    target = member->get<std::string>();
  } else if (!first_error) {
    first_error = json::TypeError(*member, field, "string");
  }
}

// A missing member keeps the current map and null makes it absent. An object replaces the map
// whole rather than merging into it, even when one of its entries failed.
void DecodeKeyValues(const nlohmann::json& object, std::optional<KeyValues>& target,
                     std::optional<Error>& first_error) {
  const nlohmann::json* member = json::FindMember(object, "key_values");
  if (member == nullptr) return;
  if (member->is_null()) {
    target.reset();
    return;
  }
  if (!member->is_object()) {
    if (!first_error) first_error = json::TypeError(*member, "key_values", "map[string]string");
    return;
  }
  KeyValues map;
  for (auto it = member->begin(); it != member->end(); ++it) {
    // operator[] creates the entry before the type check, so {"a":1} leaves a mapped to "" and
    // records a type error.
    std::string& value = map[it.key()];
    if (it->is_string()) {
      value = it->get<std::string>();
    } else if (!it->is_null() && !first_error) {
      // The entry stays, empty, as the other members are still decoded.
      first_error = json::TypeError(*it, "key_values", "string");
    }
  }
  target = std::move(map);
}

}  // namespace

Error InvalidKeyError() { return Error(ErrorCode::kInvalidKey, "Invalid key"); }

Error IncompatibleYAMLError(std::string_view detail) {
  std::string message = "YAML must be only one level of key:values";
  if (!detail.empty()) message += "\n" + std::string(detail);
  return Error(ErrorCode::kIncompatibleYaml, std::move(message));
}

Status ConfigMap::EnsureHash() {
  // A hash already present, for instance one taken from decoded JSON, is kept without being
  // checked against key_values.
  if (!hash.empty()) return Status::Ok();
  Result<std::string> h = HashKeyValues(key_values);
  if (!h.ok()) return h.error();
  hash = std::move(*h);
  return Status::Ok();
}

Result<std::string> ConfigMap::ValueFor(std::string_view key) const {
  // An absent map and a missing key both give InvalidKeyError.
  if (key_values) {
    if (auto it = key_values->find(std::string(key)); it != key_values->end()) return it->second;
  }
  return InvalidKeyError();
}

std::string ConfigMap::ToJson() const {
  json::Writer values;
  values.StringMap(key_values);
  return ToJsonWithValues(values.text());
}

std::string ConfigMap::ToJsonWithValues(std::string_view values_json) const {
  json::Writer w;
  // clang-format off
  w.BeginObject()
      .Key("account_id").String(account_id)
      .Key("name").String(name)
      .Key("key_values").Written(values_json)
      .Key("state").String(state)
      .Key("hash").String(hash)
      .EndObject();
  // clang-format on
  return w.Take();
}

Result<std::string> HashKeyValues(const std::optional<KeyValues>& key_values) {
  Sha256 sha;
  // The YAML pieces are streamed into the digest, so the canonical text is never built whole; a
  // digest failure surfaces from HexDigest.
  yaml::WriteStringMapTo(key_values, [&sha](std::string_view piece) { sha.Update(piece); });
  return sha.HexDigest();
}

Result<ConfigMap> NewConfigMap(std::string name, std::optional<KeyValues> key_values) {
  // The hash is taken before key_values is moved into the record. The new record is writable and
  // has an empty account_id.
  Result<std::string> hash = HashKeyValues(key_values);
  if (!hash.ok()) return hash.error();
  ConfigMap m;
  m.name = std::move(name);
  m.key_values = std::move(key_values);
  m.state = std::string(kStateWritable);
  m.hash = std::move(*hash);
  return m;
}

Result<ConfigMap> NewConfigMapFromFile(std::string name, std::FILE* file, std::string_view path) {
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, file);
    bytes.append(buf, n);
    // Stop just past the limit, so an endless stream cannot exhaust memory;
    // ReadEnvFile then refuses the text.
    if (bytes.size() > kMaxEnvFileBytes) break;
    // A short read means end of file or an error, and ferror tells them apart. A 100 KiB file
    // reads as 64 KiB, then 36 KiB, then stops. A file of exactly 64 KiB needs a second read that
    // returns 0.
    if (n < sizeof buf) {
      if (std::ferror(file)) {
        // errno is taken at once, before later calls can change it; EIO is reported when fread
        // left errno at zero.
        const int err = errno;
        return Error("read " + std::string(path) + ": " + ReasonText(err != 0 ? err : EIO));
      }
      break;
    }
  }
  Result<std::optional<KeyValues>> map = ReadEnvFile(bytes);
  if (!map.ok()) return map.error();
  return NewConfigMap(std::move(name), std::move(*map));
}

bool IsValidConfigSetName(std::string_view name) {
  // ASCII letters, digits, underscore and hyphen only: "prod-1" passes, while "prod.1" and ""
  // fail.
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

ConfigMapDecoding Decode(std::string_view text, ConfigMap& out, bool first_value_only) {
  Result<nlohmann::json> parsed =
      first_value_only ? json::ParseFirstValue(text) : json::ParseDocument(text);
  if (!parsed.ok()) return {parsed.error(), std::nullopt};
  const nlohmann::json& doc = *parsed;
  // A JSON null leaves out untouched and returns the same value as success at the end.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    // nlohmann names booleans "boolean"; the message says "bool", as the member type errors do.
    const std::string kind = doc.is_boolean() ? "bool" : doc.type_name();
    return {Error("json: cannot unmarshal " + kind + " into value of type ConfigMap"),
            std::nullopt};
  }
  // Member order decides which error is reported. content_error holds only name and key_values
  // failures and joins first_error only when account_id decoded cleanly. A bad account_id together
  // with a bad name therefore gives the account_id error as outcome and the name error as content
  // failure.
  std::optional<Error> first_error;
  std::optional<Error> content_error;
  DecodeText(doc, "account_id", out.account_id, first_error);
  DecodeText(doc, "name", out.name, content_error);
  DecodeKeyValues(doc, out.key_values, content_error);
  if (!first_error) first_error = content_error;
  DecodeText(doc, "state", out.state, first_error);
  DecodeText(doc, "hash", out.hash, first_error);
  if (first_error) return {*first_error, content_error};
  return {};
}

}  // namespace

Status DecodeConfigMap(std::string_view text, ConfigMap& out, bool first_value_only) {
  // The content failure is dropped; only the overall outcome is returned.
  return Decode(text, out, first_value_only).outcome;
}

ConfigMapDecoding DecodeConfigMapBody(std::string_view text, ConfigMap& out) {
  return Decode(text, out, false);
}

}  // namespace quelto
