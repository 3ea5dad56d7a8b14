#include "server/storage/postgres/postgres_entity_store.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "server/storage/connection_pool.h"
#include "server/storage/postgres/pg_connection.h"
#include "server/storage/postgres/pg_history.h"
#include "server/storage/property_codec.h"
#include "server/storage/query_sql.h"
#include "server/storage/store_errors.h"

namespace quelto::storage::postgres {
namespace {

// bytea everywhere: keys and values compare byte for byte and hold any
// bytes. The advisory lock makes concurrent first starts take turns, since
// CREATE ... IF NOT EXISTS alone races in the catalog.
constexpr int kSchemaVersion = 1;
constexpr const char* kSchema = R"sql(
BEGIN;
SELECT pg_advisory_xact_lock(4751280437061519);
CREATE TABLE IF NOT EXISTS entity(
  kind bytea NOT NULL, name bytea NOT NULL, props bytea NOT NULL,
  PRIMARY KEY (kind, name));
CREATE TABLE IF NOT EXISTS entity_index(
  kind bytea NOT NULL, property bytea NOT NULL, value bytea NOT NULL, name bytea NOT NULL,
  PRIMARY KEY (kind, property, value, name));
CREATE INDEX IF NOT EXISTS entity_index_by_entity ON entity_index(kind, name);
CREATE TABLE IF NOT EXISTS request_nonce(
  nonce bytea NOT NULL PRIMARY KEY, expires bytea NOT NULL);
CREATE INDEX IF NOT EXISTS request_nonce_by_expiry ON request_nonce(expires);
CREATE TABLE IF NOT EXISTS quelto_schema(version integer NOT NULL);
INSERT INTO quelto_schema(version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM quelto_schema);
)sql";
static_assert(kSchemaVersion == 1, "update the version inserted by the schema");

using Pool = ConnectionPool<Connection>;

// Every key that a transaction reads or writes stays locked until the
// transaction ends, so writers of one key take turns instead of failing
// (two-phase locking over keys; the interface has no reads but by key inside
// a transaction). The lock is a statement of its own, sent in the same round
// trip ahead of the read or write: under READ COMMITTED the statement after
// it takes its snapshot once the lock is granted and so sees the last
// committed row, whereas a read in the locking statement itself would use a
// snapshot from before the wait. Keys that hash alike merely take turns too.
constexpr const char* kLockKey =
    "SELECT pg_advisory_xact_lock("
    "hashtextextended(encode($1, 'hex') || ':' || encode($2, 'hex'), 0))";

using Statements = std::vector<Connection::Statement>;

Statements LockedFirst(bool lock, const Key& key) {
  if (!lock) return {};
  return {{kLockKey, {key.kind, key.name}}};
}

Result<PropertyList> ReadEntity(Connection& c, const Key& key, bool lock) {
  if (!IsCompleteKey(key)) return NoSuchEntityError();
  Statements steps = LockedFirst(lock, key);
  steps.push_back({"SELECT props FROM entity WHERE kind = $1 AND name = $2", {key.kind, key.name}});
  Result<std::vector<Rows>> done = c.ExecuteInOrder(steps);
  if (!done.ok()) return done.error();
  const Rows& rows = done->back();
  if (rows.size() == 0) return NoSuchEntityError();
  return DecodeProperties(rows.Value(0, 0));
}

// The entity row before the index rows, all in one round trip.
Status WriteEntity(Connection& c, const Key& key, const PropertyList& properties, bool lock) {
  if (!IsCompleteKey(key)) return InvalidKeyError();
  std::string stored = EncodeProperties(properties);
  Statements steps = LockedFirst(lock, key);
  steps.push_back(
      {"INSERT INTO entity(kind, name, props) VALUES ($1, $2, $3) "
       "ON CONFLICT (kind, name) DO UPDATE SET props = excluded.props",
       {key.kind, key.name, stored}});
  steps.push_back({"DELETE FROM entity_index WHERE kind = $1 AND name = $2", {key.kind, key.name}});
  for (const Property& p : properties) {
    if (!IsQueryable(p)) continue;
    steps.push_back(
        {"INSERT INTO entity_index(kind, property, value, name) "
         "VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING",
         {key.kind, p.name, p.value, key.name}});
  }
  Result<std::vector<Rows>> done = c.ExecuteInOrder(steps);
  if (!done.ok()) return done.error();
  return Status::Ok();
}

Status RemoveEntity(Connection& c, const Key& key, bool lock) {
  if (!IsCompleteKey(key)) return Status::Ok();
  Statements steps = LockedFirst(lock, key);
  steps.push_back({"DELETE FROM entity WHERE kind = $1 AND name = $2", {key.kind, key.name}});
  steps.push_back({"DELETE FROM entity_index WHERE kind = $1 AND name = $2", {key.kind, key.name}});
  Result<std::vector<Rows>> done = c.ExecuteInOrder(steps);
  if (!done.ok()) return done.error();
  return Status::Ok();
}

Result<std::size_t> CountEntities(Connection& c, std::string_view kind,
                                  const std::vector<Filter>& filters) {
  std::vector<std::string_view> params{kind};
  for (const Filter& f : filters) {
    params.push_back(f.property);
    params.push_back(f.value);
  }
  Result<Rows> rows = c.Execute(
      "SELECT count(*) FROM (" + EqualityQuerySql(filters.size(), "$") + ") AS matches", params);
  if (!rows.ok()) return rows.error();
  std::string_view bytes = rows->size() == 1 ? rows->Value(0, 0) : std::string_view();
  if (bytes.size() != 8) return StoreError("unexpected count result");
  std::uint64_t count = 0;
  for (char b : bytes) count = count << 8 | static_cast<unsigned char>(b);
  return static_cast<std::size_t>(count);
}

// The insert returns a row only when it claimed the nonce: as new, or over
// an expired record. A concurrent claim of the same nonce waits on the
// primary key until the first one's transaction ends.
Status ClaimNonceRow(Connection& c, std::string_view nonce, std::int64_t now_unix,
                     std::int64_t expires_unix, bool sweep) {
  const std::string now = SortableTime(now_unix);
  const std::string expires = SortableTime(expires_unix);
  Statements steps;
  if (sweep) steps.push_back({"DELETE FROM request_nonce WHERE expires <= $1", {now}});
  steps.push_back(
      {"INSERT INTO request_nonce(nonce, expires) VALUES ($1, $2) "
       "ON CONFLICT (nonce) DO UPDATE SET expires = excluded.expires "
       "WHERE request_nonce.expires <= $3 RETURNING 1",
       {nonce, expires, now}});
  Result<std::vector<Rows>> done = c.ExecuteInOrder(steps);
  if (!done.ok()) return done.error();
  if (done->back().size() == 0) return ReusedNonceError();
  return Status::Ok();
}

// Locks each key on first touch (see kLockKey) and remembers the first
// failure of a statement, so a conflict is seen even when the function
// swallows it.
class PostgresTransaction : public Transaction {
 public:
  PostgresTransaction(Connection& c, std::atomic<unsigned>& claims) : c_(c), claims_(claims) {}

