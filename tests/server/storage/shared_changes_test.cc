// Changes that a backend may run together in one database transaction
// (EntityStore::RunChange), on every backend: each must still see the ones
// before it, fail alone, and be numbered and counted as if it ran by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/storage/entity_store.h"
#include "server/storage/store_backends.h"
#include "server/storage/store_errors.h"

namespace quelto::storage {
namespace {

using testing::Backend;

Property TextProperty(std::string name, std::string value, bool indexed = true) {
  return Property{std::move(name), Property::Type::kText, std::move(value), indexed};
}

class SharedChangesTest : public testing::StoreTest {
 protected:
  SharedChangesTest() : StoreTest(8) {}

  // The set `name` of this test's account, as the config set handlers key it.
  Key Set(const std::string& name) { return Key{"configmap", account_ + "-" + name}; }

  VersionRecord Version(const std::string& name, std::string action) {
    VersionRecord v;
    v.account = account_;
    v.name = name;
    v.time = 1765000000;
    v.action = std::move(action);
    v.actor = "key-1";
    v.state = "writable";
    v.hash = "h";
    v.record = "r";
    return v;
  }

  AuditEvent Event(const std::string& name, std::string action) {
    AuditEvent e;
    e.account = account_;
    // Now: a server starting on the shared database meanwhile prunes
    // events older than its retention.
    e.time = static_cast<std::int64_t>(std::time(nullptr));
    e.actor = "key-1";
    e.action = std::move(action);
    e.target = name;
    return e;
  }

  // One counted change of set `name`: reads its counter, writes it one up,
  // and records a version and an audit event of the new count.
  std::function<Status(Transaction&)> Increment(const std::string& name, int keep = 1000) {
    return [this, name, keep](Transaction& tx) -> Status {
      Result<PropertyList> current = tx.Get(Set(name));
      int count = 0;
      if (current.ok()) {
        count = std::stoi(current->at(1).value);
      } else if (!current.error().Is(ErrorCode::kNoSuchEntity)) {
        return current.error();
      }
      const std::string next = std::to_string(count + 1);
      Status put = tx.Put(Set(name), {TextProperty("AccountId", account_), TextProperty("Count", next, false)});
      if (!put.ok()) return put;
      Status recorded = tx.RecordVersion(Version(name, "count " + next), keep);
      if (!recorded.ok()) return recorded;
      return tx.AddAudit(Event(name, "count " + next));
    };
  }

  int CountOf(const std::string& name) {
    Result<PropertyList> stored = store_->Get(Set(name));
    return stored.ok() ? std::stoi(stored->at(1).value) : 0;
  }

  // The actions of the set's versions, oldest first, and whether their
  // numbers run from `first` without a gap.
  std::vector<std::string> VersionActions(const std::string& name, std::int64_t first = 1) {
    auto listed = store_->ListVersions(account_, name, Page{INT64_MAX, 1000});
    EXPECT_TRUE(listed.ok());
    std::vector<std::string> actions;
    if (!listed.ok()) return actions;
    std::reverse(listed->begin(), listed->end());
    for (std::size_t i = 0; i < listed->size(); ++i) {
      EXPECT_EQ(listed->at(i).number, first + static_cast<std::int64_t>(i)) << name;
      actions.push_back(listed->at(i).action);
    }
    return actions;
  }

