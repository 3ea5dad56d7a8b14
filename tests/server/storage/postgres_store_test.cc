// What only the PostgreSQL backend promises: deadlocks between transactions
// are retried and then reported, and a server that goes away and comes back is
// served again without reopening the store.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/storage/entity_store.h"
#include "server/storage/postgres/pg_connection.h"
#include "server/storage/postgres/pg_version_vacuum.h"
#include "server/storage/postgres/postgres_entity_store.h"
#include "server/storage/store_backends.h"
#include "support/temp_dir.h"

namespace quelto::storage {
namespace {

PropertyList Count(int n) {
  return {Property{"Count", Property::Type::kText, std::to_string(n), true}};
}

// Marks that one thread has reached step n and lets another wait for it.
class Steps {
 public:
  void Reach(int n) {
    {
      std::lock_guard lock(mutex_);
      reached_ = std::max(reached_, n);
    }
    changed_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reached_ = 0;
};

// Each attempt holds `first` and waits for `second`, which another
// transaction holds while it asks for `first`: a deadlock every time.
TEST(PostgresStorageTest, DeadlockOnEveryAttemptEndsAfterThreeAttempts) {
  const char* url = testing::PostgresUrl();
  if (url == nullptr) GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
  auto store = OpenEntityStore(url, 4);
  ASSERT_TRUE(store.ok()) << store.error().message();
  std::string kind = testing::UniqueKindPrefix() + "counter";
  Key first{kind, "first"}, second{kind, "second"};
  Steps attempt_holds_first, other_holds_second;

  std::thread other([&] {
    for (int round = 1; round <= 3; ++round) {
      if (!attempt_holds_first.WaitFor(round)) return;
      Status done = (*store)->RunInTransaction([&](Transaction& tx) -> Status {
        // A read makes the key the transaction's at once; a write alone
        // may wait for the commit to be sent.
        (void)tx.Get(second);
        if (Status s = tx.Put(second, Count(round)); !s.ok()) return s;
        other_holds_second.Reach(round);
        // The attempt starts waiting first, so its deadlock check fires
        // first and it is the one aborted.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return tx.Put(first, Count(round));
      });
      EXPECT_TRUE(done.ok()) << done.message();
    }
  });

  int runs = 0;
  Status outcome = (*store)->RunInTransaction([&](Transaction& tx) -> Status {
    ++runs;
    (void)tx.Get(first);
    if (Status s = tx.Put(first, Count(-runs)); !s.ok()) return s;
    attempt_holds_first.Reach(runs);
    if (!other_holds_second.WaitFor(runs)) return Error("the other transaction never came");
    // The deadlock counts even when the function ignores the failed read.
    (void)tx.Get(second);
    return Status::Ok();
  });
  other.join();
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().Is(ErrorCode::kConcurrentTransaction)) << outcome.message();
  EXPECT_EQ(outcome.message(), "datastore: concurrent transaction");
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(*(*store)->Get(first), Count(3));
  EXPECT_EQ(*(*store)->Get(second), Count(3));
}

TEST(PostgresStorageTest, UnreachableServerIsUnavailable) {
  if (testing::PostgresUrl() == nullptr) GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
  quelto::testing::TempDir dir;  // no server listens in an empty directory
  auto store = OpenEntityStore("postgresql:///quelto?host=" + dir.path().string(), 2);
  ASSERT_FALSE(store.ok());
  EXPECT_TRUE(store.error().Is(ErrorCode::kUnavailable));
  EXPECT_TRUE(store.error().message().starts_with("datastore: database unavailable: "))
      << store.error().message();
  EXPECT_EQ(store.error().message().find('\n'), std::string::npos);
}

// psql on the shared test database; true when it succeeded.
bool Psql(const std::string& sql) {
  std::string command = std::string("psql -q -X -v ON_ERROR_STOP=1 '") + testing::PostgresUrl() +
                        "' -c '" + sql + "' >&2";
  return std::system(command.c_str()) == 0;
}

// Several servers starting on an empty database at once all come up, with
// one schema between them.
TEST(PostgresStorageTest, ConcurrentFirstStartsCreateTheSchemaOnce) {
  if (testing::PostgresUrl() == nullptr) GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
  std::string schema = testing::UniqueKindPrefix() + "schema";
  ASSERT_TRUE(Psql("CREATE SCHEMA " + schema));
  std::string url = std::string(testing::PostgresUrl()) + "?options=-csearch_path%3D" + schema;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(4);
  for (std::string& failure : failures) {
    threads.emplace_back([&] {
      auto store = OpenEntityStore(url, 1);
      if (!store.ok()) {
        failure = store.error().message();
      } else if (!(*store)->Put(Key{"k", "n"}, {}).ok()) {
        failure = "put failed";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  auto store = OpenEntityStore(url, 1);
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE((*store)->Get(Key{"k", "n"}).ok());
  EXPECT_TRUE(Psql("DROP SCHEMA " + schema + " CASCADE"));
}

// Versions added past a set's kept ones leave dead rows; once the store has
// added its mark's worth it vacuums the table itself, without waiting for
// autovacuum's round.
TEST(PostgresStorageTest, ChurnedVersionsAreVacuumedOnceTheStoreAddedItsMark) {
  if (testing::PostgresUrl() == nullptr) GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
  std::string schema = testing::UniqueKindPrefix() + "vacuum";
  ASSERT_TRUE(Psql("CREATE SCHEMA " + schema));
  std::string url = std::string(testing::PostgresUrl()) + "?options=-csearch_path%3D" + schema;
  auto store = OpenEntityStore(url, 8);
  ASSERT_TRUE(store.ok()) << store.error().message();
  auto stats = postgres::Connection::Open(url, std::chrono::seconds(10));
  ASSERT_TRUE(stats.ok());
  const std::string vacuums_sql =
      "SELECT vacuum_count FROM pg_stat_user_tables WHERE schemaname = '" + schema +
      "' AND relname = 'config_version'";
  auto vacuums = [&]() -> std::string {
    (void)(*stats)->ExecuteConstant("SELECT pg_stat_clear_snapshot()");
    Result<postgres::Rows> rows = (*stats)->ExecuteConstant(vacuums_sql.c_str());
    return rows.ok() && rows->size() == 1 ? std::string(rows->Value(0, 0)) : "?";
  };
  ASSERT_EQ(vacuums(), "0");

  // Changes of a few sets from many threads at once, so they go in groups.
  constexpr int kThreads = 16;
  const int per_thread = static_cast<int>(postgres::VersionVacuum::kEvery) / kThreads + 1;
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const Key key{"k", "set" + std::to_string(t % 4)};
      VersionRecord v;
      v.account = "a";
      v.name = key.name;
      v.action = "replace";
      v.record = std::string(300, 'r');
      for (int i = 0; i < per_thread; ++i) {
        Status done = (*store)->RunChange(key, [&](Transaction& tx) -> Status {
          if (Status put = tx.Put(key, Count(i)); !put.ok()) return put;
          return tx.RecordVersion(v, 2);
        });
        if (!done.ok()) ++failed;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failed, 0);
  std::string counted = vacuums();
  for (int i = 0; i < 100 && counted == "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    counted = vacuums();
  }
  EXPECT_NE(counted, "0");
  store->reset();
  EXPECT_TRUE(Psql("DROP SCHEMA " + schema + " CASCADE"));
}

// A private cluster, so stopping it disturbs no other test.
class PrivateCluster {
 public:
  PrivateCluster() : script_(std::getenv("QUELTO_TEST_POSTGRES_SCRIPT")) {}
  bool available() const { return script_ != nullptr && testing::PostgresUrl() != nullptr; }
  bool Run(const std::string& action) {
    std::string command = std::string("'") + script_ + "' --cluster " + action + " '" +
                          dir_.path().string() + "' >&2";
    return std::system(command.c_str()) == 0;
  }
  std::string url() const {
    return "postgresql:///postgres?user=quelto&host=" + dir_.path().string();
  }
  // The server's processes: the postmaster (first line of its pid file) and
  // its children.
  std::vector<pid_t> Processes() const {
    std::ifstream pid_file(dir_.path() / "data" / "postmaster.pid");
    pid_t postmaster = 0;
    if (!(pid_file >> postmaster) || postmaster <= 0) return {};
    std::vector<pid_t> found{postmaster};
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // "pid (comm) state ppid ...": the name may hold spaces, so read after ')'.
      std::istringstream rest(line.substr(line.rfind(')') + 1));
      char state = 0;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == postmaster) {
        found.push_back(std::atoi(entry.path().filename().c_str()));
      }
    }
    return found;
  }
  ~PrivateCluster() {
    if (started_) Run("stop");
  }
  bool Start() { return started_ = Run("start"); }
  bool Stop() {
    started_ = false;
    return Run("stop");
  }

 private:
  const char* script_;
  quelto::testing::TempDir dir_;
  bool started_ = false;
};

TEST(PostgresStorageTest, ServesAgainOnceTheServerIsBack) {
  PrivateCluster cluster;
  if (!cluster.available()) GTEST_SKIP() << "run under scripts/with-postgres";
  ASSERT_TRUE(cluster.Run("init"));
  ASSERT_TRUE(cluster.Start());
  auto opened = OpenEntityStore(cluster.url(), 2);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EntityStore& store = **opened;
  Key key{"counter", "c"};
  ASSERT_TRUE(store.Put(key, Count(1)).ok());
  ASSERT_TRUE(store.Get(key).ok());

  // Down: every kind of operation fails as unavailable, none hangs.
  ASSERT_TRUE(cluster.Stop());
  Result<PropertyList> got = store.Get(key);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrorCode::kUnavailable)) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("datastore: database unavailable: "));
  EXPECT_TRUE(store.Put(key, Count(2)).error().Is(ErrorCode::kUnavailable));
  EXPECT_TRUE(store.Query("counter", {}).error().Is(ErrorCode::kUnavailable));
  EXPECT_TRUE(store.RunInTransaction([](Transaction&) { return Status::Ok(); })
                  .error()
                  .Is(ErrorCode::kUnavailable));