  Result<PropertyList> Get(const Key& key) override {
    bool lock = !locked_.contains(key);
    Result<PropertyList> read = Note(ReadEntity(c_, key, lock));
    if (read.ok() || read.error().Is(ErrorCode::kNoSuchEntity)) Held(key);
    return read;
  }
  Status Put(const Key& key, const PropertyList& properties) override {
    Status written = Note(WriteEntity(c_, key, properties, !locked_.contains(key)));
    if (written.ok()) Held(key);
    return written;
  }
  Status Delete(const Key& key) override {
    Status removed = Note(RemoveEntity(c_, key, !locked_.contains(key)));
    if (removed.ok()) Held(key);
    return removed;
  }

  Result<std::size_t> Count(std::string_view kind, const std::vector<Filter>& filters) override {
    return Note(CountEntities(c_, kind, filters));
  }
  Status ClaimNonce(std::string_view nonce, std::int64_t now_unix,
                    std::int64_t expires_unix) override {
    bool sweep = claims_.fetch_add(1) % kNonceSweepInterval == 0;
    return Note(ClaimNonceRow(c_, nonce, now_unix, expires_unix, sweep));
  }
  Result<std::int64_t> AppendVersion(const VersionRecord& version, int keep) override {
    return Note(postgres::AppendVersion(c_, version, keep));
  }
  Result<VersionRecord> GetVersion(std::string_view account, std::string_view name,
                                   std::int64_t number) override {
    return Note(postgres::GetVersion(c_, account, name, number));
  }
  Status AddAudit(const AuditEvent& event) override {
    return Note(postgres::AddAudit(c_, event));
  }
  Result<bool> ReplaceVersionRecord(const VersionRecord& version,
                                    std::string_view expected) override {
    return Note(postgres::ReplaceVersionRecord(c_, version, expected));
  }

