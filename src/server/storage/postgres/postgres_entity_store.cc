/*
 * Implements the entity store over PostgreSQL. Every public call borrows a connection from a
 * bounded pool, and writes run in a PostgresTransaction inside a retry loop that starts over on a
 * fresh connection after a conflict. OpenStore hands out a store only after CreateSchema has
 * created any missing tables and confirmed that the stored schema version equals kSchemaVersion.
 * The pool, the nonce-claim counter and the version vacuum are shared by every transaction and by
 * the grouped-commit path that RunChange tries first. Version and audit calls pass a leased
 * connection to the pg_history functions.
 */
#include "server/storage/postgres/postgres_entity_store.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "server/storage/connection_pool.h"
#include "server/storage/postgres/pg_connection.h"
#include "server/storage/postgres/pg_entities.h"
#include "server/storage/postgres/pg_grouped_commit.h"
#include "server/storage/postgres/pg_history.h"
#include "server/storage/postgres/pg_transaction.h"
#include "server/storage/postgres/pg_version_vacuum.h"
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
// The INSERT writes a literal 1 while CreateSchema compares against kSchemaVersion, so changing
// one without the other would make every start fail; this guard forces both to change together.
static_assert(kSchemaVersion == 1, "update the version inserted by the schema");

// Counts the tables and indexes of the schema that are not there yet (as a
// decimal text, since constant statements answer in text).
constexpr const char* kMissingObjects =
    "SELECT count(*) FROM unnest(ARRAY['entity', 'entity_index', 'entity_index_by_entity', "
    "'request_nonce', 'request_nonce_by_expiry', 'quelto_schema', 'config_version', "
    "'audit_event', 'audit_event_by_account', 'audit_event_by_time']) AS n "
    "WHERE to_regclass(n) IS NULL";

using Pool = ConnectionPool<Connection>;

// Opens a connection of the store's, for the pool and the vacuum alike.
VersionVacuum::Opener Opening(
    const std::string& url, std::chrono::milliseconds answer_limit) {
  // The lambda keeps its own copies of the URL and limit, so the opener stays usable after the
  // caller's string is gone and can be called whenever a new connection is needed.
  return [url, answer_limit]() { return Connection::Open(url, answer_limit); };
}

class PostgresEntityStore : public EntityStore {
 public:
  // A caller waits for a free connection no longer than a statement may run.
  PostgresEntityStore(const std::string& url, int pool_size,
                      std::chrono::milliseconds answer_limit)
      : pool_(pool_size, Opening(url, answer_limit), answer_limit),
        vacuum_(Opening(url, answer_limit)) {}

  Status CreateSchema() {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    // The DDL runs only when something is missing: CREATE INDEX IF NOT EXISTS
    // still takes a share lock on its table, and a server starting beside
    // busy ones would deadlock with their writes (which then fail).
    Result<Rows> missing = (*c)->ExecuteConstant(kMissingObjects);
    if (!missing.ok()) return missing.error();
    // The count comes back as decimal text, so "0" means every listed table and index exists and
    // the DDL is skipped; any other count runs the whole script.
    if (missing->Value(0, 0) != "0") {
      // The history DDL runs inside the same BEGIN and COMMIT as kSchema, so the advisory lock
      // taken at its start covers it as well.
      std::string schema = std::string(kSchema) + kHistorySchema + "COMMIT;";
      Status created = Status::Ok();
      for (int attempt = 0; attempt < kTransactionAttempts; ++attempt) {
        if (attempt > 0) PauseBeforeAttempt(attempt);
        Result<Rows> done = (*c)->ExecuteConstant(schema.c_str());
        if (done.ok()) {
          created = Status::Ok();
          break;
        }
        (void)(*c)->ExecuteConstant("ROLLBACK");
        created = done.error();
        // Only conflicts are retried; any other error ends the loop with created holding it.
        if (!IsConflict(done.error())) break;
      }
      if (!created.ok()) return created;
    }
    Result<Rows> version = (*c)->ExecuteConstant("SELECT max(version) FROM quelto_schema");
    if (!version.ok()) return version.error();
    std::string found(version->Value(0, 0));
    // max(version) arrives as decimal text and is compared as text, so with kSchemaVersion 1 only
    // "1" passes.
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
    return InTransaction([&](PostgresTransaction& tx) { return tx.Put(key, properties); });
  }

