// The service's answers about the past of an account: versions of a config
// set and audit events, decoded from their JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/config_map.h"
#include "model/result.h"

namespace quelto::cli {

struct VersionEntry {
  std::int64_t number = 0;  // "version"
  std::string time;
  std::string action;  // create, replace, delete, lock, unlock or restore
  std::string actor;
  std::string state;
  std::string hash;
  std::int64_t key_count = 0;
  std::optional<KeyValues> key_values;  // only in the answer for one version
};

struct AuditEntry {
  std::int64_t id = 0;
  std::string time;
  std::string actor;
  std::string action;
  std::string target;
  std::string remote_address;
  std::string hash_before;
  std::string hash_after;
  std::int64_t count = 0;
};

// A list of versions (newest first, as the service sends them). Members of
// another type than the route's read as missing; a body that is not a JSON
// array of objects fails with the JSON reader's kind of error.
Result<std::vector<VersionEntry>> DecodeVersions(std::string_view body);

// One version with its values.
Result<VersionEntry> DecodeVersion(std::string_view body);

// A list of audit events, as DecodeVersions reads versions.
Result<std::vector<AuditEntry>> DecodeAuditEvents(std::string_view body);

}  // namespace quelto::cli
