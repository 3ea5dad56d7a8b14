/*
 * Parses a preview body as JSON or as an environment file, depending on its Content-Type. It then
 * answers with the map, its keys in YAML order, its YAML text and its hash, and stores nothing.
 */
#include "server/resources/config_set_preview.h"

#include "model/config_map.h"
#include "model/env_file.h"
#include "model/json_text.h"
#include "model/yaml_text.h"

namespace quelto::server {

namespace {

bool IsJson(std::string_view content_type) {
  // The type ends at the first ';' and loses its trailing spaces, so "application/json;
  // charset=utf-8" matches. The comparison is otherwise exact, so different case or leading spaces
  // make the body an environment file.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type == "application/json";
}

Result<std::optional<KeyValues>> ReadContent(const Request& r, std::string_view body) {
  if (IsJson(r.Header("Content-Type"))) {
    ConfigMap record;
    ConfigMapDecoding decoded = DecodeConfigMapBody(body, record);
    // A failure of the name or map is returned first; any other decoding failure also refuses the
    // preview here.
    if (decoded.content_failure) return *decoded.content_failure;
    if (!decoded.outcome.ok()) return decoded.outcome.error();
    return record.key_values;
  }
  Result<std::optional<KeyValues>> read = ReadEnvFile(body);
  if (!read.ok()) return read.error();
  // As import refuses it: JSON carries only UTF-8, so other bytes (from
  // !!binary) could not be stored as they are. The value is never named.
  for (const auto& [key, value] : read->value_or(KeyValues())) {
    if (!json::IsValidUtf8(key)) return Error("A key is not UTF-8 text; the service cannot keep it");
    if (!json::IsValidUtf8(value)) {
      return Error("Value of " + json::Quote(key) + " is not UTF-8 text; the service cannot keep it");
    }
  }
  return read;
}

}  // namespace

Outcome ConfigSetPreviewHandler::Post(AppContext& ctx, Response& w, const Request& r) {
  Result<std::optional<KeyValues>> map = ReadContent(r, ctx.RequestBody);
  if (!map.ok()) return Outcome::Fail(400, map.error());
  // Stored sets never hold the empty key (POST /configsets drops it).
  if (*map) (*map)->erase("");
  Result<std::string> hash = HashKeyValues(*map);
  if (!hash.ok()) return Outcome::Fail(400, hash.error());
  json::Writer writer;
  writer.BeginObject().Key("key_values").StringMap(*map).Key("keys").BeginArray();
  // An absent map lists no keys.
  for (const std::string& key : yaml::KeysInWritingOrder(map->value_or(KeyValues()))) {
    writer.String(key);
  }
  writer.EndArray()
      .Key("yaml")
      .String(yaml::WriteStringMap(*map))
      .Key("hash")
      .String(*hash)
      .EndObject();
  w.body() = writer.Take();
  return {};
}

}  // namespace quelto::server
