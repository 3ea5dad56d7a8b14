/*
 * A key-value entity store over SQLite, with an equality index, request nonces, versions and audit
 * records. Reads lease a connection from a pool; every write, and every RunInTransaction body,
 * runs as a member of a GroupCommit group on a single writer connection. An entity row and its
 * entity_index rows are always written or removed inside the same group transaction. OpenStore
 * creates the database file with a private mode when it is absent, builds the store, then creates
 * the schema through the writer before handing the store out.
 */
#include "server/storage/sqlite/sqlite_entity_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/storage/connection_pool.h"
#include "server/storage/property_codec.h"
#include "server/storage/query_sql.h"
#include "server/storage/sqlite/group_commit.h"
#include "server/storage/sqlite/sqlite_connection.h"
#include "server/storage/sqlite/sqlite_history.h"
#include "server/storage/sqlite/sqlite_schema.h"
#include "server/storage/sqlite/wal_checkpointer.h"
#include "server/storage/store_errors.h"

namespace quelto::storage::sqlite {
namespace {

using Pool = ConnectionPool<Connection>;

// Runs one statement that returns no rows, binding `values` in order.
Status Run(Connection& c, const std::string& sql, std::span<const std::string_view> values) {
  // Prepare returns the connection's cached statement; the Statement object resets and unbinds it
  // when it goes out of scope at return. Blobs are bound in place, so every view in `values` must
  // outlive this call.
  Result<std::unique_ptr<Statement>> stmt = c.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  int index = 1;
  for (std::string_view v : values) {
    int rc = (*stmt)->BindBlob(index++, v);
    if (rc != SQLITE_OK) return c.Failure(rc);
  }
  int rc = (*stmt)->Step();
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return c.Failure(rc);
  return Status::Ok();
}

// Lets callers pass a brace list. The span views the list's backing array, which lives until the
// caller's full expression ends, which is long enough for the whole run.
Status Run(Connection& c, const std::string& sql, std::initializer_list<std::string_view> values) {
  return Run(c, sql, std::span<const std::string_view>(values.begin(), values.size()));
}

Result<PropertyList> ReadEntity(Connection& c, const Key& key) {
  // A key that is not complete cannot name a stored row, so it reads as absent instead of being
  // rejected.
  if (!IsCompleteKey(key)) return NoSuchEntityError();
  Result<std::unique_ptr<Statement>> stmt =
      c.Prepare("SELECT props FROM entity WHERE kind = ?1 AND name = ?2");
  if (!stmt.ok()) return stmt.error();
  Statement& s = **stmt;
  int rc = s.BindBlob(1, key.kind);
  if (rc == SQLITE_OK) rc = s.BindBlob(2, key.name);
  if (rc != SQLITE_OK) return c.Failure(rc);
  rc = s.Step();
  if (rc == SQLITE_DONE) return NoSuchEntityError();
  if (rc != SQLITE_ROW) return c.Failure(rc);
  // Fails when the stored blob does not decode.
  return DecodeProperties(s.ColumnBlob(0));
}

// The entity row first, then its index rows: both in the caller's
// transaction, so readers never see one without the other. `stored`, when
// given, are the index rows of what the key holds now (empty: nothing); a
// write that keeps them leaves the index alone.
Status WriteEntity(Connection& c, const Key& key, const PropertyList& properties,
                   const IndexEntries* stored = nullptr) {
  // Unlike reads, a write with a key that is not complete is an error.
  if (!IsCompleteKey(key)) return InvalidKeyError();
  Status s = Run(c,
                 "INSERT INTO entity(kind, name, props) VALUES(?1, ?2, ?3) "
                 "ON CONFLICT(kind, name) DO UPDATE SET props = excluded.props",
                 {key.kind, key.name, EncodeProperties(properties)});
  // Stops on failure, or after updating only the entity row when `stored` already matches the
  // index entries these properties give.
  if (!s.ok() || (stored != nullptr && SameIndexEntries(*stored, properties))) return s;
  // Only the index rows whose value changed go: a replace usually changes
  // the hash alone, and rows left as they are cost the writer nothing.
  std::string stale = "DELETE FROM entity_index WHERE kind = ?1 AND name = ?2";
  std::vector<std::string_view> values = {key.kind, key.name};
  // Builds a NOT IN list with one pair per queryable property. With two of them the SQL ends "NOT
  // IN (VALUES (?3, ?4), (?5, ?6))". With none, no clause is added and every index row of the key
  // is deleted.
  for (const Property& p : properties) {
    if (!IsQueryable(p)) continue;
    stale += values.size() == 2 ? " AND (property, value) NOT IN (VALUES " : ", ";
    stale +=
        "(?" + std::to_string(values.size() + 1) + ", ?" + std::to_string(values.size() + 2) + ")";
    values.push_back(p.name);
    values.push_back(p.value);
  }
  if (values.size() > 2) stale += ")";
  s = Run(c, stale, values);
  // The loop tests `s` before each insert, so a failed delete stops it; the final insert's status
  // is returned.
  for (const Property& p : properties) {
    if (!s.ok()) return s;
    if (!IsQueryable(p)) continue;
    // OR IGNORE turns a constraint conflict, for example with a row the delete kept, into a skip
    // instead of a failure.
    s = Run(c,
            "INSERT OR IGNORE INTO entity_index(kind, property, value, name) "
            "VALUES(?1, ?2, ?3, ?4)",
            {key.kind, p.name, p.value, key.name});
  }
  return s;
}

Result<std::size_t> CountEntities(Connection& c, std::string_view kind,
                                  const std::vector<Filter>& filters) {
  // ?1 is the kind; filter i takes ?(2i+2) for its property and ?(2i+3) for its value. With two
  // filters, that is ?2, ?3 and ?4, ?5.
  Result<std::unique_ptr<Statement>> stmt =
      c.Prepare("SELECT count(*) FROM (" + EqualityQuerySql(filters.size(), "?") + ")");
  if (!stmt.ok()) return stmt.error();
  Statement& s = **stmt;
  int rc = s.BindBlob(1, kind);
  for (std::size_t i = 0; i < filters.size() && rc == SQLITE_OK; ++i) {
    rc = s.BindBlob(static_cast<int>(2 * i + 2), filters[i].property);
    if (rc == SQLITE_OK) rc = s.BindBlob(static_cast<int>(2 * i + 3), filters[i].value);
  }
  if (rc != SQLITE_OK) return c.Failure(rc);
  rc = s.Step();
  // count(*) always yields one row, so SQLITE_DONE here is a failure too.
  if (rc != SQLITE_ROW) return c.Failure(rc);
  return static_cast<std::size_t>(s.ColumnInt(0));
}

// The insert returns a row only when it claimed the nonce: as new, or over
// an expired record.
Status ClaimNonceRow(Connection& c, std::string_view nonce, std::int64_t now_unix,
                     std::int64_t expires_unix, bool sweep) {
  // Expiry times are stored and compared as SortableTime text, never as numbers.
  const std::string now = SortableTime(now_unix);
  // The sweep runs first, in the same transaction, so a nonce whose record has just expired is
  // inserted fresh.
  if (sweep) {
    Status swept = Run(c, "DELETE FROM request_nonce WHERE expires <= ?1", {now});
    if (!swept.ok()) return swept;
  }
  // A new nonce inserts and returns a row. An existing record is overwritten, and returns a row,
  // only when its expiry is at or before now. For example, with a stored expiry of 100, a claim at
  // 100 succeeds and a claim at 99 gets no row.
  Result<std::unique_ptr<Statement>> stmt = c.Prepare(
      "INSERT INTO request_nonce(nonce, expires) VALUES(?1, ?2) "
      "ON CONFLICT(nonce) DO UPDATE SET expires = excluded.expires "
      "WHERE request_nonce.expires <= ?3 RETURNING 1");
  if (!stmt.ok()) return stmt.error();
  Statement& s = **stmt;
  const std::string expires = SortableTime(expires_unix);
  int rc = s.BindBlob(1, nonce);
  if (rc == SQLITE_OK) rc = s.BindBlob(2, expires);
  if (rc == SQLITE_OK) rc = s.BindBlob(3, now);
  if (rc != SQLITE_OK) return c.Failure(rc);
  rc = s.Step();
  if (rc == SQLITE_ROW) return Status::Ok();
  // No row means the conflict's WHERE failed: the nonce is held and has not expired.
  if (rc == SQLITE_DONE) return ReusedNonceError();
  return c.Failure(rc);
}

Status RemoveEntity(Connection& c, const Key& key) {
  // Deleting a key that is not complete does nothing and succeeds.
  if (!IsCompleteKey(key)) return Status::Ok();
  Status s = Run(c, "DELETE FROM entity WHERE kind = ?1 AND name = ?2", {key.kind, key.name});
  if (!s.ok()) return s;
  // Both deletes run in the caller's transaction, so readers never see the entity without its
  // index rows or the reverse.
  return Run(c, "DELETE FROM entity_index WHERE kind = ?1 AND name = ?2", {key.kind, key.name});
}

// A Transaction over the writer connection, used only while one group member's body runs; every
// call runs inside that member's transaction.
class SqliteTransaction : public Transaction {
 public:
  SqliteTransaction(Connection& c, std::atomic<unsigned>& claims) : c_(c), claims_(claims) {}

