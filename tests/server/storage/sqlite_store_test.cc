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
#include "server/storage/query_sql.h"
#include "server/storage/sqlite/sqlite_entity_store.h"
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
  EXPECT_EQ(raw.Column("PRAGMA user_version"), std::vector<std::string>{"1"});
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

// Writers that arrive while a commit is under way share the next one; each
// runs in a savepoint of its own, so one that fails takes only its own
// writes back, and every outcome is its own.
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
      if (i % 3 == 0) {
        outcomes[i] = store->Put(key, {{"n", Property::Type::kText, std::to_string(i)}});
        return;
      }
      outcomes[i] = store->RunInTransaction([&](Transaction& tx) -> Status {
        Status put = tx.Put(key, {{"n", Property::Type::kText, std::to_string(i)}});
        if (!put.ok()) return put;
        if (i % 3 == 2) return Error("refused " + std::to_string(i));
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
    if (i % 3 == 2) {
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
