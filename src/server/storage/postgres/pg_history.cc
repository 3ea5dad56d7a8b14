/*
 * Keeps config versions and audit events in two PostgreSQL tables, through any StatementRunner,
 * whether a connection of its own or a caller's transaction. Every parameter travels as bytea, so
 * numbers go out as decimal text and QUELTO_INT turns them into bigint inside the SQL, while int8
 * results come back binary and Int8 decodes them. Appends and audit inserts are also offered as
 * QueuedStatement builders, for a transaction to hold and send with its next round trip. Reads map
 * columns by position, so each SELECT's column order must match the indexes that ReadVersion and
 * the callers use.
 */
#include "server/storage/postgres/pg_history.h"

#include <string>

#include "server/storage/store_errors.h"

namespace quelto::storage::postgres {

// Parameters travel as bytea, so numbers are sent as decimal texts and
// converted in the statement; results come back binary (int8: eight bytes,
// most significant first).
const char kHistorySchema[] = R"sql(
CREATE TABLE IF NOT EXISTS config_version(
  account bytea NOT NULL, name bytea NOT NULL, number bigint NOT NULL, time bigint NOT NULL,
  action bytea NOT NULL, actor bytea NOT NULL, state bytea NOT NULL, hash bytea NOT NULL,
  key_count bigint NOT NULL, record bytea NOT NULL,
  PRIMARY KEY (account, name, number));
CREATE TABLE IF NOT EXISTS audit_event(
  id bigserial PRIMARY KEY, account bytea NOT NULL, time bigint NOT NULL,
  actor bytea NOT NULL, action bytea NOT NULL, target bytea NOT NULL, remote bytea NOT NULL,
  hash_before bytea NOT NULL, hash_after bytea NOT NULL, count bigint NOT NULL,
  merge_key bytea UNIQUE);
CREATE INDEX IF NOT EXISTS audit_event_by_account ON audit_event(account, id);
CREATE INDEX IF NOT EXISTS audit_event_by_time ON audit_event(time);
)sql";

namespace {

// Stringizes `n` into the placeholder, so QUELTO_INT(3) yields convert_from($3, 'UTF8')::bigint;
// the number must match that parameter's position in the list passed with the SQL.
#define QUELTO_INT(n) "convert_from($" #n ", 'UTF8')::bigint"

// Folds the bytes most significant first, then reinterprets the result as signed: bytes 00 00 00
// 00 00 00 01 2C give 300, and eight 0xFF bytes give -1.
std::int64_t Int8(std::string_view bytes) {
  std::uint64_t value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return static_cast<std::int64_t>(value);
}

// This order fixes the indexes ReadVersion reads, 0 for number through 6 for key_count; queries
// that select more columns after it find them at 7, 8 and 9.
constexpr const char* kVersionColumns = "number, time, action, actor, state, hash, key_count";

// Account and name come from the caller because only ScanVersions selects them; record is left
// empty, and the callers that select it fill it in.
VersionRecord ReadVersion(const Rows& rows, int i, std::string_view account,
                          std::string_view name) {
  VersionRecord v;
  v.account = std::string(account);
  v.name = std::string(name);
  v.number = Int8(rows.Value(i, 0));
  v.time = Int8(rows.Value(i, 1));
  v.action = std::string(rows.Value(i, 2));
  v.actor = std::string(rows.Value(i, 3));
  v.state = std::string(rows.Value(i, 4));
  v.hash = std::string(rows.Value(i, 5));
  v.key_count = Int8(rows.Value(i, 6));
  return v;
}

}  // namespace

