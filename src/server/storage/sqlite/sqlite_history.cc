/*
 * Reads and writes config versions and audit events through one SQLite connection. Each function
 * prepares one statement with Bound, then either steps it to the end or collects its rows.
 * RecordVersion numbers a new version one past the set's highest and then prunes older ones.
 * AppendVersion calls it and reads the new number back by the last inserted rowid, so nothing else
 * may insert on the connection between the two. Paged reads return rows newest first, below a
 * `before` bound; ScanVersions walks every set in key order from a cursor.
 */
#include "server/storage/sqlite/sqlite_history.h"

#include <memory>
#include <variant>

#include "server/storage/store_errors.h"

namespace quelto::storage::sqlite {

namespace {

using Value = std::variant<std::string_view, std::int64_t>;

// The prepared statement for `sql` with `values` bound in order.
Result<std::unique_ptr<Statement>> Bound(Connection& c, const std::string& sql,
                                         std::initializer_list<Value> values) {
  Result<std::unique_ptr<Statement>> stmt = c.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  // Placeholders are numbered from 1 in the order of `values`, so ?1 is the first value. Strings
  // bind as blobs, matching the schema's BLOB columns.
  int index = 1;
  for (const Value& v : values) {
    int rc = std::holds_alternative<std::int64_t>(v)
                 ? (*stmt)->BindInt64(index, std::get<std::int64_t>(v))
                 : (*stmt)->BindBlob(index, std::get<std::string_view>(v));
    // A failed bind drops the prepared statement and returns the connection's error for that code.
    if (rc != SQLITE_OK) return c.Failure(rc);
    ++index;
  }
  return stmt;
}

// Steps until no more rows come, discarding any. Anything but SQLITE_DONE at the end becomes the
// connection's failure.
Status RunAll(Connection& c, Statement& s) {
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return c.Failure(rc);
  return Status::Ok();
}

// This order fixes the column indexes 0 to 6 that ReadVersion reads; queries that select more
// columns append them from index 7 on.
constexpr const char* kVersionColumns =
    "number, time, action, actor, state, hash, key_count";

// Fills every field but record. Account and name come from the caller, not from the row.
VersionRecord ReadVersion(const Statement& s, std::string_view account, std::string_view name) {
  VersionRecord v;
  v.account = std::string(account);
  v.name = std::string(name);
  v.number = s.ColumnInt64(0);
  v.time = s.ColumnInt64(1);
  v.action = std::string(s.ColumnBlob(2));
  v.actor = std::string(s.ColumnBlob(3));
  v.state = std::string(s.ColumnBlob(4));
  v.hash = std::string(s.ColumnBlob(5));
  v.key_count = s.ColumnInt64(6);
  return v;
}

}  // namespace

Status RecordVersion(Connection& c, const VersionRecord& v, int keep) {
  // With keep at 0 the prune below would delete the version just inserted.
  if (keep < 1) return StoreError("a version store must keep at least one version");
  // The number comes from a scalar subquery, which SQLite runs once;
  // INSERT … SELECT from the table it inserts into would first copy the
  // SELECT into a temporary table, each time.
  auto insert = Bound(c,
                      "INSERT INTO config_version(account, name, number, time, action, actor, "
                      "state, hash, key_count, record) VALUES(?1, ?2, "
                      "(SELECT COALESCE(MAX(number), 0) + 1 FROM config_version "
                      "WHERE account = ?1 AND name = ?2), ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                      {v.account, v.name, v.time, v.action, v.actor, v.state, v.hash, v.key_count,
                       v.record});
  if (!insert.ok()) return insert.error();
  if (Status done = RunAll(c, **insert); !done.ok()) return done;
  // Keeps the newest `keep` numbers of the set. For example, if the new version is 10 and keep is
  // 3, versions 1 to 7 are deleted and 8, 9 and 10 stay. The new row is found by the rowid the
  // insert just made.
  auto prune = Bound(c,
                     "DELETE FROM config_version WHERE account = ?1 AND name = ?2 AND number <= "
                     "(SELECT number FROM config_version WHERE id = ?3) - ?4",
                     {v.account, v.name, std::int64_t{sqlite3_last_insert_rowid(c.handle())},
                      std::int64_t{keep}});
  if (!prune.ok()) return prune.error();
  return RunAll(c, **prune);
}

// The prune is a DELETE, which leaves the last inserted rowid unchanged, so that rowid still names
// the version RecordVersion added.
Result<std::int64_t> AppendVersion(Connection& c, const VersionRecord& v, int keep) {
  if (Status recorded = RecordVersion(c, v, keep); !recorded.ok()) return recorded.error();
  auto s = Bound(c, "SELECT number FROM config_version WHERE id = ?1",
                 {std::int64_t{sqlite3_last_insert_rowid(c.handle())}});
  if (!s.ok()) return s.error();
  int rc = (*s)->Step();
  if (rc != SQLITE_ROW) return c.Failure(rc);
  return (*s)->ColumnInt64(0);
}

Result<VersionRecord> GetVersion(Connection& c, std::string_view account, std::string_view name,
                                 std::int64_t number) {
  auto s = Bound(c,
                 std::string("SELECT ") + kVersionColumns +
                     ", record FROM config_version WHERE account = ?1 AND name = ?2 AND "
                     "number = ?3",
                 {account, name, number});
  if (!s.ok()) return s.error();
  int rc = (*s)->Step();
  // A set and number with no row is reported as a missing entity, not as a store failure.
  if (rc == SQLITE_DONE) return NoSuchEntityError();
  if (rc != SQLITE_ROW) return c.Failure(rc);
  VersionRecord v = ReadVersion(**s, account, name);
  // The record is column 7, the one this query adds after kVersionColumns.
  v.record = std::string((*s)->ColumnBlob(7));
  return v;
}

