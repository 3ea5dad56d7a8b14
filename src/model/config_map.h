// The config set record shared by client and service: its JSON form, its
// environment-file form and its hash.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.h"

namespace quelto {

using KeyValues = std::map<std::string, std::string>;

inline constexpr std::string_view kStateWritable = "writable";
inline constexpr std::string_view kStateLocked = "locked";

// "Invalid key"
Error InvalidKeyError();
// "YAML must be only one level of key:values", followed by a line with
// `detail` (the reader's reason and where) when there is one.
Error IncompatibleYAMLError(std::string_view detail = {});

struct ConfigMap {
  std::string account_id;
  std::string name;
  std::optional<KeyValues> key_values;  // absent is distinct from empty
  std::string state;
  std::string hash;  // 64 lower-case hex digits, or empty until computed

  // Computes the hash when it is empty; a hash already set stays as it is.
  Status EnsureHash();
  // The value under `key`; a missing entry gives "" and InvalidKeyError.
  Result<std::string> ValueFor(std::string_view key) const;

  // The JSON form: five members in declared order, absent map as null.
  std::string ToJson() const;
  // The same with key_values given as the JSON text that json::Writer's
  // StringMap wrote for them.
  std::string ToJsonWithValues(std::string_view values_json) const;
};

// Hex SHA-256 of the canonical YAML text of the map.
Result<std::string> HashKeyValues(const std::optional<KeyValues>& key_values);

Result<ConfigMap> NewConfigMap(std::string name, std::optional<KeyValues> key_values);

// Reads `file` to its end and parses it as an environment file. A read
// failure is returned as "read <path>: <reason>"; any parse failure gives
// IncompatibleYAMLError.
Result<ConfigMap> NewConfigMapFromFile(std::string name, std::FILE* file, std::string_view path);

// Name rule: ^[a-zA-Z0-9_-]+$
bool IsValidConfigSetName(std::string_view name);

// Decodes JSON into `out`. Invalid JSON fails before any member is decoded;
// members are matched exactly, then case-insensitively; unknown members are
// ignored; a missing member keeps its value; null key_values gives an absent
// map; a member of the wrong type gives a type error after the other members
// have still been decoded. With `first_value_only`, text after the first JSON
// value is ignored (reply bodies); otherwise it must be blank.
Status DecodeConfigMap(std::string_view text, ConfigMap& out, bool first_value_only = false);

// Decodes a request body as DecodeConfigMap does, and also gives the first
// failure of the members that carry the set's content (`name`, `key_values`)
// apart from the overall outcome: a caller that stores the set must not store
// it when that one is set, whereas a failure of another member may be
// ignored. Invalid JSON decodes nothing and sets no content failure.
struct ConfigMapDecoding {
  Status outcome;
  std::optional<Error> content_failure;
};
ConfigMapDecoding DecodeConfigMapBody(std::string_view text, ConfigMap& out);

}  // namespace quelto
