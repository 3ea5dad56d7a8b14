// The records of a config set's history and of the audit trail, as the
// entity store keeps them. They are addressed by account id and name apart,
// never by a joined key, so one account's history cannot be reached through
// another account's name.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace quelto::storage {

// One recorded version of a config set. Numbers run 1, 2, 3… per account id
// and name without gaps; the store assigns them.
struct VersionRecord {
  std::string account;
  std::string name;
  std::int64_t number = 0;
  std::int64_t time = 0;  // seconds since 1970 UTC
  std::string action;     // create, replace, delete, lock, unlock, restore
  std::string actor;
  std::string state;
  std::string hash;
  std::int64_t key_count = 0;
  // The whole record in the form its writer chose; the store keeps the bytes
  // as they are and never looks inside.
  std::string record;
};

// One audit event. Never holds a value, a secret or a signature.
struct AuditEvent {
  std::int64_t id = 0;  // assigned by the store; later events have larger ids
  std::string account;
  std::int64_t time = 0;  // seconds since 1970 UTC; for merged events the first
  std::string actor;
  std::string action;
  std::string target;
  std::string remote;
  std::string hash_before;
  std::string hash_after;
  std::int64_t count = 1;
  // Events with the same non-empty merge key are one event: a repeat only
  // adds one to the count. Empty: every event stands alone.
  std::string merge_key;
};

// A place in the walk over every kept version, which runs in the order of
// account id, name and number (texts compared byte for byte): the walk goes
// on after this account id, name and number.
struct VersionCursor {
  std::string account;
  std::string name;
  std::int64_t number = 0;
};

// A page of newest-first results: entries numbered below `before`, at most
// `limit` of them.
struct Page {
  std::int64_t before = std::numeric_limits<std::int64_t>::max();
  std::int64_t limit = 100;
};

}  // namespace quelto::storage