Result<std::vector<VersionRecord>> ListVersions(Connection& c, std::string_view account,
                                                std::string_view name, const Page& page) {
  // Returns at most page.limit versions numbered below page.before, newest first, without their
  // records. The lowest number returned serves as the next page's before.
  auto s = Bound(c,
                 std::string("SELECT ") + kVersionColumns +
                     " FROM config_version WHERE account = ?1 AND name = ?2 AND number < ?3 "
                     "ORDER BY number DESC LIMIT ?4",
                 {account, name, page.before, page.limit});
  if (!s.ok()) return s.error();
  std::vector<VersionRecord> found;
  int rc;
  while ((rc = (*s)->Step()) == SQLITE_ROW) found.push_back(ReadVersion(**s, account, name));
  if (rc != SQLITE_DONE) return c.Failure(rc);
  return found;
}

Result<std::vector<VersionRecord>> ScanVersions(Connection& c, const VersionCursor& after,
                                                std::int64_t limit) {
  // The row-value comparison resumes strictly after the cursor in (account, name, number) order,
  // so the last row's key, used as the next cursor, neither repeats nor skips a version. Columns 8
  // and 9 give each row's own account and name.
  auto s = Bound(c,
                 std::string("SELECT ") + kVersionColumns +
                     ", record, account, name FROM config_version "
                     "WHERE (account, name, number) > (?1, ?2, ?3) "
                     "ORDER BY account, name, number LIMIT ?4",
                 {after.account, after.name, after.number, limit});
  if (!s.ok()) return s.error();
  std::vector<VersionRecord> found;
  int rc;
  while ((rc = (*s)->Step()) == SQLITE_ROW) {
    const Statement& row = **s;
    VersionRecord v = ReadVersion(row, row.ColumnBlob(8), row.ColumnBlob(9));
    v.record = std::string(row.ColumnBlob(7));
    found.push_back(std::move(v));
  }
  if (rc != SQLITE_DONE) return c.Failure(rc);
  return found;
}

Result<bool> ReplaceVersionRecord(Connection& c, const VersionRecord& v,
                                  std::string_view expected) {
  // Replaces the record only if the stored one still equals `expected`. RETURNING yields a row
  // only when the update matched, so no row means false: either the version is missing or its
  // record differs.
  auto s = Bound(c,
                 "UPDATE config_version SET record = ?4 "
                 "WHERE account = ?1 AND name = ?2 AND number = ?3 AND record = ?5 RETURNING 1",
                 {v.account, v.name, v.number, v.record, expected});
  if (!s.ok()) return s.error();
  int rc = (*s)->Step();
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return c.Failure(rc);
  // Steps on to the end so that an error still held by the statement is reported instead of
  // dropped.
  Status rest = RunAll(c, **s);
  if (!rest.ok()) return rest.error();
  return true;
}

Status AddAudit(Connection& c, const AuditEvent& e) {
  // NULLIF turns an empty merge key into NULL, so such events always insert a new row. When an
  // event's merge key already exists, only that row's count rises by one; its time and other
  // fields stay those of the first event.
  auto s = Bound(c,
                 "INSERT INTO audit_event(account, time, actor, action, target, remote, "
                 "hash_before, hash_after, count, merge_key) "
                 "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, NULLIF(?9, x'')) "
                 "ON CONFLICT(merge_key) WHERE merge_key IS NOT NULL DO UPDATE SET count = count + 1",
                 {e.account, e.time, e.actor, e.action, e.target, e.remote, e.hash_before,
                  e.hash_after, e.merge_key});
  if (!s.ok()) return s.error();
  return RunAll(c, **s);
}

Result<std::vector<AuditEvent>> ListAudit(Connection& c, std::string_view account,
                                          std::int64_t since, const Page& page) {
  // Pages by id, newest first, keeping only ids below page.before and times no earlier than
  // `since`.
  auto s = Bound(c,
                 "SELECT id, time, actor, action, target, remote, hash_before, hash_after, count "
                 "FROM audit_event WHERE account = ?1 AND id < ?2 AND time >= ?3 "
                 "ORDER BY id DESC LIMIT ?4",
                 {account, page.before, since, page.limit});
  if (!s.ok()) return s.error();
  std::vector<AuditEvent> found;
  int rc;
  while ((rc = (*s)->Step()) == SQLITE_ROW) {
    const Statement& row = **s;
    AuditEvent e;
    e.account = std::string(account);
    e.id = row.ColumnInt64(0);
    e.time = row.ColumnInt64(1);
    e.actor = std::string(row.ColumnBlob(2));
    e.action = std::string(row.ColumnBlob(3));
    e.target = std::string(row.ColumnBlob(4));
    e.remote = std::string(row.ColumnBlob(5));
    e.hash_before = std::string(row.ColumnBlob(6));
    e.hash_after = std::string(row.ColumnBlob(7));
    e.count = row.ColumnInt64(8);
    found.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) return c.Failure(rc);
  return found;
}

Status PruneAudit(Connection& c, std::int64_t before) {
  // Deletes audit events of every account whose time is before `before`.
  auto s = Bound(c, "DELETE FROM audit_event WHERE time < ?1", {before});
  if (!s.ok()) return s.error();
  return RunAll(c, **s);
}

}  // namespace quelto::storage::sqlite