  const std::optional<Error>& first_failure() const { return first_failure_; }

 private:
  template <typename T>
  T Note(T outcome) {
    // No such entity and a reused nonce are answers, and an invalid key
    // never reaches the database: none spoils the transaction.
    if (!outcome.ok() && !outcome.error().Is(ErrorCode::kNoSuchEntity) &&
        !outcome.error().Is(ErrorCode::kInvalidEntityKey) &&
        !outcome.error().Is(ErrorCode::kReusedNonce) && !first_failure_) {
      first_failure_ = outcome.error();
    }
    return outcome;
  }

  void Held(const Key& key) {
    if (IsCompleteKey(key)) locked_.insert(key);
  }

  struct KeyOrder {
    bool operator()(const Key& a, const Key& b) const {
      return std::tie(a.kind, a.name) < std::tie(b.kind, b.name);
    }
  };

  Connection& c_;
  std::atomic<unsigned>& claims_;
  std::set<Key, KeyOrder> locked_;
  std::optional<Error> first_failure_;
};

bool IsConflict(const Error& e) { return e.Is(ErrorCode::kConcurrentTransaction); }

// A short random pause before another attempt, so that the transactions
// that collided do not collide again in step.
void PauseBeforeAttempt(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int> micros(0, 2000 * attempt);
  std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
}

class PostgresEntityStore : public EntityStore {
 public:
  // A caller waits for a free connection no longer than a statement may run.
  PostgresEntityStore(const std::string& url, int pool_size,
                      std::chrono::milliseconds answer_limit)
      : pool_(
            pool_size, [url, answer_limit]() { return Connection::Open(url, answer_limit); },
            answer_limit) {}

  Status CreateSchema() {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    std::string schema = std::string(kSchema) + kHistorySchema + "COMMIT;";
    Result<Rows> done = (*c)->ExecuteConstant(schema.c_str());
    if (!done.ok()) {
      (void)(*c)->ExecuteConstant("ROLLBACK");
      return done.error();
    }
    Result<Rows> version = (*c)->ExecuteConstant("SELECT max(version) FROM quelto_schema");
    if (!version.ok()) return version.error();
    std::string found(version->Value(0, 0));
    if (found != std::to_string(kSchemaVersion)) {
      return StoreError("the database schema (version " + found +
                        ") is newer than this server understands");
    }
    return Status::Ok();
  }

  Result<PropertyList> Get(const Key& key) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return ReadEntity(**c, key, false);
  }

  Status Put(const Key& key, const PropertyList& properties) override {
    return InTransaction([&](Connection& c) { return WriteEntity(c, key, properties, true); });
  }

  Status Delete(const Key& key) override {
    return InTransaction([&](Connection& c) { return RemoveEntity(c, key, true); });
  }