// The prune deletes numbers from n - keep up to n - keep. With keep 3 and new number 10 that is
// version 7 alone; at n = 64 the lower bound drops to 0, so every number up to 61 goes. COALESCE
// starts an empty set at number 1, and the DELETE runs even though its rows are never selected.
Result<QueuedStatement> AppendVersionStatement(const VersionRecord& v, int keep) {
  if (keep < 1) return StoreError("a version store must keep at least one version");
  // One statement for the number, the row and the prune: inside the set's
  // lock, where writers of one set queue, every statement counts. The lock
  // is the set's own, which the caller took when it read the set (so this
  // statement's snapshot sees the last version committed before it); a
  // writer without it would be refused by the primary key, never given a
  // number twice.
  //
  // The versions pruned before stay in the index as dead entries until a
  // vacuum, and a range from the first number walks through every one of
  // them on each write. So a write prunes only the one version that falls
  // out of the newest `keep`; every 64th write of a set prunes the whole
  // range, which catches what a lowered --keep-versions left behind.
  return QueuedStatement{
      "WITH next AS (SELECT COALESCE(MAX(number), 0) + 1 AS n FROM config_version "
       "WHERE account = $1 AND name = $2), "
       "added AS (INSERT INTO config_version(account, name, number, time, action, actor, state, "
       "hash, key_count, record) "
       "SELECT $1, $2, n, " QUELTO_INT(3) ", $4, $5, $6, $7, " QUELTO_INT(8) ", $9 FROM next "
       "RETURNING number), "
       "pruned AS (DELETE FROM config_version WHERE account = $1 AND name = $2 "
       "AND number <= (SELECT n FROM next) - " QUELTO_INT(10) " "
       "AND number >= (SELECT CASE WHEN n % 64 = 0 THEN 0 ELSE n - " QUELTO_INT(10) " END "
       "FROM next)) "
       "SELECT number FROM added",
       {v.account, v.name, std::to_string(v.time), v.action, v.actor, v.state, v.hash,
        std::to_string(v.key_count), v.record, std::to_string(keep)}};
}

Result<std::int64_t> AppendVersion(StatementRunner& c, const VersionRecord& v, int keep) {
  Result<QueuedStatement> step = AppendVersionStatement(v, keep);
  if (!step.ok()) return step.error();
  Statement view = step->View();
  Result<Rows> rows = RunOne(c, view.sql, view.params);
  if (!rows.ok()) return rows.error();
  // No row back means the INSERT added nothing, and that becomes a store error rather than a
  // number.
  if (rows->size() != 1) return StoreError("the version was not recorded");
  return Int8(rows->Value(0, 0));
}

// A missing version gives NoSuchEntityError. The record is column 7, right after kVersionColumns,
// and is read here because this SELECT includes it.
Result<VersionRecord> GetVersion(StatementRunner& c, std::string_view account,
                                 std::string_view name, std::int64_t number) {
  std::string n = std::to_string(number);
  Result<Rows> rows = RunOne(c,
                             std::string("SELECT ") + kVersionColumns +
                                 ", record FROM config_version WHERE account = $1 AND "
                                 "name = $2 AND number = " QUELTO_INT(3),
                             {account, name, n});
  if (!rows.ok()) return rows.error();
  if (rows->size() == 0) return NoSuchEntityError();
  VersionRecord v = ReadVersion(*rows, 0, account, name);
  v.record = std::string(rows->Value(0, 7));
  return v;
}

// Keyset paging: it returns the versions below page.before, newest first, at most page.limit of
// them. For example, before 10 and limit 3 gives 9, 8 and 7 when they exist, and the next page
// passes 7. The record is not selected, so it stays empty.
Result<std::vector<VersionRecord>> ListVersions(StatementRunner& c, std::string_view account,
                                                std::string_view name, const Page& page) {
  std::string before = std::to_string(page.before);
  std::string limit = std::to_string(page.limit);
  Result<Rows> rows =
      RunOne(c,
             std::string("SELECT ") + kVersionColumns +
                 " FROM config_version WHERE account = $1 AND name = $2 AND number < " QUELTO_INT(
                     3) " ORDER BY number DESC LIMIT " QUELTO_INT(4),
             {account, name, before, limit});
  if (!rows.ok()) return rows.error();
  std::vector<VersionRecord> found;
  for (int i = 0; i < rows->size(); ++i) found.push_back(ReadVersion(*rows, i, account, name));
  return found;
}

// The row-value comparison walks the whole table in primary-key order from just past the cursor.
// After (a, b, 5) it yields (a, b, 6) and so on, then the following names and accounts, so a
// caller resumes from the last record returned.
Result<std::vector<VersionRecord>> ScanVersions(StatementRunner& c, const VersionCursor& after,
                                                std::int64_t limit) {
  std::string number = std::to_string(after.number);
  std::string count = std::to_string(limit);
  Result<Rows> rows = RunOne(c, 
      std::string("SELECT ") + kVersionColumns +
          ", record, account, name FROM config_version "
          "WHERE (account, name, number) > ($1, $2, " QUELTO_INT(3) ") "
          "ORDER BY account, name, number LIMIT " QUELTO_INT(4),
      {after.account, after.name, number, count});
  if (!rows.ok()) return rows.error();
  std::vector<VersionRecord> found;
  for (int i = 0; i < rows->size(); ++i) {
    VersionRecord v = ReadVersion(*rows, i, rows->Value(i, 8), rows->Value(i, 9));
    v.record = std::string(rows->Value(i, 7));
    found.push_back(std::move(v));
  }
  return found;
}

