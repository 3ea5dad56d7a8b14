// What only the SQLite backend promises: its file format, its index use and
// its behaviour while another process holds the writer lock.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "server/storage/entity_store.h"
#include "server/storage/property_codec.h"
#include "server/storage/query_sql.h"
#include "server/storage/sqlite/sqlite_entity_store.h"
#include "server/storage/sqlite/wal_checkpointer.h"
#include "support/temp_dir.h"

namespace quelto::storage {
namespace {

using namespace std::chrono_literals;

// A second, raw connection to the database file, as another process has.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~RawDatabase() { sqlite3_close(db_); }
  int Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  // The first column of every row.
  std::vector<std::string> Column(const std::string& sql, int column = 0) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, column);
      out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteStorageTest : public ::testing::Test {
 protected:
  std::unique_ptr<EntityStore> Open(sqlite::Options options = {}) {
    auto store = sqlite::OpenStore(path_, 2, options);
    EXPECT_TRUE(store.ok()) << store.error().message();
    return store.ok() ? std::move(*store) : nullptr;
  }

  quelto::testing::TempDir dir_;
  std::string path_ = dir_.Join("quelto.db");
};

TEST_F(SqliteStorageTest, DatabaseIsInWalModeWithVersionedSchema) {
  auto store = Open();
  ASSERT_NE(store, nullptr);
  RawDatabase raw(path_);
  EXPECT_EQ(raw.Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(raw.Column("PRAGMA user_version"), std::vector<std::string>{"2"});
  // Opening again finds the schema in place and keeps the data.
  ASSERT_TRUE(store->Put(Key{"k", "n"}, {}).ok());
  store.reset();
  store = Open();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->Get(Key{"k", "n"}).ok());
}

TEST_F(SqliteStorageTest, RefusesASchemaNewerThanItKnows) {
  { RawDatabase(path_).Exec("PRAGMA user_version = 7"); }
  auto store = sqlite::OpenStore(path_, 1);
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().message().find("newer"), std::string::npos) << store.error().message();
}

// The layout that version 1 gave a database, as stores in use hold it:
// entities and versions keyed by their names, every audit event in the merge
// key's index.
constexpr const char* kVersion1Schema = R"sql(
CREATE TABLE entity(
  kind BLOB NOT NULL, name BLOB NOT NULL, props BLOB NOT NULL,
  PRIMARY KEY(kind, name)) WITHOUT ROWID;
CREATE TABLE entity_index(
  kind BLOB NOT NULL, property BLOB NOT NULL, value BLOB NOT NULL, name BLOB NOT NULL,
  PRIMARY KEY(kind, property, value, name)) WITHOUT ROWID;
CREATE INDEX entity_index_by_entity ON entity_index(kind, name);
CREATE TABLE request_nonce(
  nonce BLOB NOT NULL PRIMARY KEY, expires BLOB NOT NULL) WITHOUT ROWID;
CREATE INDEX request_nonce_by_expiry ON request_nonce(expires);
CREATE TABLE config_version(
  account BLOB NOT NULL, name BLOB NOT NULL, number INTEGER NOT NULL, time INTEGER NOT NULL,
  action BLOB NOT NULL, actor BLOB NOT NULL, state BLOB NOT NULL, hash BLOB NOT NULL,
  key_count INTEGER NOT NULL, record BLOB NOT NULL,
  PRIMARY KEY(account, name, number)) WITHOUT ROWID;
CREATE TABLE audit_event(
  id INTEGER PRIMARY KEY AUTOINCREMENT, account BLOB NOT NULL, time INTEGER NOT NULL,
  actor BLOB NOT NULL, action BLOB NOT NULL, target BLOB NOT NULL, remote BLOB NOT NULL,
  hash_before BLOB NOT NULL, hash_after BLOB NOT NULL, count INTEGER NOT NULL,
  merge_key BLOB UNIQUE);
CREATE INDEX audit_event_by_account ON audit_event(account, id);
CREATE INDEX audit_event_by_time ON audit_event(time);
PRAGMA user_version = 1;
)sql";

