#include "server/storage/sqlite/sqlite_schema.h"

#include <string>

#include "server/storage/store_errors.h"

namespace quelto::storage::sqlite {
namespace {

// Every name, value and key is a BLOB, so comparisons are byte for byte and
// any bytes can be stored. entity_index holds one row per queryable
// property; its primary key serves every query. AUTOINCREMENT keeps audit
// ids growing even after the newest were pruned, so a page boundary never
// comes back. Only merged audit events (failed signature checks) carry a
// merge key, so only they are indexed by it.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS entity(
  id INTEGER PRIMARY KEY, kind BLOB NOT NULL, name BLOB NOT NULL, props BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS entity_index(
  kind BLOB NOT NULL, property BLOB NOT NULL, value BLOB NOT NULL, name BLOB NOT NULL,
  PRIMARY KEY(kind, property, value, name)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS request_nonce(
  nonce BLOB NOT NULL PRIMARY KEY, expires BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS config_version(
  id INTEGER PRIMARY KEY,
  account BLOB NOT NULL, name BLOB NOT NULL, number INTEGER NOT NULL, time INTEGER NOT NULL,
  action BLOB NOT NULL, actor BLOB NOT NULL, state BLOB NOT NULL, hash BLOB NOT NULL,
  key_count INTEGER NOT NULL, record BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS audit_event(
  id INTEGER PRIMARY KEY AUTOINCREMENT, account BLOB NOT NULL, time INTEGER NOT NULL,
  actor BLOB NOT NULL, action BLOB NOT NULL, target BLOB NOT NULL, remote BLOB NOT NULL,
  hash_before BLOB NOT NULL, hash_after BLOB NOT NULL, count INTEGER NOT NULL,
  merge_key BLOB);
)sql";

constexpr const char* kIndexes = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS entity_by_key ON entity(kind, name);
CREATE INDEX IF NOT EXISTS entity_index_by_entity ON entity_index(kind, name);
CREATE INDEX IF NOT EXISTS request_nonce_by_expiry ON request_nonce(expires);
CREATE UNIQUE INDEX IF NOT EXISTS config_version_by_set ON config_version(account, name, number);
CREATE UNIQUE INDEX IF NOT EXISTS audit_event_by_merge_key ON audit_event(merge_key)
  WHERE merge_key IS NOT NULL;
CREATE INDEX IF NOT EXISTS audit_event_by_account ON audit_event(account, id);
CREATE INDEX IF NOT EXISTS audit_event_by_time ON audit_event(time);
)sql";

// A table whose layout version 1 had, how to recognise it, and how its rows
// come over (from the table renamed NAME_v1). Rows are read in the old
// table's key order, so that no copy needs a sort.
struct TableMove {
  const char* table;
  // One row when the table has the old layout.
  const char* old_layout;
  const char* copy;
};

constexpr TableMove kMoves[] = {
    {"entity", "SELECT 1 FROM pragma_index_list('entity') WHERE origin = 'pk'",
     "INSERT INTO entity(kind, name, props) SELECT kind, name, props FROM entity_v1 "
     "ORDER BY kind, name"},
    {"config_version", "SELECT 1 FROM pragma_index_list('config_version') WHERE origin = 'pk'",
     "INSERT INTO config_version(account, name, number, time, action, actor, state, hash, "
     "key_count, record) SELECT account, name, number, time, action, actor, state, hash, "
     "key_count, record FROM config_version_v1 ORDER BY account, name, number"},
    // The sequence goes on from where the old table's stood, which may be
    // past its highest id.
    {"audit_event", "SELECT 1 FROM pragma_index_list('audit_event') WHERE origin = 'u'",
     "INSERT INTO audit_event(id, account, time, actor, action, target, remote, hash_before, "
     "hash_after, count, merge_key) SELECT id, account, time, actor, action, target, remote, "
     "hash_before, hash_after, count, merge_key FROM audit_event_v1 ORDER BY id;"
     "DELETE FROM sqlite_sequence WHERE name = 'audit_event';"
     "INSERT INTO sqlite_sequence(name, seq) SELECT 'audit_event', seq FROM sqlite_sequence "
     "WHERE name = 'audit_event_v1';"},
};

Result<int> ReadInt(Connection& c, const std::string& sql) {
  Result<std::unique_ptr<Statement>> stmt = c.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  int rc = (*stmt)->Step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return c.Failure(rc);
  return (*stmt)->ColumnInt(0);
}

Status Exec(Connection& c, const std::string& sql) {
  int rc = c.Exec(sql.c_str());
  if (rc != SQLITE_OK) return c.Failure(rc);
  return Status::Ok();
}

}  // namespace

Status EnsureSchema(Connection& c) {
  Result<int> version = ReadInt(c, "PRAGMA user_version");
  if (!version.ok()) return version.error();
  if (*version > kSchemaVersion) {
    return StoreError("the database schema (version " + std::to_string(*version) +
                      ") is newer than this server understands");
  }
  // Tables of the old layout step aside first, so that the current ones can
  // take their names, and their indexes go with them when they are dropped.
  std::string copies, drops;
  for (const TableMove& move : kMoves) {
    Result<int> old = ReadInt(c, move.old_layout);
    if (!old.ok()) return old.error();
    if (*old == 0) continue;
    const std::string renamed = std::string(move.table) + "_v1";
    if (Status s = Exec(c, "ALTER TABLE " + std::string(move.table) + " RENAME TO " + renamed);
        !s.ok()) {
      return s;
    }
    copies += std::string(move.copy) + ";";
    drops += "DROP TABLE " + renamed + ";";
  }
  for (const std::string& step : {std::string(kTables), copies, drops, std::string(kIndexes)}) {
    if (Status s = Exec(c, step); !s.ok()) return s;
  }
  if (*version == kSchemaVersion) return Status::Ok();
  return Exec(c, "PRAGMA user_version = " + std::to_string(kSchemaVersion));
}

}  // namespace quelto::storage::sqlite