// Compare-and-set on the record: the row changes only while it still holds `expected`. False means
// that no such row exists or that its record differs, and the two cases are not told apart.
Result<bool> ReplaceVersionRecord(StatementRunner& c, const VersionRecord& v,
                                  std::string_view expected) {
  std::string number = std::to_string(v.number);
  Result<Rows> rows = RunOne(c, 
      "UPDATE config_version SET record = $4 "
      "WHERE account = $1 AND name = $2 AND number = " QUELTO_INT(3) " AND record = $5 "
      "RETURNING 1",
      {v.account, v.name, number, v.record, expected});
  if (!rows.ok()) return rows.error();
  return rows->size() == 1;
}

// NULLIF turns an empty merge_key into NULL, and since a UNIQUE column admits many NULLs, such an
// event always adds a row. A merge_key already present instead adds one to that row's count and
// keeps its other columns, so the first occurrence's details stand.
QueuedStatement AddAuditStatement(const AuditEvent& e) {
  return {"INSERT INTO audit_event(account, time, actor, action, target, remote, hash_before, "
          "hash_after, count, merge_key) "
          "VALUES ($1, " QUELTO_INT(2) ", $3, $4, $5, $6, $7, $8, 1, NULLIF($9, ''::bytea)) "
          "ON CONFLICT (merge_key) DO UPDATE SET count = audit_event.count + 1",
          {e.account, std::to_string(e.time), e.actor, e.action, e.target, e.remote,
           e.hash_before, e.hash_after, e.merge_key}};
}

// The statement's rows are discarded; only a failure is reported.
Status AddAudit(StatementRunner& c, const AuditEvent& e) {
  Result<std::vector<Rows>> done = c.Run({AddAuditStatement(e).View()});
  if (!done.ok()) return done.error();
  return Status::Ok();
}

// Newest first by id, below page.before and at or after `since`; the next page passes the smallest
// id returned as before.
Result<std::vector<AuditEvent>> ListAudit(StatementRunner& c, std::string_view account,
                                          std::int64_t since, const Page& page) {
  std::string before = std::to_string(page.before);
  std::string from = std::to_string(since);
  std::string limit = std::to_string(page.limit);
  Result<Rows> rows =
      RunOne(c,
             "SELECT id, time, actor, action, target, remote, hash_before, hash_after, count "
             "FROM audit_event WHERE account = $1 AND id < " QUELTO_INT(
                 2) " AND time >= " QUELTO_INT(3) " ORDER BY id DESC LIMIT " QUELTO_INT(4),
             {account, before, from, limit});
  if (!rows.ok()) return rows.error();
  std::vector<AuditEvent> found;
  for (int i = 0; i < rows->size(); ++i) {
    AuditEvent e;
    e.account = std::string(account);
    e.id = Int8(rows->Value(i, 0));
    e.time = Int8(rows->Value(i, 1));
    e.actor = std::string(rows->Value(i, 2));
    e.action = std::string(rows->Value(i, 3));
    e.target = std::string(rows->Value(i, 4));
    e.remote = std::string(rows->Value(i, 5));
    e.hash_before = std::string(rows->Value(i, 6));
    e.hash_after = std::string(rows->Value(i, 7));
    e.count = Int8(rows->Value(i, 8));
    found.push_back(std::move(e));
  }
  return found;
}

// Removes events whose time is earlier than `before`; the filter is on time, which the
// audit_event_by_time index covers.
Status PruneAudit(StatementRunner& c, std::int64_t before) {
  std::string t = std::to_string(before);
  Result<Rows> rows = RunOne(c, "DELETE FROM audit_event WHERE time < " QUELTO_INT(1), {t});
  if (!rows.ok()) return rows.error();
  return Status::Ok();
}

}  // namespace quelto::storage::postgres