// A database of version 1 opens with everything it held: entities and their
// index, versions, audit events (ids, counts, the merge of a repeat) and the
// audit id sequence, which had gone past the highest id kept.
TEST_F(SqliteStorageTest, MovesAVersion1DatabaseToTheCurrentLayout) {
  const PropertyList props = {{"AccountId", Property::Type::kText, "acct", true},
                              {"KeyValues", Property::Type::kBytes, std::string(3000, 'v'), false}};
  {
    RawDatabase raw(path_);
    ASSERT_EQ(raw.Exec(kVersion1Schema), SQLITE_OK);
    std::string hex;
    for (unsigned char ch : EncodeProperties(props)) {
      static const char* digits = "0123456789abcdef";
      hex += digits[ch >> 4];
      hex += digits[ch & 15];
    }
    const std::string rows =
        "INSERT INTO entity VALUES(x'6b', x'6e31', x'" + hex + "');"
        "INSERT INTO entity_index VALUES(x'6b', CAST('AccountId' AS BLOB), CAST('acct' AS BLOB), "
        "x'6e31');"
        "INSERT INTO config_version VALUES(CAST('acct' AS BLOB), CAST('web' AS BLOB), 1, 100, "
        "CAST('create' AS BLOB), x'61', x'77', x'6831', 1, CAST('r1' AS BLOB));"
        "INSERT INTO config_version VALUES(CAST('acct' AS BLOB), CAST('web' AS BLOB), 2, 200, "
        "CAST('replace' AS BLOB), x'61', x'77', x'6832', 2, CAST('r2' AS BLOB));"
        "INSERT INTO audit_event VALUES(1, CAST('acct' AS BLOB), 100, x'61', "
        "CAST('create' AS BLOB), CAST('web' AS BLOB), x'', x'', x'6831', 1, NULL);"
        "INSERT INTO audit_event VALUES(2, CAST('acct' AS BLOB), 150, x'61', "
        "CAST('signature_failed' AS BLOB), x'61', x'', x'', x'', 3, CAST('m' AS BLOB));"
        "UPDATE sqlite_sequence SET seq = 5 WHERE name = 'audit_event';";
    ASSERT_EQ(raw.Exec(rows), SQLITE_OK);
  }
  auto store = Open();
  ASSERT_NE(store, nullptr);
  {
    RawDatabase raw(path_);
    EXPECT_EQ(raw.Column("PRAGMA user_version"), std::vector<std::string>{"2"});
    EXPECT_EQ(raw.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // The same tables and indexes as a new database's, nothing left over.
    quelto::testing::TempDir fresh_dir;
    const std::string fresh_path = fresh_dir.Join("fresh.db");
    ASSERT_TRUE(sqlite::OpenStore(fresh_path, 1).ok());
    const std::string layout = "SELECT type || ' ' || name || ': ' || sql FROM sqlite_schema "
                               "WHERE sql IS NOT NULL ORDER BY name";
    EXPECT_EQ(raw.Column(layout), RawDatabase(fresh_path).Column(layout));
  }
  Result<PropertyList> entity = store->Get(Key{"k", "n1"});
  ASSERT_TRUE(entity.ok()) << entity.error().message();
  EXPECT_EQ(*entity, props);
  Result<std::vector<Entity>> found = store->Query("k", {{"AccountId", "acct"}});
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at(0).key.name, "n1");

  Result<std::vector<VersionRecord>> versions = store->ListVersions("acct", "web", Page{});
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ(versions->at(0).number, 2);
  EXPECT_EQ(versions->at(0).action, "replace");
  Result<VersionRecord> first = store->GetVersion("acct", "web", 1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->record, "r1");
  EXPECT_EQ(first->time, 100);
  // The next version follows the ones that came over.
  ASSERT_TRUE(store
                  ->RunInTransaction([](Transaction& tx) -> Status {
                    VersionRecord v;
                    v.account = "acct";
                    v.name = "web";
                    v.action = "replace";
                    v.record = "r3";
                    Result<std::int64_t> n = tx.AppendVersion(v, 50);
                    if (!n.ok()) return n.error();
                    return *n == 3 ? Status::Ok() : Status(Error("numbered " + std::to_string(*n)));
                  })
                  .ok());

  AuditEvent repeat;
  repeat.account = "acct";
  repeat.time = 160;
  repeat.action = "signature_failed";
  repeat.merge_key = "m";
  ASSERT_TRUE(store->AddAudit(repeat).ok());
  AuditEvent next;
  next.account = "acct";
  next.time = 170;
  next.action = "delete";
  ASSERT_TRUE(store->AddAudit(next).ok());
  Result<std::vector<AuditEvent>> trail = store->ListAudit("acct", 0, Page{});
  ASSERT_TRUE(trail.ok());
  ASSERT_EQ(trail->size(), 3u);
  EXPECT_GT(trail->at(0).id, 5) << "ids go on past the sequence, not the highest id kept";
  EXPECT_EQ(trail->at(1).id, 2);
  EXPECT_EQ(trail->at(1).count, 4);
  EXPECT_EQ(trail->at(2).id, 1);

  // A second opening finds the current layout and moves nothing.
  store.reset();
  store = Open();
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->Get(Key{"k", "n1"}).ok());
  Result<std::vector<VersionRecord>> again = store->ListVersions("acct", "web", Page{});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 3u);
}