  Result<PropertyList> Get(const Key& key) override {
    Result<PropertyList> read = ReadEntity(c_, key);
    // Remembers the index entries now stored, so a later Put of the same properties can leave the
    // index alone. A read that fails for another reason leaves known_ as it was.
    if (read.ok()) known_[key] = IndexEntriesOf(*read);
    if (!read.ok() && read.error().Is(ErrorCode::kNoSuchEntity)) known_[key] = IndexEntries();
    return read;
  }
  Status Put(const Key& key, const PropertyList& properties) override {
    auto known = known_.find(key);
    Status written =
        WriteEntity(c_, key, properties, known == known_.end() ? nullptr : &known->second);
    // A failed write may have left part of itself: what is stored is unknown.
    if (written.ok()) {
      known_[key] = IndexEntriesOf(properties);
    } else {
      known_.erase(key);
    }
    return written;
  }
  Status Delete(const Key& key) override {
    Status removed = RemoveEntity(c_, key);
    if (removed.ok()) {
      known_[key] = IndexEntries();
    } else {
      known_.erase(key);
    }
    return removed;
  }
  Result<std::size_t> Count(std::string_view kind, const std::vector<Filter>& filters) override {
    return CountEntities(c_, kind, filters);
  }
  Status ClaimNonce(std::string_view nonce, std::int64_t now_unix,
                    std::int64_t expires_unix) override {
    // The counter is shared by the whole store, so the first claim and every
    // kNonceSweepInterval-th one after it sweep. A body that runs again counts its claims again.
    bool sweep = claims_.fetch_add(1) % kNonceSweepInterval == 0;
    return ClaimNonceRow(c_, nonce, now_unix, expires_unix, sweep);
  }
  Result<std::int64_t> AppendVersion(const VersionRecord& version, int keep) override {
    return sqlite::AppendVersion(c_, version, keep);
  }
  Status RecordVersion(const VersionRecord& version, int keep) override {
    return sqlite::RecordVersion(c_, version, keep);
  }
  Result<VersionRecord> GetVersion(std::string_view account, std::string_view name,
                                   std::int64_t number) override {
    return sqlite::GetVersion(c_, account, name, number);
  }
  Status AddAudit(const AuditEvent& event) override { return sqlite::AddAudit(c_, event); }
  Result<bool> ReplaceVersionRecord(const VersionRecord& version,
                                    std::string_view expected) override {
    return sqlite::ReplaceVersionRecord(c_, version, expected);
  }