  Result<std::vector<Entity>> Query(std::string_view kind,
                                    const std::vector<Filter>& filters) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    std::vector<std::string_view> params{kind};
    for (const Filter& f : filters) {
      params.push_back(f.property);
      params.push_back(f.value);
    }
    Result<Rows> rows = (*c)->Execute(EqualityQuerySql(filters.size(), "$"), params);
    if (!rows.ok()) return rows.error();
    std::vector<Entity> entities;
    for (int i = 0; i < rows->size(); ++i) {
      Result<PropertyList> properties = DecodeProperties(rows->Value(i, 1));
      if (!properties.ok()) return properties.error();
      if (!MatchesFilters(*properties, filters)) continue;
      entities.push_back(
          Entity{Key{std::string(kind), std::string(rows->Value(i, 0))}, std::move(*properties)});
    }
    return entities;
  }

  Result<std::vector<std::string>> ListKeyNames(std::string_view kind, std::string_view after,
                                                std::size_t limit) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    std::string count = std::to_string(limit);
    Result<Rows> rows = (*c)->Execute(
        "SELECT name FROM entity WHERE kind = $1 AND name > $2 ORDER BY name "
        "LIMIT convert_from($3, 'UTF8')::bigint",
        {kind, after, count});
    if (!rows.ok()) return rows.error();
    std::vector<std::string> names;
    for (int i = 0; i < rows->size(); ++i) names.emplace_back(rows->Value(i, 0));
    return names;
  }

  Status RunInTransaction(const std::function<Status(Transaction&)>& fn) override {
    return InTransaction([&](Connection& c) -> Status {
      PostgresTransaction tx(c, nonce_claims_);
      Status outcome = fn(tx);
      const std::optional<Error>& failure = tx.first_failure();
      // A conflict is tried again even when the function swallowed it.
      if (failure && IsConflict(*failure)) return *failure;
      if (!outcome.ok()) return outcome;
      // The function went on after a failed statement; the database has
      // already abandoned the transaction, so nothing of it may commit.
      if (failure) return *failure;
      return Status::Ok();
    });
  }

  Status ReleaseOverwrittenCopies() override { return Status::Ok(); }

  Result<std::vector<VersionRecord>> ListVersions(std::string_view account, std::string_view name,
                                                  const Page& page) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return postgres::ListVersions(**c, account, name, page);
  }

  Result<VersionRecord> GetVersion(std::string_view account, std::string_view name,
                                   std::int64_t number) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return postgres::GetVersion(**c, account, name, number);
  }

  Result<std::vector<VersionRecord>> ScanVersions(const VersionCursor& after,
                                                  std::int64_t limit) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return postgres::ScanVersions(**c, after, limit);
  }

  Status AddAudit(const AuditEvent& event) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return postgres::AddAudit(**c, event);
  }

  Result<std::vector<AuditEvent>> ListAudit(std::string_view account, std::int64_t since,
                                            const Page& page) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return postgres::ListAudit(**c, account, since, page);
  }

  Status PruneAudit(std::int64_t before) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    return postgres::PruneAudit(**c, before);
  }

 private:
  Result<Pool::Lease> Acquire() {
    return pool_.Acquire(Error(ErrorCode::kUnavailable, "datastore: no database connection free"));
  }

  // Runs `work` in a READ COMMITTED transaction and commits it when `work`
  // succeeds; a conflict (deadlock, serialization failure) is tried again on
  // a fresh transaction, at most kTransactionAttempts attempts in all. Put and
  // Delete take the key's turn like a transaction does, so a single write
  // never lands between the read and the write of one.
  Status InTransaction(const std::function<Status(Connection&)>& work) {
    for (int attempt = 0; attempt < kTransactionAttempts; ++attempt) {
      if (attempt > 0) PauseBeforeAttempt(attempt);
      Result<Pool::Lease> lease = Acquire();
      if (!lease.ok()) return lease.error();
      Connection& c = **lease;
      Result<Rows> begun = c.ExecuteConstant("BEGIN ISOLATION LEVEL READ COMMITTED");
      if (!begun.ok()) return begun.error();
      Status done = work(c);
      if (done.ok()) {
        Result<Rows> committed = c.ExecuteConstant("COMMIT");
        if (committed.ok() && committed->CommandTag() == "COMMIT") return Status::Ok();
        done = committed.ok() ? Status(StoreError("the transaction was rolled back"))
                              : Status(committed.error());
      } else {
        (void)c.ExecuteConstant("ROLLBACK");
      }
      if (!IsConflict(done.error())) return done;
    }
    return ConcurrentTransactionError();
  }

  Pool pool_;
  std::atomic<unsigned> nonce_claims_{0};
};

}  // namespace

Result<std::unique_ptr<EntityStore>> OpenStore(const std::string& url, int pool_size,
                                               std::chrono::milliseconds answer_limit) {
  auto store = std::make_unique<PostgresEntityStore>(url, pool_size, answer_limit);
  Status schema = store->CreateSchema();
  if (!schema.ok()) return schema.error();
  return std::unique_ptr<EntityStore>(std::move(store));
}

}  // namespace quelto::storage::postgres