  std::string account_ = prefix_ + "acct";
};

std::string Incompressible(std::size_t size) {
  std::string text;
  std::uint32_t x = 2463534242u;
  while (text.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    text += static_cast<char>('a' + x % 26);
  }
  return text;
}

std::vector<std::string> Counted(int from, int to) {
  std::vector<std::string> actions;
  for (int n = from; n <= to; ++n) actions.push_back("count " + std::to_string(n));
  return actions;
}

// Many changes of one set at once, from two instances on one database:
// none is lost, each saw the one before it (the counter and the version
// numbers run without a gap or a repeat), and every audit event is there.
TEST_P(SharedChangesTest, ChangesOfOneSetAtOnceEachSeeTheOneBefore) {
  constexpr int kThreads = 12;
  constexpr int kChanges = 25;
  std::unique_ptr<EntityStore> second = Open();
  ASSERT_NE(second, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    EntityStore& store = t % 3 == 0 ? *second : *store_;
    threads.emplace_back([&, &store = store] {
      for (int i = 0; i < kChanges; ++i) {
        Status done = store.RunChange(Set("hot"), Increment("hot"));
        if (!done.ok() && failures++ == 0) ADD_FAILURE() << done.message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(CountOf("hot"), kThreads * kChanges);
  EXPECT_EQ(VersionActions("hot"), Counted(1, kThreads * kChanges));
  auto trail = store_->ListAudit(account_, 0, Page{INT64_MAX, 1000});
  ASSERT_TRUE(trail.ok());
  std::vector<std::string> actions;
  for (const AuditEvent& e : *trail) actions.push_back(e.action);
  std::reverse(actions.begin(), actions.end());
  EXPECT_EQ(actions, Counted(1, kThreads * kChanges)) << "ids follow the changes' order";
}

// Changes of many sets at once, among them ones that fail, ones that need
// what a shared transaction may not give (a count, another key's turn, a
// version number, a merged audit event, a version read) and one whose write
// the database may refuse: each succeeds or fails as it would alone, and
// what failed left nothing behind.
TEST_P(SharedChangesTest, EveryKindOfChangeAtOnceSucceedsOrFailsAlone) {
  enum class Kind { kIncrement, kFails, kCounts, kTakesATurn, kNumbers, kMerges, kReadsAVersion,
                    kRefusable, kDeletes };
  const std::vector<Kind> kinds = {Kind::kIncrement,     Kind::kFails,   Kind::kCounts,
                                   Kind::kTakesATurn,    Kind::kNumbers, Kind::kMerges,
                                   Kind::kReadsAVersion, Kind::kRefusable, Kind::kDeletes};
  constexpr int kRounds = 6;
  // Every set starts at 1, with version 1.
  const int sets = static_cast<int>(kinds.size()) * 2;
  for (int s = 0; s < sets; ++s) {
    ASSERT_TRUE(store_->RunChange(Set("s" + std::to_string(s)), Increment("s" + std::to_string(s)))
                    .ok());
  }
  std::vector<std::vector<Status>> outcomes(sets, std::vector<Status>(kRounds));
  std::vector<std::thread> threads;
  for (int s = 0; s < sets; ++s) {
    threads.emplace_back([&, s] {
      const std::string name = "s" + std::to_string(s);
      const Kind kind = kinds[s % kinds.size()];
      for (int round = 0; round < kRounds; ++round) {
        auto increment = Increment(name);
        std::function<Status(Transaction&)> change = [&](Transaction& tx) -> Status {
          switch (kind) {
            case Kind::kIncrement:
              return increment(tx);
            case Kind::kFails: {
              Status done = increment(tx);
              return done.ok() ? Status(Error("refused by its function")) : done;
            }
            case Kind::kCounts: {
              Result<std::size_t> held = tx.Count("configmap", {{"AccountId", account_}});
              if (!held.ok()) return held.error();
              // Every set but those deleted by then.
              if (*held > static_cast<std::size_t>(sets) ||
                  *held < static_cast<std::size_t>(sets) - 2) {
                return Error("counted " + std::to_string(*held));
              }
              return increment(tx);
            }
            case Kind::kTakesATurn: {
              Result<PropertyList> turn = tx.Get(Key{"turn:configmap", account_});
              if (!turn.ok() && !turn.error().Is(ErrorCode::kNoSuchEntity)) return turn.error();
              return increment(tx);
            }
            case Kind::kNumbers: {
              Result<PropertyList> current = tx.Get(Set(name));
              if (!current.ok()) return current.error();
              Result<std::int64_t> number = tx.AppendVersion(Version(name, "numbered"), 1000);
              if (!number.ok()) return number.error();
              return *number == round + 2 ? Status() : Status(Error("numbered wrong"));
            }
            case Kind::kMerges: {
              Status done = increment(tx);
              if (!done.ok()) return done;
              AuditEvent merged = Event(name, "signature_failed");
              merged.merge_key = account_ + name;
              return tx.AddAudit(merged);
            }
            case Kind::kReadsAVersion: {
              Result<VersionRecord> first = tx.GetVersion(account_, name, 1);
              if (!first.ok()) return first.error();
              if (first->action != "count 1") return Error("read the wrong version");
              return increment(tx);
            }
            case Kind::kRefusable: {
              // Past what PostgreSQL's index takes in one row, even
              // compressed; SQLite takes it.
              Status done = increment(tx);
              if (!done.ok()) return done;
              return tx.Put(Key{"configmap", account_ + "-" + name + "-wide"},
                            {TextProperty("Wide", Incompressible(9000))});
            }
            case Kind::kDeletes:
              if (round == kRounds - 1) return tx.Delete(Set(name));
              return increment(tx);
          }
          return Error("no such kind");
        };
        outcomes[s][round] = store_->RunChange(Set(name), change);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (int s = 0; s < sets; ++s) {
    const std::string name = "s" + std::to_string(s);
    const Kind kind = kinds[s % kinds.size()];
    SCOPED_TRACE(name);
    for (int round = 0; round < kRounds; ++round) {
      const Status& outcome = outcomes[s][round];
      if (kind == Kind::kFails) {
        EXPECT_EQ(outcome.message(), "refused by its function");
      } else if (kind == Kind::kRefusable) {
        // Either way the set's own change stands or falls with the wide one.
        continue;
      } else {
        EXPECT_TRUE(outcome.ok()) << outcome.message();
      }
    }
    switch (kind) {
      case Kind::kFails:
        EXPECT_EQ(CountOf(name), 1);
        EXPECT_EQ(VersionActions(name), Counted(1, 1));
        break;
      case Kind::kNumbers:
        EXPECT_EQ(CountOf(name), 1);
        EXPECT_EQ(VersionActions(name).size(), static_cast<std::size_t>(1 + kRounds));
        break;
      case Kind::kRefusable: {
        const bool stored = store_->Get(Key{"configmap", account_ + "-" + name + "-wide"}).ok();
        EXPECT_EQ(outcomes[s][0].ok(), stored) << outcomes[s][0].message();
        EXPECT_EQ(CountOf(name), stored ? 1 + kRounds : 1);
        break;
      }
      case Kind::kDeletes:
        EXPECT_TRUE(store_->Get(Set(name)).error().Is(ErrorCode::kNoSuchEntity));
        EXPECT_EQ(VersionActions(name), Counted(1, kRounds));
        break;
      default:
        EXPECT_EQ(CountOf(name), 1 + kRounds);
        EXPECT_EQ(VersionActions(name), Counted(1, 1 + kRounds));
    }
  }
  // The merged events of each merging set are one event, counted.
  auto trail = store_->ListAudit(account_, 0, Page{INT64_MAX, 1000});
  ASSERT_TRUE(trail.ok());
  std::set<std::string> merged_targets;
  for (const AuditEvent& e : *trail) {
    if (e.action != "signature_failed") continue;
    EXPECT_EQ(e.count, kRounds) << e.target;
    EXPECT_TRUE(merged_targets.insert(e.target).second) << e.target;
  }
  EXPECT_EQ(merged_targets.size(), 2u);
}

// Versions kept per set stay the newest `keep`, however many of a set's
// changes went together.
TEST_P(SharedChangesTest, ChangesTogetherPruneToTheNewestKept) {
  constexpr int kThreads = 8;
  constexpr int kChanges = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) {
        if (!store_->RunChange(Set("kept"), Increment("kept", 5)).ok()) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const int total = kThreads * kChanges;
  EXPECT_EQ(VersionActions("kept", total - 4), Counted(total - 4, total));
}

INSTANTIATE_TEST_SUITE_P(Storage, SharedChangesTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) { return testing::BackendName(info.param); });

}  // namespace
}  // namespace quelto::storage