 private:
  Connection& c_;
  std::atomic<unsigned>& claims_;
  // The index rows of what this transaction read or wrote at a key (empty:
  // nothing there); the writer holds the database, so nobody else changes
  // it meanwhile.
  std::map<Key, IndexEntries> known_;
};

// An EntityStore over one SQLite database. Reads use pool_; writes and transactions are handed to
// writes_, which queues them for its writer thread.
class SqliteEntityStore : public EntityStore {
 public:
  // Reads take pool connections; every write goes through the one writer
  // connection of `writes_` (the pool's only one for an in-memory database,
  // which each connection would see as a database of its own).
  SqliteEntityStore(const std::string& path, int pool_size, const Options& options)
      : pool_(pool_size, Opener(path, options), options.pool_wait),
        writer_pool_(1, WriterOpener(path, options), options.pool_wait),
        checkpointer_(Opener(path, options)),
        writes_(path == ":memory:" ? pool_ : writer_pool_) {}

  Status CreateSchema() {
    // Schema creation takes the writer's path like any other write, so it cannot race a write.
    return writes_.Run([](Connection& conn) { return EnsureSchema(conn); }, Busy());
  }

  Result<PropertyList> Get(const Key& key) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return ReadEntity(**c, key);
  }

  Status Put(const Key& key, const PropertyList& properties) override {
    return writes_.Run([&](Connection& conn) { return WriteEntity(conn, key, properties); },
                       Busy());
  }

