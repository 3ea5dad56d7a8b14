// Versions and audit events, run against every backend behind EntityStore.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "server/storage/entity_store.h"
#include "server/storage/store_backends.h"

namespace quelto::storage {
namespace {

using testing::Backend;

std::vector<std::int64_t> Numbers(const std::vector<VersionRecord>& versions) {
  std::vector<std::int64_t> numbers;
  for (const VersionRecord& v : versions) numbers.push_back(v.number);
  return numbers;
}

std::vector<std::string> Actions(const std::vector<AuditEvent>& events) {
  std::vector<std::string> actions;
  for (const AuditEvent& e : events) actions.push_back(e.action);
  return actions;
}

class HistoryStoreTest : public testing::StoreTest {
 protected:
  // Accounts of this test alone: tests share one PostgreSQL database.
  std::string Account(std::string_view name) { return prefix_ + std::string(name); }

  VersionRecord Version(std::string account, std::string name, std::string action) {
    VersionRecord v;
    v.account = std::move(account);
    v.name = std::move(name);
    v.time = 1765000000;
    v.action = std::move(action);
    v.actor = "key-1";
    v.state = "writable";
    v.hash = "h-" + v.action;
    v.key_count = 2;
    v.record = std::string("{\"A\":\"1\"}\0\xff", 12);
    return v;
  }

  Result<std::int64_t> Append(const VersionRecord& v, int keep) {
    Result<std::int64_t> number = std::int64_t{0};
    Status done = store_->RunInTransaction([&](Transaction& tx) -> Status {
      number = tx.AppendVersion(v, keep);
      return number.ok() ? Status() : Status(number.error());
    });
    if (!done.ok()) return done.error();
    return number;
  }

  std::vector<VersionRecord> List(const std::string& account, const std::string& name,
                                  Page page = {}) {
    auto listed = store_->ListVersions(account, name, page);
    EXPECT_TRUE(listed.ok()) << listed.error().message();
    return listed.ok() ? *listed : std::vector<VersionRecord>{};
  }

  // Events are stamped `time` seconds after t0_, a month ago: within the
  // default retention, so that a server starting on the shared database
  // meanwhile prunes none of them.
  const std::int64_t t0_ = static_cast<std::int64_t>(std::time(nullptr)) - 30 * 86400;

  AuditEvent Event(std::string account, std::string action, std::int64_t time) {
    AuditEvent e;
    e.account = std::move(account);
    e.time = t0_ + time;
    e.actor = "key-1";
    e.action = std::move(action);
    e.target = "web";
    e.remote = "127.0.0.1";
    e.hash_before = "h0";
    e.hash_after = "h1";
    return e;
  }
};

TEST_P(HistoryStoreTest, VersionsNumberFromOneAndKeepTheNewest) {
  const std::string a = Account("a");
  const std::vector<std::string> actions = {"create", "replace", "lock", "unlock", "delete"};
  for (std::size_t i = 0; i < actions.size(); ++i) {
    Result<std::int64_t> number = Append(Version(a, "web", actions[i]), 3);
    ASSERT_TRUE(number.ok()) << number.error().message();
    EXPECT_EQ(*number, static_cast<std::int64_t>(i + 1));
  }
  std::vector<VersionRecord> kept = List(a, "web");
  EXPECT_EQ(Numbers(kept), (std::vector<std::int64_t>{5, 4, 3}));
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].action, "delete");
  EXPECT_EQ(kept[0].hash, "h-delete");
  EXPECT_EQ(kept[0].time, 1765000000);
  EXPECT_EQ(kept[0].key_count, 2);
  EXPECT_EQ(kept[0].record, "") << "lists carry no records";

