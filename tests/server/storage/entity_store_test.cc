// The one storage suite, run against every backend behind EntityStore.
#include "server/storage/entity_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "server/storage/store_backends.h"
#include "server/storage/store_errors.h"

namespace quelto::storage {
namespace {

using testing::Backend;

// Text values are indexed unless told otherwise, and Bytes values never are; the query test relies
// on that difference.
Property Text(std::string name, std::string value, bool indexed = true) {
  return Property{std::move(name), Property::Type::kText, std::move(value), indexed};
}
Property Bytes(std::string name, std::string value) {
  return Property{std::move(name), Property::Type::kBytes, std::move(value), false};
}

// Sorting makes comparisons independent of the order Query returns. std::string compares bytes as
// unsigned, so "A-x" comes before "a-api" and "\xff" comes last.
std::vector<std::string> Names(const std::vector<Entity>& entities) {
  std::vector<std::string> names;
  for (const Entity& e : entities) names.push_back(e.key.name);
  std::sort(names.begin(), names.end());
  return names;
}

class EntityStoreTest : public testing::StoreTest {
 protected:
  // Only the kind is prefixed with prefix_. Key names are used as given.
  Key At(std::string_view kind, std::string name) { return Key{prefix_ + std::string(kind), name}; }
  std::string Kind(std::string_view kind) { return prefix_ + std::string(kind); }
};

TEST_P(EntityStoreTest, GetOfAbsentEntityIsNoSuchEntity) {
  ASSERT_TRUE(store_->Put(At("configmap", "a-web"), {Text("Name", "web")}).ok());
  // Another name, the same name under another kind, a case variant and an empty name must all
  // miss, so lookups match kind and name exactly and are case-sensitive.
  for (const Key& key : {At("configmap", "a-api"), At("credential", "a-web"),
                         At("configmap", "A-WEB"), At("configmap", "")}) {
    Result<PropertyList> got = store_->Get(key);
    ASSERT_FALSE(got.ok()) << key.name;
    EXPECT_TRUE(got.error().Is(ErrorCode::kNoSuchEntity));
    EXPECT_EQ(got.error().message(), "datastore: no such entity");
  }
}

// An empty kind or name is an incomplete key: nothing can be stored there,
// so a lookup by an empty API key can never find a credential.
TEST_P(EntityStoreTest, KeyWithEmptyPartNamesNoEntity) {
  // The first key has an empty name under a prefixed kind. The second has an empty kind with no
  // prefix at all.
  for (const Key& key : {At("credential", ""), Key{"", "k"}}) {
    Status put = store_->Put(key, {Text("AccountId", "a")});
    ASSERT_FALSE(put.ok());
    EXPECT_TRUE(put.error().Is(ErrorCode::kInvalidEntityKey));
    EXPECT_EQ(put.message(), "datastore: invalid key");
    // Reads and deletes of an incomplete key behave as for an absent entity; only writes are
    // rejected.
    EXPECT_TRUE(store_->Get(key).error().Is(ErrorCode::kNoSuchEntity));
    EXPECT_TRUE(store_->Delete(key).ok());
    Status in_tx = store_->RunInTransaction([&](Transaction& tx) -> Status {
      EXPECT_TRUE(tx.Get(key).error().Is(ErrorCode::kNoSuchEntity));
      EXPECT_TRUE(tx.Delete(key).ok());
      // The body returns the failed Put, so the transaction's outcome carries kInvalidEntityKey.
      return tx.Put(key, {});
    });
    ASSERT_FALSE(in_tx.ok());
    EXPECT_TRUE(in_tx.error().Is(ErrorCode::kInvalidEntityKey));
  }
  // The rejected puts must have left nothing that a query could find.
  auto found = store_->Query(Kind("credential"), {{"AccountId", "a"}});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

TEST_P(EntityStoreTest, PutReplacesTheWholeEntity) {
  Key key = At("configmap", "a-web");
  ASSERT_TRUE(store_
                  ->Put(key, {Text("AccountId", "a"), Text("Name", "web"),
                              Bytes("KeyValues", "{\"A\":\"1\"}"), Text("State", "writable")})
                  .ok());
  // The second list drops KeyValues and State and adds Hash, so the Get below shows whether the
  // old properties were merged in or discarded.
  PropertyList second{Text("AccountId", "b"), Text("Name", "web"), Text("Hash", "h2")};
  ASSERT_TRUE(store_->Put(key, second).ok());

  Result<PropertyList> got = store_->Get(key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, second);
  // The index follows the replacement: the old values find nothing.
  auto old_owner = store_->Query(Kind("configmap"), {{"AccountId", "a"}});
  ASSERT_TRUE(old_owner.ok());
  EXPECT_TRUE(old_owner->empty());
  auto old_state = store_->Query(Kind("configmap"), {{"State", "writable"}});
  ASSERT_TRUE(old_state.ok());
  EXPECT_TRUE(old_state->empty());
  auto new_owner = store_->Query(Kind("configmap"), {{"AccountId", "b"}});
  ASSERT_TRUE(new_owner.ok());
  EXPECT_EQ(Names(*new_owner), std::vector<std::string>{"a-web"});
  // A value the replacement kept is still found.
  auto same_name = store_->Query(Kind("configmap"), {{"Name", "web"}, {"Hash", "h2"}});
  ASSERT_TRUE(same_name.ok());
  EXPECT_EQ(Names(*same_name), std::vector<std::string>{"a-web"});
}

TEST_P(EntityStoreTest, DeleteRemovesAndAbsentDeleteSucceeds) {
  Key key = At("credential", "k1");
  EXPECT_TRUE(store_->Delete(key).ok());
  ASSERT_TRUE(store_->Put(key, {Text("AccountId", "a")}).ok());
  ASSERT_TRUE(store_->Delete(key).ok());
  EXPECT_TRUE(store_->Get(key).error().Is(ErrorCode::kNoSuchEntity));
  auto found = store_->Query(Kind("credential"), {{"AccountId", "a"}});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
  EXPECT_TRUE(store_->Delete(key).ok());
}

TEST_P(EntityStoreTest, PropertiesRoundTripByteForByte) {
  const std::string nul("a\0b", 3);
  const std::string invalid_utf8 = "\xff\xfe\xc3(\x80";
  const std::string all_bytes = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
  }();
  // The list holds a repeated name ("Multi"), a name containing NUL with an invalid-UTF-8 value,
  // and empty text and bytes values. Equality needs order, duplicates and every byte kept.
  PropertyList properties{
      Text("AccountId", "a"),   Bytes("KeyValues", nul),
      Bytes("Blob", all_bytes), Bytes("Invalid", invalid_utf8),
      Text("Empty", ""),        Text("Unindexed", "u", false),
      Text("Multi", "1"),       Text("Multi", "2"),
      Text(nul, invalid_utf8),  Bytes("EmptyBytes", ""),
  };
  // The key names themselves carry NUL and invalid UTF-8 bytes.
  for (const std::string& name : {std::string("plain"), nul, invalid_utf8}) {
    Key key = At("blob", name);
    ASSERT_TRUE(store_->Put(key, properties).ok());
    Result<PropertyList> got = store_->Get(key);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, properties);
  }
  auto found = store_->Query(Kind("blob"), {{nul, invalid_utf8}});
  ASSERT_TRUE(found.ok());
  // All three keys share the matching property, so the query must match on a name with NUL and a
  // value with invalid UTF-8.
  EXPECT_EQ(Names(*found), (std::vector<std::string>{nul, "plain", invalid_utf8}));
  // The 6-byte name "plain\0" must be a distinct key, so key names are not cut at NUL.
  EXPECT_TRUE(
      store_->Get(At("blob", std::string("plain\0", 6))).error().Is(ErrorCode::kNoSuchEntity));
}

TEST_P(EntityStoreTest, QueryMatchesEqualityOnIndexedTextOnly) {
  auto put = [&](std::string_view kind, std::string name, PropertyList p) {
    // ASSERT inside the lambda returns only from the lambda, not from the test.
    ASSERT_TRUE(store_->Put(At(kind, std::move(name)), p).ok());
  };
  put("configmap", "a-web", {Text("AccountId", "a"), Text("State", "locked")});
  put("configmap", "a-api", {Text("AccountId", "a"), Text("State", "writable")});
  put("configmap", "ab-x", {Text("AccountId", "ab"), Text("State", "locked")});
  put("configmap", "A-x", {Text("AccountId", "A")});
  // AccountId here is unindexed and Owner is bytes, so "hidden" can only be found by the empty
  // filter list.
  put("configmap", "hidden", {Text("AccountId", "a", false), Bytes("Owner", "a")});
  put("credential", "k1", {Text("AccountId", "a")});

  struct Case {
    std::vector<Filter> filters;
    std::vector<std::string> names;
  };
  // A trailing space or a case difference finds nothing, and filter order does not matter. The
  // empty filter list returns every entity of the kind, but never the credential-kind "k1".
  const std::vector<Case> cases = {
      {{{"AccountId", "a"}}, {"a-api", "a-web"}},
      {{{"AccountId", "ab"}}, {"ab-x"}},
      {{{"AccountId", "A"}}, {"A-x"}},
      {{{"AccountId", "a "}}, {}},
      {{{"AccountId", "nobody"}}, {}},
      {{{"Owner", "a"}}, {}},  // bytes are never indexed
      {{{"AccountId", "a"}, {"State", "locked"}}, {"a-web"}},
      {{{"State", "locked"}, {"AccountId", "a"}}, {"a-web"}},
      {{{"AccountId", "a"}, {"State", "gone"}}, {}},
      {{}, {"A-x", "a-api", "a-web", "ab-x", "hidden"}},
  };
  for (const Case& c : cases) {
    auto found = store_->Query(Kind("configmap"), c.filters);
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(Names(*found), c.names) << c.filters.size() << " filters";
    for (const Entity& e : *found) {
      EXPECT_EQ(e.key.kind, Kind("configmap"));
      // Each query result must carry the same properties that Get returns for its key.
      EXPECT_EQ(e.properties, *store_->Get(e.key));
    }
  }
}

// A backend may skip index work for a write that keeps what the transaction
// read or wrote before; queries must still see exactly what is stored.
TEST_P(EntityStoreTest, WritesAfterAReadInOneTransactionKeepQueriesTrue) {
  using Step = std::function<Status(Transaction&, const Key&)>;
  auto put = [](PropertyList p) -> Step {
    // Each Step captures its own copy of the property list, so the steps outlive the temporaries
    // they were built from.
    return [p](Transaction& tx, const Key& k) { return tx.Put(k, p); };
  };
  const Step remove = [](Transaction& tx, const Key& k) { return tx.Delete(k); };
  struct Case {
    std::string label;
    std::vector<Step> steps;
    std::vector<std::string> locked, writable;  // what the two queries must find
  };
  // Each case starts with k holding State "locked", indexed, and Values "1". "changed and back"
  // ends locked after a passing write of "writable". "no longer indexed" keeps the value but drops
  // it from the index, so neither query finds it.
  const std::vector<Case> cases = {
      {"same index, other bytes",
       {put({Text("State", "locked"), Bytes("Values", "2")})},
       {"k"},
       {}},
      {"changed", {put({Text("State", "writable")})}, {}, {"k"}},
      {"changed and back",
       {put({Text("State", "writable")}), put({Text("State", "locked"), Bytes("Values", "3")})},
       {"k"},
       {}},
      {"deleted, then written", {remove, put({Text("State", "locked")})}, {"k"}, {}},
      {"deleted", {remove}, {}, {}},
      {"no longer indexed", {put({Text("State", "locked", false)})}, {}, {}},
  };
  for (const Case& c : cases) {
    // Using the label as the kind gives each case its own kind, so no case sees another's key.
    const std::string kind = Kind(c.label);
    const Key k{kind, "k"};
    ASSERT_TRUE(store_->Put(k, {Text("State", "locked"), Bytes("Values", "1")}).ok());
    Status outcome = store_->RunInTransaction([&](Transaction& tx) -> Status {
      // Reading first makes every later step a write that follows a read in the same transaction.
      if (Result<PropertyList> read = tx.Get(k); !read.ok()) return read.error();
      for (const Step& step : c.steps) {
        if (Status s = step(tx, k); !s.ok()) return s;
      }
      return Status::Ok();
    });
    ASSERT_TRUE(outcome.ok()) << c.label << ": " << outcome.message();
    EXPECT_EQ(Names(*store_->Query(kind, {{"State", "locked"}})), c.locked) << c.label;
    EXPECT_EQ(Names(*store_->Query(kind, {{"State", "writable"}})), c.writable) << c.label;
  }
}

// Key names of one kind, byte order, in steps of a limit: every name once.
TEST_P(EntityStoreTest, KeyNamesOfAKindWalkInByteOrder) {
  const std::string nul("a\0b", 3);
  const std::vector<std::string> names = {"b", "a", nul, "\xff", "A", "a-web"};
  for (const std::string& name : names) {
    ASSERT_TRUE(store_->Put(At("walk", name), {Text("AccountId", "a")}).ok());
  }
  ASSERT_TRUE(store_->Put(At("other", "aa"), {Text("AccountId", "a")}).ok());
  // Byte order: 'A' (0x41) before 'a'; "a\0b" before "a-web" because 0x00 < '-'; then "b"; then
  // "\xff".
  const std::vector<std::string> ordered = {"A", "a", nul, "a-web", "b", "\xff"};
  // With step 4 the pages are 4 and then 2. With step 6 a full page is followed by an empty one.
  // With step 1 six names take seven rounds, within the cap of ten.
  for (std::size_t step : {1u, 4u, 6u, 100u}) {
    std::vector<std::string> walked;
    std::string after;
    for (int round = 0; round < 10; ++round) {
      auto page = store_->ListKeyNames(Kind("walk"), after, step);
      ASSERT_TRUE(page.ok()) << page.error().message();
      ASSERT_LE(page->size(), step);
      walked.insert(walked.end(), page->begin(), page->end());
      if (page->size() < step) break;
      // `after` is exclusive, so the next page starts just past the last name returned; an empty
      // `after` starts at the beginning.
      after = page->back();
    }
    EXPECT_EQ(walked, ordered) << "steps of " << step;
  }
  // Nothing sorts after "\xff", and a kind with no entities gives an empty list, not an error.
  EXPECT_EQ(*store_->ListKeyNames(Kind("walk"), "\xff", 10), std::vector<std::string>{});
  EXPECT_EQ(*store_->ListKeyNames(Kind("none"), "", 10), std::vector<std::string>{});
}

TEST_P(EntityStoreTest, TransactionFailureLeavesNothingAndComesBackUnchanged) {
  Key kept = At("configmap", "kept");
  ASSERT_TRUE(store_->Put(kept, {Text("State", "writable")}).ok());
  Status outcome = store_->RunInTransaction([&](Transaction& tx) -> Status {
    // A new entity, an overwrite and a delete of an existing one must all be undone when the body
    // returns an error.
    EXPECT_TRUE(tx.Put(At("configmap", "new"), {Text("State", "x")}).ok());
    EXPECT_TRUE(tx.Put(kept, {Text("State", "locked")}).ok());
    EXPECT_TRUE(tx.Delete(kept).ok());
    return Error(ErrorCode::kInvalidEntityKey, "Configuration locked");
  });
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error().Is(ErrorCode::kInvalidEntityKey));
  // The body's own error comes back unchanged, code and message alike.
  EXPECT_EQ(outcome.message(), "Configuration locked");
  EXPECT_TRUE(store_->Get(At("configmap", "new")).error().Is(ErrorCode::kNoSuchEntity));
  EXPECT_EQ(*store_->Get(kept), (PropertyList{Text("State", "writable")}));
  auto found = store_->Query(Kind("configmap"), {{"State", "x"}});
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

TEST_P(EntityStoreTest, TransactionSeesItsOwnWritesAndCommitsThemTogether) {
  Key a = At("configmap", "a"), b = At("configmap", "b");
  Status outcome = store_->RunInTransaction([&](Transaction& tx) -> Status {
    Result<PropertyList> absent = tx.Get(a);
    if (absent.ok() || !absent.error().Is(ErrorCode::kNoSuchEntity)) return Error("expected none");
    if (Status s = tx.Put(a, {Text("State", "1")}); !s.ok()) return s;
    if (Status s = tx.Put(b, {Text("State", "1")}); !s.ok()) return s;
    Result<PropertyList> read = tx.Get(a);
    if (!read.ok() || *read != PropertyList{Text("State", "1")}) return Error("own write unseen");
    // b is written and then deleted in the same transaction, so the commit must leave no b.
    return tx.Delete(b);
  });
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_EQ(*store_->Get(a), (PropertyList{Text("State", "1")}));
  EXPECT_TRUE(store_->Get(b).error().Is(ErrorCode::kNoSuchEntity));
}

// Writers of one key take turns: every transaction commits, none is lost.
// The counter starts absent, so racing first writers are covered as well as
// racing updates.
TEST_P(EntityStoreTest, ConcurrentIncrementsInTransactionsAllCommitAndCount) {
  // 8 threads × 50 increments must leave "400" with no failed transaction.
  constexpr int kThreads = 8;
  constexpr int kIncrements = 50;
  Key counter = At("counter", "c");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        Status outcome = store_->RunInTransaction([&](Transaction& tx) -> Status {
          Result<PropertyList> current = tx.Get(counter);
          int count = 0;
          if (current.ok()) {
            // The counter's only property is Count, so at(0) is its value.
            count = std::stoi(current->at(0).value);
          } else if (!current.error().Is(ErrorCode::kNoSuchEntity)) {
            return current.error();
          }
          return tx.Put(counter, {Text("Count", std::to_string(count + 1))});
        });
        // Only the first failure is reported, which keeps a broken backend from printing hundreds
        // of messages.
        if (!outcome.ok() && failures++ == 0) ADD_FAILURE() << outcome.message();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(*store_->Get(counter),
            (PropertyList{Text("Count", std::to_string(kThreads * kIncrements))}));
}

// A write outside any transaction that comes between a transaction's read
// and its write is not lost: it either waits for the transaction to end, or
// the transaction starts over and reads it.
TEST_P(EntityStoreTest, PlainWriteDuringATransactionIsNotLost) {
  Key key = At("configmap", "a-web");
  ASSERT_TRUE(store_->Put(key, {Text("State", "first")}).ok());
  std::thread plain;
  Status outcome = store_->RunInTransaction([&](Transaction& tx) -> Status {
    Result<PropertyList> read = tx.Get(key);
    if (!read.ok()) return read.error();
    // The body may run more than once if the transaction starts over. The plain writer is started
    // only on the first run.
    if (!plain.joinable()) {
      plain = std::thread([&] { EXPECT_TRUE(store_->Put(key, {Text("State", "plain")}).ok()); });
      // The pause lets the plain Put reach the store between this transaction's read and its
      // write.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // "first+tx" would mean the plain write was lost. "plain" means it waited and overwrote the
    // commit. "plain+tx" means the transaction restarted and read it.
    return tx.Put(key, {Text("State", read->at(0).value + "+tx")});
  });
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  plain.join();
  Result<PropertyList> last = store_->Get(key);
  ASSERT_TRUE(last.ok());
  const std::string& state = last->at(0).value;
  EXPECT_TRUE(state == "plain" || state == "plain+tx") << state;
}

TEST_P(EntityStoreTest, AcknowledgedWritesSurviveReopening) {
  ASSERT_TRUE(
      store_->Put(At("configmap", "a-web"), {Text("AccountId", "a"), Bytes("KeyValues", "null")})
          .ok());
  ASSERT_TRUE(store_
                  ->RunInTransaction([&](Transaction& tx) {
                    return tx.Put(At("configmap", "a-api"), {Text("AccountId", "a")});
                  })
                  .ok());
  // The first instance is closed before Open reads the same data back, so the reads must come from
  // stored data.
  store_.reset();
  std::unique_ptr<EntityStore> reopened = Open();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(*reopened->Get(At("configmap", "a-web")),
            (PropertyList{Text("AccountId", "a"), Bytes("KeyValues", "null")}));
  auto found = reopened->Query(Kind("configmap"), {{"AccountId", "a"}});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(Names(*found), (std::vector<std::string>{"a-api", "a-web"}));
}

TEST_P(EntityStoreTest, OpeningTwiceAtOnceKeepsOneSchema) {
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Four instances open one location at the same moment; every open must succeed.
      if (OpenEntityStore(location_.url(), 1).ok()) ++opened;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(opened, 4);
}

TEST_P(EntityStoreTest, CountSeesCommittedMatchesAndTheTransactionsOwnWrites) {
  for (const char* name : {"a-1", "a-2", "b-1"}) {
    ASSERT_TRUE(
        store_->Put(At("configmap", name), {Text("AccountId", std::string(1, name[0]))}).ok());
  }
  Status aborted = store_->RunInTransaction([&](Transaction& tx) -> Status {
    // Before any write: two entities with AccountId "a", three of the kind in all, none with "c".
    EXPECT_EQ(*tx.Count(Kind("configmap"), {{"AccountId", "a"}}), 2u);
    EXPECT_EQ(*tx.Count(Kind("configmap"), {}), 3u);
    EXPECT_EQ(*tx.Count(Kind("configmap"), {{"AccountId", "c"}}), 0u);
    EXPECT_TRUE(tx.Put(At("configmap", "a-3"), {Text("AccountId", "a")}).ok());
    EXPECT_TRUE(tx.Delete(At("configmap", "a-1")).ok());
    EXPECT_TRUE(tx.Put(At("configmap", "a-4"), {Text("AccountId", "a")}).ok());
    // Adding a-3, deleting a-1 and adding a-4 gives 2 − 1 + 2 = 3, so Count includes the
    // transaction's own writes.
    EXPECT_EQ(*tx.Count(Kind("configmap"), {{"AccountId", "a"}}), 3u);
    return Error("abort");
  });
  EXPECT_EQ(aborted.message(), "abort");
  ASSERT_TRUE(store_
                  ->RunInTransaction([&](Transaction& tx) -> Status {
                    // The aborted transaction's writes are gone, so the count is back to 2.
                    EXPECT_EQ(*tx.Count(Kind("configmap"), {{"AccountId", "a"}}), 2u);
                    return {};
                  })
                  .ok());
}

TEST_P(EntityStoreTest, ANonceIsClaimedOnceUntilItExpires) {
  auto claim = [&](EntityStore& store, const std::string& nonce, std::int64_t now,
                   std::int64_t expires, bool commit = true) {
    return store.RunInTransaction([&](Transaction& tx) -> Status {
      // The clock runs far ahead of the real one and of the other tests'
      // made-up clocks, whose sweeps of expired nonces share the database
      // (and its nonces expire before the concurrent test's, which it sweeps).
      constexpr std::int64_t kEpoch = 5'000'000'000;
      Status claimed = tx.ClaimNonce(prefix_ + nonce, kEpoch + now, kEpoch + expires);
      if (!claimed.ok() || commit) return claimed;
      return Error("abort");
    });
  };
  auto other_instance = Open();
  ASSERT_NE(other_instance, nullptr);
  struct Case {
    EntityStore* store;
    const char* nonce;
    std::int64_t now;
    std::int64_t expires;
    bool commit;
    std::string outcome;
  };
  const std::string reused = "datastore: nonce already used";
  // n1 is held from 1000 to 1010, so it is refused at 1005 and at 1009 on the other instance. It
  // is free again at 1010 and then held until 1020. n2 is held until 1300, so 1200 is refused. The
  // aborted claim of n3 leaves it free.
  const Case cases[] = {
      {store_.get(), "n1", 1000, 1010, true, ""},
      {store_.get(), "n1", 1005, 1015, true, reused},
      {other_instance.get(), "n1", 1009, 1019, true, reused},
      {store_.get(), "n2", 1000, 1300, true, ""},
      {store_.get(), "n1", 1010, 1020, true, ""},  // expired at 1010
      {other_instance.get(), "n1", 1011, 1021, true, reused},
      // A claim whose transaction does not commit leaves nothing behind.
      {store_.get(), "n3", 1000, 1010, false, "abort"},
      {other_instance.get(), "n3", 1001, 1011, true, ""},
      {store_.get(), "n2", 1200, 1210, true, reused},
  };
  for (const Case& c : cases) {
    Status s = claim(*c.store, c.nonce, c.now, c.expires, c.commit);
    EXPECT_EQ(s.message(), c.outcome) << c.nonce << " at " << c.now;
    if (c.outcome == reused) {
      EXPECT_TRUE(s.error().Is(ErrorCode::kReusedNonce));
    }
  }
  // Many expired records are swept while fresh ones keep being refused.
  for (int i = 0; i < 2 * static_cast<int>(kNonceSweepInterval); ++i) {
    ASSERT_TRUE(claim(*store_, "sweep" + std::to_string(i), 1250, 1251).ok());
  }
  EXPECT_EQ(claim(*store_, "n2", 1299, 1310).message(), reused);
  EXPECT_EQ(claim(*store_, "sweep0", 1299, 1310).message(), "");
}

// Only the claim that commits leaves its change behind, whether the change
// follows a read or is written blind (a backend may send the claim and the
// writes together).
TEST_P(EntityStoreTest, ConcurrentClaimsOfOneNonceCommitOnce) {
  constexpr int kClaimers = 8;
  std::vector<std::unique_ptr<EntityStore>> instances;
  // The threads alternate between two instances, so the race crosses instances as well as threads.
  for (int i = 0; i < 2; ++i) instances.push_back(Open());
  for (bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "read, then write" : "write only");
    const std::string nonce = prefix_ + (read_first ? "raced-read" : "raced-blind");
    const Key changed = At("change", read_first ? "read" : "blind");
    std::atomic<int> claimed{0};
    std::atomic<int> refused{0};
    std::atomic<int> winner{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClaimers; ++i) {
      threads.emplace_back([&, i] {
        Status s = instances[i % 2]->RunInTransaction([&](Transaction& tx) -> Status {
          // Expiring after any clock of the tests that share the database:
          // their sweeps of expired nonces must not free this one between
          // claims (and its own sweeps reach none of theirs).
          Status c = tx.ClaimNonce(nonce, 4'000'000'000, 9'000'000'000);
          if (!c.ok()) return c;
          if (read_first) {
            Result<PropertyList> before = tx.Get(changed);
            if (!before.ok() && !before.error().Is(ErrorCode::kNoSuchEntity)) return before.error();
          }
          return tx.Put(changed, {Text("By", std::to_string(i))});
        });
        if (s.ok()) {
          claimed.fetch_add(1);
          // Exactly one thread should get here, so winner names the only transaction whose write
          // may remain.
          winner = i;
        }
        // Only kReusedNonce counts as a refusal; any other error leaves refused short of seven.
        if (!s.ok() && s.error().Is(ErrorCode::kReusedNonce)) refused.fetch_add(1);
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(claimed.load(), 1);
    EXPECT_EQ(refused.load(), kClaimers - 1);
    Result<PropertyList> stored = store_->Get(changed);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    // The stored "By" must equal the winner's index, so no losing claimer's write survived.
    EXPECT_EQ(*stored, PropertyList{Text("By", std::to_string(winner.load()))});
  }
}

// Every test runs once per backend and is named after it.
INSTANTIATE_TEST_SUITE_P(Storage, EntityStoreTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) { return testing::BackendName(info.param); });

}  // namespace
}  // namespace quelto::storage