  Status Delete(const Key& key) override {
    return writes_.Run([&](Connection& conn) { return RemoveEntity(conn, key); }, Busy());
  }

  Result<std::vector<Entity>> Query(std::string_view kind,
                                    const std::vector<Filter>& filters) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    Connection& conn = **c;
    Result<std::unique_ptr<Statement>> stmt = conn.Prepare(EqualityQuerySql(filters.size(), "?"));
    if (!stmt.ok()) return stmt.error();
    Statement& s = **stmt;
    int rc = s.BindBlob(1, kind);
    for (std::size_t i = 0; i < filters.size() && rc == SQLITE_OK; ++i) {
      rc = s.BindBlob(static_cast<int>(2 * i + 2), filters[i].property);
      if (rc == SQLITE_OK) rc = s.BindBlob(static_cast<int>(2 * i + 3), filters[i].value);
    }
    if (rc != SQLITE_OK) return conn.Failure(rc);
    std::vector<Entity> entities;
    while ((rc = s.Step()) == SQLITE_ROW) {
      Result<PropertyList> properties = DecodeProperties(s.ColumnBlob(1));
      if (!properties.ok()) return properties.error();
      // The rows the SQL returns are checked again against the decoded properties, and those that
      // do not match are dropped.
      if (!MatchesFilters(*properties, filters)) continue;
      entities.push_back(
          Entity{Key{std::string(kind), std::string(s.ColumnBlob(0))}, std::move(*properties)});
    }
    if (rc != SQLITE_DONE) return conn.Failure(rc);
    return entities;
  }

  Result<std::vector<std::string>> ListKeyNames(std::string_view kind, std::string_view after,
                                                std::size_t limit) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    Connection& conn = **c;
    Result<std::unique_ptr<Statement>> stmt = conn.Prepare(
        "SELECT name FROM entity WHERE kind = ?1 AND name > ?2 ORDER BY name LIMIT ?3");
    if (!stmt.ok()) return stmt.error();
    Statement& s = **stmt;
    int rc = s.BindBlob(1, kind);
    if (rc == SQLITE_OK) rc = s.BindBlob(2, after);
    if (rc == SQLITE_OK) rc = s.BindInt64(3, static_cast<std::int64_t>(limit));
    if (rc != SQLITE_OK) return conn.Failure(rc);
    std::vector<std::string> names;
    while ((rc = s.Step()) == SQLITE_ROW) names.emplace_back(s.ColumnBlob(0));
    if (rc != SQLITE_DONE) return conn.Failure(rc);
    return names;
  }

  // Writers take turns on one connection, so nothing conflicts and `fn`
  // runs once.
  Status RunInTransaction(const std::function<Status(Transaction&)>& fn) override {
    // Given to a caller whose group was kept busy by another process through every attempt.
    static const Error concurrent = ConcurrentTransactionError();
    return writes_.Run(
        [&](Connection& conn) {
          // A new transaction object for each run of the body, so known_ starts empty and a rerun
          // never trusts what an undone run learned.
          SqliteTransaction tx(conn, nonce_claims_);
          return fn(tx);
        },
        concurrent);
  }

  Status ReleaseOverwrittenCopies() override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    Connection& conn = **c;
    // A TRUNCATE checkpoint copies the log into the database and empties the log. Its first result
    // column is nonzero when a reader or writer blocked it from finishing.
    Result<std::unique_ptr<Statement>> stmt = conn.Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt.ok()) return stmt.error();
    int rc = (*stmt)->Step();
    if (rc != SQLITE_ROW) return conn.Failure(rc);
    if ((*stmt)->ColumnInt(0) != 0) {
      return Error(ErrorCode::kUnavailable,
                   "datastore: a reader kept the write-ahead log from being emptied");
    }
    return Status::Ok();
  }

  Result<std::vector<VersionRecord>> ListVersions(std::string_view account, std::string_view name,
                                                  const Page& page) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return sqlite::ListVersions(**c, account, name, page);
  }

  Result<VersionRecord> GetVersion(std::string_view account, std::string_view name,
                                   std::int64_t number) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return sqlite::GetVersion(**c, account, name, number);
  }

  Result<std::vector<VersionRecord>> ScanVersions(const VersionCursor& after,
                                                  std::int64_t limit) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return sqlite::ScanVersions(**c, after, limit);
  }

  Status AddAudit(const AuditEvent& event) override {
    return writes_.Run([&](Connection& conn) { return sqlite::AddAudit(conn, event); }, Busy());
  }

  Result<std::vector<AuditEvent>> ListAudit(std::string_view account, std::int64_t since,
                                            const Page& page) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return sqlite::ListAudit(**c, account, since, page);
  }

  Status PruneAudit(std::int64_t before) override {
    return writes_.Run([&](Connection& conn) { return sqlite::PruneAudit(conn, before); }, Busy());
  }

 private:
  Result<Pool::Lease> Acquire() {
    // The error the pool gives when it yields no connection.
    return pool_.Acquire(Error(ErrorCode::kUnavailable, "datastore: no database connection free"));
  }

  static const Error& Busy() {
    static const Error busy(ErrorCode::kUnavailable, "datastore: database is busy");
    return busy;
  }

  static Pool::Opener Opener(const std::string& path, const Options& options) {
    // Copies the path and options into the closure, so the pool can open connections after this
    // call returns.
    return [path, options]() { return Connection::Open(path, options.busy_timeout); };
  }

  // The writer's commits leave the log's checkpoints to checkpointer_.
  Pool::Opener WriterOpener(const std::string& path, const Options& options) {
    // Captures `this`, so each writer connection is registered with checkpointer_ as soon as it
    // opens.
    return [this, path, options]() {
      Result<std::unique_ptr<Connection>> opened = Connection::Open(path, options.busy_timeout);
      if (opened.ok()) checkpointer_.Watch(**opened);
      return opened;
    };
  }

  Pool pool_;
  Pool writer_pool_;
  WalCheckpointer checkpointer_;
  GroupCommit writes_;  // stops before the checkpointer and the pools go
  // Counts nonce claims across every transaction of the store, to pace the sweeps.
  std::atomic<unsigned> nonce_claims_{0};
};

