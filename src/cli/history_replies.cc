/*
 * Decodes the service's JSON replies about versions and audit events into plain structs. ParseList
 * reads a null document as an empty array and rejects any other non-array, and each element must
 * be an object. Members are then read leniently: Number yields 0 for anything but an integer, and
 * text comes from TextMember. Only key_values is strict: when present and not null, it must be an
 * object of strings. Shape errors read like "json: cannot unmarshal string into a version".
 */
#include "cli/history_replies.h"

#include "model/json_text.h"

namespace quelto::cli {
namespace {

using Json = nlohmann::json;

std::int64_t Number(const Json& object, std::string_view name) {
  const Json* member = json::FindMember(object, name);
  // A missing member, a float such as 3.5 or a string "3" all give 0.
  return member != nullptr && member->is_number_integer() ? member->get<std::int64_t>() : 0;
}

Error ReplyShapeError(const Json& found, std::string_view what) {
  return Error("json: cannot unmarshal " + std::string(found.type_name()) + " into " +
               std::string(what));
}

Result<VersionEntry> VersionOf(const Json& item) {
  if (!item.is_object()) return ReplyShapeError(item, "a version");
  VersionEntry v;
  v.number = Number(item, "version");
  v.time = json::TextMember(item, "time");
  v.action = json::TextMember(item, "action");
  v.actor = json::TextMember(item, "actor");
  v.state = json::TextMember(item, "state");
  v.hash = json::TextMember(item, "hash");
  v.key_count = Number(item, "key_count");
  // A null key_values counts as absent, leaving the optional empty. An empty object gives an empty
  // map instead.
  if (const Json* kv = json::FindMember(item, "key_values"); kv != nullptr && !kv->is_null()) {
    if (!kv->is_object()) return json::TypeError(*kv, "key_values", "map[string]string");
    KeyValues values;
    for (const auto& [key, value] : kv->items()) {
      if (!value.is_string()) return json::TypeError(value, "key_values", "string");
      values.emplace(key, value.get<std::string>());
    }
    v.key_values = std::move(values);
  }
  return v;
}

// A null body reads as an empty list, as `list` reads it.
Result<Json> ParseList(std::string_view body, std::string_view what) {
  Result<Json> parsed = json::ParseDocument(body);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return Json::array();
  if (!parsed->is_array()) return ReplyShapeError(*parsed, what);
  return parsed;
}

}  // namespace

Result<std::vector<VersionEntry>> DecodeVersions(std::string_view body) {
  Result<Json> list = ParseList(body, "a list of versions");
  if (!list.ok()) return list.error();
  std::vector<VersionEntry> out;
  for (const Json& item : *list) {
    Result<VersionEntry> v = VersionOf(item);
    // The first bad element fails the whole list; no partial list is returned.
    if (!v.ok()) return v.error();
    out.push_back(std::move(*v));
  }
  return out;
}

Result<VersionEntry> DecodeVersion(std::string_view body) {
  Result<Json> parsed = json::ParseDocument(body);
  if (!parsed.ok()) return parsed.error();
  // The result does not go through ParseList, so a null body fails as "json: cannot unmarshal null
  // into a version" rather than reading as empty.
  return VersionOf(*parsed);
}

Result<std::vector<AuditEntry>> DecodeAuditEvents(std::string_view body) {
  Result<Json> list = ParseList(body, "a list of audit events");
  if (!list.ok()) return list.error();
  std::vector<AuditEntry> out;
  for (const Json& item : *list) {
    if (!item.is_object()) return ReplyShapeError(item, "an audit event");
    out.push_back({Number(item, "id"), json::TextMember(item, "time"),
                   json::TextMember(item, "actor"), json::TextMember(item, "action"),
                   json::TextMember(item, "target"), json::TextMember(item, "remote_address"),
                   json::TextMember(item, "hash_before"), json::TextMember(item, "hash_after"),
                   Number(item, "count")});
  }
  return out;
}

}  // namespace quelto::cli