  // Back: the very next operations succeed, the data is intact.
  ASSERT_TRUE(cluster.Start());
  got = store.Get(key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, Count(1));
  EXPECT_TRUE(store.Put(key, Count(2)).ok());

  // A restart between two operations goes unnoticed: idle connections that
  // the server closed are replaced before use.
  ASSERT_TRUE(cluster.Stop());
  ASSERT_TRUE(cluster.Start());
  for (int i = 0; i < 3; ++i) {
    got = store.Get(key);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, Count(2));
  }
  EXPECT_TRUE(store.RunInTransaction([&](Transaction& tx) { return tx.Put(key, Count(3)); }).ok());
}

// Stops every process of the cluster (SIGSTOP) while it lives, as a hung
// host or a frozen virtual machine would: sockets stay open, nothing answers.
// Thaws by itself after `at_most`, so that a store without limits makes the
// test fail rather than hang.
class Freeze {
 public:
  Freeze(std::vector<pid_t> processes, std::chrono::seconds at_most)
      : processes_(std::move(processes)) {
    for (pid_t p : processes_) kill(p, SIGSTOP);
    watchdog_ = std::thread([this, at_most] {
      std::unique_lock lock(mutex_);
      thawed_.wait_for(lock, at_most, [this] { return processes_.empty(); });
      for (pid_t p : processes_) kill(p, SIGCONT);
      processes_.clear();
    });
  }
  ~Freeze() {
    {
      std::lock_guard lock(mutex_);
      for (pid_t p : processes_) kill(p, SIGCONT);
      processes_.clear();
    }
    thawed_.notify_all();
    watchdog_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable thawed_;
  std::vector<pid_t> processes_;
  std::thread watchdog_;
};

TEST(PostgresStorageTest, StalledServerFailsEachOperationWithinTheAnswerLimit) {
  PrivateCluster cluster;
  if (!cluster.available()) GTEST_SKIP() << "run under scripts/with-postgres";
  ASSERT_TRUE(cluster.Run("init"));
  ASSERT_TRUE(cluster.Start());
  auto opened = postgres::OpenStore(cluster.url(), 2, std::chrono::milliseconds(1000));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EntityStore& store = **opened;
  Key key{"counter", "c"};
  ASSERT_TRUE(store.Put(key, Count(1)).ok());
  ASSERT_TRUE(store.Get(key).ok());

  std::vector<pid_t> processes = cluster.Processes();
  ASSERT_GE(processes.size(), 2u);
  {
    Freeze frozen(processes, std::chrono::seconds(30));
    // Each fails as unavailable: on a pooled connection after the 1 s limit,
    // on a new one once libpq's connect limit (2 s at least) has passed.
    // Without a limit each would wait for the thaw.
    using Clock = std::chrono::steady_clock;
    auto outcome_of = [](const auto& result) {
      return result.ok() ? Status::Ok() : Status(result.error());
    };
    const std::vector<std::pair<std::string, std::function<Status()>>> operations = {
        {"get", [&] { return outcome_of(store.Get(key)); }},
        {"put", [&] { return store.Put(key, Count(2)); }},
        {"query", [&] { return outcome_of(store.Query("counter", {})); }},
        {"transaction",
         [&] { return store.RunInTransaction([&](Transaction& tx) { return tx.Put(key, Count(3)); }); }},
    };
    for (const auto& [name, operation] : operations) {
      Clock::time_point start = Clock::now();
      Status outcome = operation();
      double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      ASSERT_FALSE(outcome.ok()) << name;
      EXPECT_TRUE(outcome.error().Is(ErrorCode::kUnavailable)) << name << ": " << outcome.error().message();
      EXPECT_LT(seconds, 8.0) << name;
    }
  }

  // Thawed: served again by the same store, nothing half-written.
  Result<PropertyList> got = store.Get(key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, Count(1));
  EXPECT_TRUE(store.Put(key, Count(4)).ok());
}

}  // namespace
}  // namespace quelto::storage