// The database holds every config value: a new one is made readable by the
// server's user alone before SQLite opens it (SQLite gives the -wal and -shm
// files the database file's mode). A missing directory of the database is
// made 0700 when its own parent exists; deeper missing paths fail as before,
// so a mistyped path is not built. An existing file keeps its mode.
Status CreatePrivateDatabaseFile(const std::string& path) {
  // For "data/q.db" the parent is "data": it is made 0700 when missing and its own parent is empty
  // or a directory. For "a/b/q.db" with "a" missing, nothing is made. A bare file name has no
  // parent to make.
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  std::error_code ignored;
  if (!parent.empty() && !std::filesystem::exists(parent, ignored) &&
      (parent.parent_path().empty() ||
       std::filesystem::is_directory(parent.parent_path(), ignored))) {
    // EEXIST passes, so a directory created by another process between the check and mkdir is
    // accepted.
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return StoreError("cannot create the directory of SQLite database " + path + ": " +
                        std::strerror(errno));
    }
  }
  // Any failure here (an existing file, a missing directory) is left for
  // SQLite's own open to report.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return Status::Ok();
}

}  // namespace

Result<std::unique_ptr<EntityStore>> OpenStore(const std::string& path, int pool_size,
                                               const Options& options) {
  if (path.empty()) return StoreError("the SQLite store needs a database path (sqlite:PATH)");
  // Each connection to ":memory:" would see a database of its own.
  if (path == ":memory:") {
    // In memory, a single connection serves both reads and writes, and no file is created.
    pool_size = 1;
  } else if (Status created = CreatePrivateDatabaseFile(path); !created.ok()) {
    return created.error();
  }
  auto store = std::make_unique<SqliteEntityStore>(path, pool_size, options);
  // A failure discards the store; destroying it stops the writer thread before the pools close.
  Status schema = store->CreateSchema();
  if (!schema.ok()) return schema.error();
  return std::unique_ptr<EntityStore>(std::move(store));
}

}  // namespace quelto::storage::sqlite