TEST_F(SqliteStorageTest, EveryQueryIsServedByAnIndex) {
  ASSERT_NE(Open(), nullptr);
  RawDatabase raw(path_);
  for (std::size_t filters = 0; filters <= 3; ++filters) {
    std::vector<std::string> plan =
        raw.Column("EXPLAIN QUERY PLAN " + EqualityQuerySql(filters, "?"), 3);
    ASSERT_FALSE(plan.empty());
    for (const std::string& step : plan) {
      EXPECT_EQ(step.find("SCAN"), std::string::npos) << filters << " filters: " << step;
    }
  }
}

TEST_F(SqliteStorageTest, CorruptStoredEntityFailsCleanly) {
  auto store = Open();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->Put(Key{"k", "n"}, {Property{"A", Property::Type::kText, "v", true}}).ok());
  RawDatabase raw(path_);
  for (const char* props : {"x''", "x'01'", "x'0105'", "x'0102ff'", "x'0200'", "x'01000541'"}) {
    ASSERT_EQ(raw.Exec(std::string("UPDATE entity SET props = ") + props), SQLITE_OK);
    Result<PropertyList> got = store->Get(Key{"k", "n"});
    if (std::string(props) == "x'01'") {
      EXPECT_TRUE(got.ok()) << "an empty property list is valid";
      continue;
    }
    ASSERT_FALSE(got.ok()) << props;
    EXPECT_EQ(got.error().message(), "datastore: stored entity is corrupt");
    auto found = store->Query("k", {{"A", "v"}});
    ASSERT_FALSE(found.ok());
  }
}

// With the writer lock held elsewhere past the busy timeout, a transaction
// tries three times and reports the conflict; a plain write reports a busy
// database. Both work again once the lock is gone.
TEST_F(SqliteStorageTest, WriterLockHeldElsewhereEndsInConcurrentTransaction) {
  auto store = Open(sqlite::Options{.busy_timeout = 20ms, .pool_wait = 1s});
  ASSERT_NE(store, nullptr);
  RawDatabase other(path_);
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), SQLITE_OK);

  int runs = 0;
  Status outcome = store->RunInTransaction([&](Transaction& tx) {
    ++runs;
    return tx.Put(Key{"k", "n"}, {});
  });
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().Is(ErrorCode::kConcurrentTransaction));
  EXPECT_EQ(outcome.message(), "datastore: concurrent transaction");
  EXPECT_EQ(runs, 0);

  Status put = store->Put(Key{"k", "n"}, {});
  ASSERT_FALSE(put.ok());
  EXPECT_TRUE(put.error().Is(ErrorCode::kUnavailable));
  EXPECT_EQ(put.message(), "datastore: database is busy");
  // Readers are not held up by the writer.
  EXPECT_TRUE(store->Get(Key{"k", "n"}).error().Is(ErrorCode::kNoSuchEntity));

  ASSERT_EQ(other.Exec("ROLLBACK"), SQLITE_OK);
  EXPECT_TRUE(store->Put(Key{"k", "n"}, {}).ok());
  EXPECT_TRUE(store->RunInTransaction([](Transaction& tx) {
                     return tx.Delete(Key{"k", "n"});
                   })
                  .ok());
}

// Writers that arrive while a commit is under way share the next one; one
// that fails takes only its own writes back, whether it wrote before failing
// or not, and every outcome is its own.
TEST_F(SqliteStorageTest, WritersThatArriveTogetherSucceedOrFailAlone) {
  auto store = Open();
  ASSERT_NE(store, nullptr);
  std::atomic<bool> release{false};
  std::thread holder([&] {
    // Keeps the writer busy while the others queue up behind it.
    EXPECT_TRUE(store->RunInTransaction([&](Transaction& tx) {
                       for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(5ms);
                       return tx.Put(Key{"k", "holder"}, {});
                     })
                    .ok());
  });
  constexpr int kWriters = 24;
  std::vector<Status> outcomes(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      const Key key{"k", "w" + std::to_string(i)};
      if (i % 4 == 0) {
        outcomes[i] = store->Put(key, {{"n", Property::Type::kText, std::to_string(i)}});
        return;
      }
      outcomes[i] = store->RunInTransaction([&](Transaction& tx) -> Status {
        if (i % 4 == 3) {
          // Read first, as a refusal does.
          Result<PropertyList> before = tx.Get(key);
          return Error(before.ok() ? "found " : "refused " + std::to_string(i));
        }
        Status put = tx.Put(key, {{"n", Property::Type::kText, std::to_string(i)}});
        if (!put.ok()) return put;
        if (i % 4 == 2) return Error("refused " + std::to_string(i));
        // A store call from inside a transaction would wait for itself.
        Status nested = store->RunInTransaction([](Transaction&) { return Status::Ok(); });
        return nested.ok() ? Status(Error("nested call ran")) : Status::Ok();
      });
    });
  }
  std::this_thread::sleep_for(200ms);
  release = true;
  holder.join();
  for (std::thread& writer : writers) writer.join();

  for (int i = 0; i < kWriters; ++i) {
    Result<PropertyList> stored = store->Get(Key{"k", "w" + std::to_string(i)});
    if (i % 4 >= 2) {
      EXPECT_EQ(outcomes[i].message(), "refused " + std::to_string(i));
      EXPECT_TRUE(stored.error().Is(ErrorCode::kNoSuchEntity)) << i;
    } else {
      EXPECT_TRUE(outcomes[i].ok()) << i << ": " << outcomes[i].message();
      ASSERT_TRUE(stored.ok()) << i;
      EXPECT_EQ(stored->at(0).value, std::to_string(i));
    }
  }
  EXPECT_TRUE(store->Get(Key{"k", "holder"}).ok());
}