  Status Delete(const Key& key) override {
    return InTransaction([&](PostgresTransaction& tx) { return tx.Delete(key); });
  }

  Result<std::vector<Entity>> Query(std::string_view kind,
                                    const std::vector<Filter>& filters) override {
    Result<Pool::Lease> c = Acquire();
    if (!c.ok()) return c.error();
    // The parameters line up with EqualityQuerySql: $1 is the kind, then each filter adds its
    // property and value. Two filters therefore give five parameters: $2 and $3 for the first, $4
    // and $5 for the second.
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
      // The rows are found through the index table, but each decoded entity is checked again
      // against the filters over its own stored properties, and one that fails is skipped. With no
      // filters, every entity of the kind passes.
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
    // The limit is sent as decimal text and the SQL turns it back into a bigint, so 50 travels as
    // "50". The comparison name > $2 is strict, so passing a page's last name as after starts the
    // next page just past it.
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
    return InTransaction([&](PostgresTransaction& tx) { return fn(tx); });
  }

  Status RunChange(const Key& key, const std::function<Status(Transaction&)>& fn) override {
    // The grouped-commit path may take the change and return its status; when it returns nothing,
    // the change runs in its own transaction here.
    std::optional<Status> grouped = grouped_.Run(key, fn);
    if (grouped) return *grouped;
    return RunInTransaction(fn);
  }

  // This backend has nothing to release and always reports success.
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
    // Fails with kUnavailable when no connection comes free within the pool's wait limit.
    return pool_.Acquire(Error(ErrorCode::kUnavailable, "datastore: no database connection free"));
  }

  // Runs `work` in a transaction and commits it when `work` succeeds; a
  // conflict (deadlock, serialization failure) is tried again on a fresh
  // transaction, at most kTransactionAttempts attempts in all. Put and Delete
  // take the key's turn like a transaction does, so a single write never
  // lands between the read and the write of one.
  Status InTransaction(const std::function<Status(PostgresTransaction&)>& work) {
    for (int attempt = 0; attempt < kTransactionAttempts; ++attempt) {
      if (attempt > 0) PauseBeforeAttempt(attempt);
      Result<Pool::Lease> lease = Acquire();
      if (!lease.ok()) return lease.error();
      // Each attempt gets a new lease and a new transaction, so a retry never reuses the
      // connection whose transaction just failed.
      PostgresTransaction tx(**lease, nonce_claims_, vacuum_);
      // Finish receives the status of work and returns the transaction's final status. That
      // outcome, not work's alone, decides whether to return or retry.
      Status done = tx.Finish(work(tx));
      if (done.ok() || !IsConflict(done.error())) return done;
    }
    return ConcurrentTransactionError();
  }

  // Members are built in declaration order, and grouped_ is given pool_, nonce_claims_ and
  // vacuum_, so these three must stay declared above it.
  Pool pool_;
  std::atomic<unsigned> nonce_claims_{0};
  VersionVacuum vacuum_;
  GroupedCommit grouped_{pool_, nonce_claims_, vacuum_};
};

}  // namespace

Result<std::unique_ptr<EntityStore>> OpenStore(const std::string& url, int pool_size,
                                               std::chrono::milliseconds answer_limit) {
  auto store = std::make_unique<PostgresEntityStore>(url, pool_size, answer_limit);
  // A store whose schema cannot be created or whose version does not match is dropped here, and
  // only the error is returned.
  Status schema = store->CreateSchema();
  if (!schema.ok()) return schema.error();
  return std::unique_ptr<EntityStore>(std::move(store));
}

}  // namespace quelto::storage::postgres