  // Paging: below a number, at most a limit.
  EXPECT_EQ(Numbers(List(a, "web", Page{5, 1})), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(Numbers(List(a, "web", Page{4, 10})), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(List(a, "web", Page{3, 10}).empty());

  Result<VersionRecord> one = store_->GetVersion(a, "web", 4);
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ(one->action, "unlock");
  EXPECT_EQ(one->record, std::string("{\"A\":\"1\"}\0\xff", 12));
  for (std::int64_t pruned : {0, 1, 2, 6}) {
    Result<VersionRecord> gone = store_->GetVersion(a, "web", pruned);
    ASSERT_FALSE(gone.ok()) << pruned;
    EXPECT_TRUE(gone.error().Is(ErrorCode::kNoSuchEntity));
  }
  // Numbering goes on after pruning.
  EXPECT_EQ(*Append(Version(a, "web", "restore"), 3), 6);
}

// A lowered retention applies to what earlier writes kept, at the latest
// by a set's next 64 writes: each write prunes a bounded range, and every
// 64th the whole of it.
TEST_P(HistoryStoreTest, ALoweredRetentionPrunesWhatWasKeptBefore) {
  const std::string a = Account("a");
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(Append(Version(a, "web", "replace"), 100).ok());
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(Append(Version(a, "web", "replace"), 2).ok());
  EXPECT_EQ(Numbers(List(a, "web", Page{1000, 1000})), (std::vector<std::int64_t>{134, 133}));
}

// Account and name are kept apart: "a-b"/"c" and "a"/"b-c" join to one
// entity key but have histories of their own.
TEST_P(HistoryStoreTest, HistoriesOfAccountsWhoseKeysCollideStayApart) {
  const std::string ab = Account("a-b"), a = Account("a");
  ASSERT_TRUE(Append(Version(ab, "c", "create"), 50).ok());
  ASSERT_TRUE(Append(Version(ab, "c", "replace"), 50).ok());
  EXPECT_EQ(*Append(Version(a, "b-c", "create"), 50), 1);
  EXPECT_EQ(Numbers(List(ab, "c")), (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(Numbers(List(a, "b-c")), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(store_->GetVersion(a, "b-c", 2).error().Is(ErrorCode::kNoSuchEntity));
  EXPECT_TRUE(List(a, "b").empty());
  EXPECT_TRUE(List(Account("a-b-c"), "").empty());
}

// The walk over every kept version: account, name and number order, records
// included, in bounded steps; a record is replaced only while it still
// holds what the caller read.
TEST_P(HistoryStoreTest, VersionsWalkInOrderAndRecordsAreReplacedOnlyIfUnchanged) {
  const std::string a = Account("a"), ab = Account("a-b"), b = Account("b");
  ASSERT_TRUE(Append(Version(b, "web", "create"), 50).ok());
  ASSERT_TRUE(Append(Version(a, "web", "create"), 50).ok());
  ASSERT_TRUE(Append(Version(ab, "c", "create"), 50).ok());
  ASSERT_TRUE(Append(Version(a, "api", "create"), 50).ok());
  ASSERT_TRUE(Append(Version(a, "web", "replace"), 50).ok());
  const std::vector<std::string> expected = {a + "/api/1", a + "/web/1", a + "/web/2", ab + "/c/1",
                                             b + "/web/1"};
  // Other tests' versions may share a PostgreSQL database: only this test's
  // accounts count, and they sort together after the bare prefix.
  auto walk = [&](std::int64_t step) {
    std::vector<std::string> seen;
    VersionCursor after{prefix_, "", 0};
    for (int round = 0; round < 20; ++round) {
      auto page = store_->ScanVersions(after, step);
      EXPECT_TRUE(page.ok()) << page.error().message();
      if (!page.ok()) break;
      for (const VersionRecord& v : *page) {
        if (!v.account.starts_with(prefix_)) return seen;
        seen.push_back(v.account + "/" + v.name + "/" + std::to_string(v.number));
        EXPECT_EQ(v.record, Version(a, "", "").record);
        EXPECT_EQ(v.hash, "h-" + v.action);
      }
      if (static_cast<std::int64_t>(page->size()) < step) break;
      after = {page->back().account, page->back().name, page->back().number};
    }
    return seen;
  };
  EXPECT_EQ(walk(1), expected);
  EXPECT_EQ(walk(2), expected);
  EXPECT_EQ(walk(1000), expected);

  VersionRecord replacement = Version(a, "web", "");
  replacement.number = 2;
  replacement.record = "sealed";
  const std::string original = Version(a, "", "").record;
  struct Case {
    std::string label;
    std::int64_t number;
    std::string expected;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"holds another record", 2, "something else", false},
      {"not kept", 9, original, false},
      {"unchanged", 2, original, true},
      {"already replaced", 2, original, false},
  };
  for (const Case& c : cases) {
    replacement.number = c.number;
    Result<bool> replaced = false;
    Status done = store_->RunInTransaction([&](Transaction& tx) -> Status {
      replaced = tx.ReplaceVersionRecord(replacement, c.expected);
      return replaced.ok() ? Status() : Status(replaced.error());
    });
    ASSERT_TRUE(done.ok()) << c.label << ": " << done.message();
    EXPECT_EQ(*replaced, c.replaced) << c.label;
  }
  Result<VersionRecord> read = store_->GetVersion(a, "web", 2);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->record, "sealed");
  EXPECT_EQ(read->action, "replace") << "nothing but the record changes";
  EXPECT_EQ(store_->GetVersion(a, "web", 1)->record, original);
}

TEST_P(HistoryStoreTest, AbortedTransactionRecordsNoVersionOrEvent) {
  const std::string a = Account("a");
  Status outcome = store_->RunInTransaction([&](Transaction& tx) -> Status {
    EXPECT_TRUE(tx.AppendVersion(Version(a, "web", "create"), 50).ok());
    EXPECT_TRUE(tx.AddAudit(Event(a, "create", 0)).ok());
    return Error("Configuration is locked");
  });
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(List(a, "web").empty());
  EXPECT_TRUE(store_->ListAudit(a, 0, {})->empty());
  EXPECT_EQ(*Append(Version(a, "web", "create"), 50), 1);
}

// Writers on two store instances (as two servers on one database) number
// one set's versions without gaps or repeats, each first reading the set as
// every change of a set does.
TEST_P(HistoryStoreTest, ConcurrentWritersOnTwoInstancesNumberWithoutGaps) {
  constexpr int kThreads = 6;
  constexpr int kAppends = 15;
  std::unique_ptr<EntityStore> second = Open();
  ASSERT_NE(second, nullptr);
  const std::string a = Account("a");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    EntityStore& store = t % 2 == 0 ? *store_ : *second;
    threads.emplace_back([&, t, &store = store] {
      for (int i = 0; i < kAppends; ++i) {
        // Half of them record without waiting for the number, which a
        // backend may send with the commit.
        Status done = store.RunInTransaction([&](Transaction& tx) -> Status {
          Result<PropertyList> set = tx.Get(Key{"configmap", a + "-web"});
          if (!set.ok() && !set.error().Is(ErrorCode::kNoSuchEntity)) return set.error();
          VersionRecord version = Version(a, "web", "replace" + std::to_string(t));
          if (i % 2 == 1) return tx.RecordVersion(version, 1000);
          auto n = tx.AppendVersion(version, 1000);
          return n.ok() ? Status() : Status(n.error());
        });
        if (!done.ok() && failures++ == 0) ADD_FAILURE() << done.message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::vector<std::int64_t> numbers = Numbers(List(a, "web", Page{INT64_MAX, 1000}));
  std::vector<std::int64_t> expected;
  for (std::int64_t n = kThreads * kAppends; n >= 1; --n) expected.push_back(n);
  EXPECT_EQ(numbers, expected);
}

// A writer that appends without reading the set first takes no turn, so it
// may pick the number of a version another instance has not yet committed:
// the store must refuse it (or number it anew), never record one number
// twice.
TEST_P(HistoryStoreTest, AWriterThatSkipsTheSetsTurnIsNeverGivenANumberTwice) {
  std::unique_ptr<EntityStore> second = Open();
  ASSERT_NE(second, nullptr);
  const std::string a = Account("a");
  std::atomic<bool> appended{false};
  Result<std::int64_t> first = std::int64_t{0};
  std::thread holder([&] {
    Status done = store_->RunInTransaction([&](Transaction& tx) -> Status {
      first = tx.AppendVersion(Version(a, "web", "create"), 50);
      appended = true;
      // Long enough for the other writer to meet the uncommitted version.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return first.ok() ? Status() : Status(first.error());
    });
    EXPECT_TRUE(done.ok()) << done.message();
  });
  for (int i = 0; i < 500 && !appended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Result<std::int64_t> late = std::int64_t{0};
  Status done = second->RunInTransaction([&](Transaction& tx) -> Status {
    late = tx.AppendVersion(Version(a, "web", "replace"), 50);
    return late.ok() ? Status() : Status(late.error());
  });
  holder.join();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1);
  std::vector<std::int64_t> numbers = Numbers(List(a, "web"));
  if (done.ok()) {
    EXPECT_EQ(*late, 2);
    EXPECT_EQ(numbers, (std::vector<std::int64_t>{2, 1}));
  } else {
    EXPECT_EQ(numbers, std::vector<std::int64_t>{1});
  }
}
TEST_P(HistoryStoreTest, AuditEventsPageNewestFirstAndPrune) {
  const std::string a = Account("a"), b = Account("b");
  ASSERT_TRUE(store_->AddAudit(Event(a, "create", 1000)).ok());
  ASSERT_TRUE(store_->AddAudit(Event(b, "create", 1001)).ok());
  ASSERT_TRUE(store_
                  ->RunInTransaction(
                      [&](Transaction& tx) { return tx.AddAudit(Event(a, "replace", 3000)); })
                  .ok());
  ASSERT_TRUE(store_->AddAudit(Event(a, "delete", 4000)).ok());

  auto all = store_->ListAudit(a, 0, {});
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(Actions(*all), (std::vector<std::string>{"delete", "replace", "create"}));
  ASSERT_EQ(all->size(), 3u);
  EXPECT_GT((*all)[0].id, (*all)[1].id);
  const AuditEvent& e = (*all)[1];
  EXPECT_EQ(e.account, a);
  EXPECT_EQ(e.time, t0_ + 3000);
  EXPECT_EQ(e.actor, "key-1");
  EXPECT_EQ(e.target, "web");
  EXPECT_EQ(e.remote, "127.0.0.1");
  EXPECT_EQ(e.hash_before, "h0");
  EXPECT_EQ(e.hash_after, "h1");
  EXPECT_EQ(e.count, 1);

  EXPECT_EQ(Actions(*store_->ListAudit(a, 0, Page{(*all)[0].id, 1})),
            (std::vector<std::string>{"replace"}));
  EXPECT_EQ(Actions(*store_->ListAudit(a, t0_ + 3000, {})),
            (std::vector<std::string>{"delete", "replace"}));

  ASSERT_TRUE(store_->PruneAudit(t0_ + 3000).ok());
  EXPECT_EQ(Actions(*store_->ListAudit(a, 0, {})), (std::vector<std::string>{"delete", "replace"}));
  EXPECT_TRUE(store_->ListAudit(b, 0, {})->empty());
}

// Repeats under one merge key count on one event, also from many writers at
// once; other events stand alone.
TEST_P(HistoryStoreTest, MergedAuditEventsCount) {
  const std::string a = Account("a");
  constexpr int kThreads = 4, kRepeats = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRepeats; ++i) {
        AuditEvent e = Event(a, "signature_failed", 0);
        e.merge_key = a + "/key-1/minute-1";
        EXPECT_TRUE(store_->AddAudit(e).ok());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  AuditEvent next = Event(a, "signature_failed", 60);
  next.merge_key = a + "/key-1/minute-2";
  ASSERT_TRUE(store_->AddAudit(next).ok());
  ASSERT_TRUE(store_->AddAudit(Event(a, "create", 61)).ok());
  ASSERT_TRUE(store_->AddAudit(Event(a, "create", 61)).ok());
  auto events = store_->ListAudit(a, 0, {});
  ASSERT_TRUE(events.ok());
  std::vector<std::int64_t> counts;
  for (const AuditEvent& e : *events) counts.push_back(e.count);
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 1, 1, kThreads * kRepeats}));
}

INSTANTIATE_TEST_SUITE_P(Storage, HistoryStoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) { return testing::BackendName(info.param); });

}  // namespace
}  // namespace quelto::storage