// The log's checkpoints happen off the writer's commits, yet they happen:
// the log is moved into the database file and starts again from its
// beginning instead of growing with every write.
TEST_F(SqliteStorageTest, WriteAheadLogIsCheckpointedWhileWritesGoOn) {
  auto store = Open();
  ASSERT_NE(store, nullptr);
  const std::string value(18000, 'x');  // four pages and a bit, each write
  // Some four times the log's mark, in pages.
  constexpr int kWrites = quelto::storage::sqlite::WalCheckpointer::kWakeFrames * 3 / 4;
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(
        store->Put(Key{"k", "n" + std::to_string(i)}, {{"P", Property::Type::kBytes, value, false}})
            .ok());
  }
  auto size_of = [](const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
  };
  // The file holds most of what was written.
  const long long written = static_cast<long long>(kWrites) * 5 * 4096;
  for (int i = 0; i < 100 && size_of(path_) < written / 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(size_of(path_), written / 2);
  EXPECT_LT(size_of(path_ + "-wal"), written / 2);
}

TEST(StorageUrlTest, RejectsUnknownAndUnusableLocations) {
  quelto::testing::TempDir dir;
  struct Case {
    std::string url;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"mysql://root:hunter2@db/quelto", "unsupported store \"mysql\""},
      {"quelto.db", "unsupported store"},
      {"", "unsupported store"},
      {"sqlite:", "needs a database path"},
      {"sqlite:" + dir.Join("missing/dir/quelto.db"), "cannot open SQLite database"},
  };
  for (const Case& c : cases) {
    auto store = OpenEntityStore(c.url, 2);
    ASSERT_FALSE(store.ok()) << c.url;
    EXPECT_NE(store.error().message().find(c.text), std::string::npos) << store.error().message();
    EXPECT_EQ(store.error().message().find("hunter2"), std::string::npos);
  }
}

// Every config value is in these files: only the server's user may read
// them, whatever the umask.
TEST(SqliteFileModes, DatabaseWalAndShmAreCreatedPrivate) {
  quelto::testing::TempDir dir;
  const std::string db = dir.Join("state/quelto.db");
  mode_t previous = umask(022);
  auto store = OpenEntityStore("sqlite:" + db, 2);
  umask(previous);
  ASSERT_TRUE(store.ok()) << store.error().message();
  ASSERT_TRUE((*store)->Put(Key{"k", "n"}, {{"P", Property::Type::kText, "secret", true}}).ok());
  struct Case {
    std::string path;
    mode_t mode;
  };
  const Case cases[] = {
      {dir.Join("state"), 0700}, {db, 0600}, {db + "-wal", 0600}, {db + "-shm", 0600}};
  for (const Case& c : cases) {
    struct stat info {};
    ASSERT_EQ(stat(c.path.c_str(), &info), 0) << c.path;
    EXPECT_EQ(info.st_mode & 0777, c.mode) << c.path;
  }
}

TEST(StorageUrlTest, InMemoryDatabaseIsOneDatabase) {
  auto store = OpenEntityStore("sqlite::memory:", 8);
  ASSERT_TRUE(store.ok()) << store.error().message();
  ASSERT_TRUE((*store)->Put(Key{"k", "n"}, {}).ok());
  EXPECT_TRUE((*store)->Get(Key{"k", "n"}).ok());
}

}  // namespace
}  // namespace quelto::storage
