#include "server/storage/postgres/pg_grouped_commit.h"

#include <algorithm>

#include "server/storage/postgres/pg_transaction.h"
#include "server/storage/store_errors.h"

namespace quelto::storage::postgres {

struct GroupedCommit::Member {
  Member(const Key& k, const Change& c) : key(k), change(c) {}
  const Key& key;
  const Change& change;
  Status outcome;
  bool alone = false;  // to run on a transaction of its own
  bool done = false;
  // Its own, so that a group's end wakes its members and not every waiter.
  std::condition_variable finished;
};

std::optional<Status> GroupedCommit::Run(const Key& key, const Change& change) {
  Member self(key, change);
  std::unique_lock lock(mutex_);
  waiting_.push_back(&self);
  while (!self.done) {
    if (running_ >= kLanes || waiting_.empty()) {
      self.finished.wait(lock);
      continue;
    }
    ++running_;
    const std::size_t size = std::min(waiting_.size(), kMaxGroup);
    std::vector<Member*> group(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(size));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(size));
    lock.unlock();
    RunGroup(group);
    lock.lock();
    --running_;
    // Woken under the lock: a member returns, and its waiting ends, only
    // once the lock is free again.
    for (Member* member : group) {
      member->done = true;
      if (member != &self) member->finished.notify_one();
    }
    // The lane is free: the next waiter leads the next group.
    if (!waiting_.empty()) waiting_.front()->finished.notify_one();
  }
  if (self.alone) return std::nullopt;
  return self.outcome;
}

void GroupedCommit::RunGroup(const std::vector<Member*>& group) {
  auto all = [&](const auto& decide) {
    for (Member* member : group) decide(*member);
  };
  std::vector<Key> keys;
  for (Member* member : group) keys.push_back(member->key);
  for (int attempt = 0; attempt < kTransactionAttempts; ++attempt) {
    if (attempt > 0) PauseBeforeAttempt(attempt);
    Result<ConnectionPool<Connection>::Lease> lease =
        pool_.Acquire(Error(ErrorCode::kUnavailable, "datastore: no database connection free"));
    if (!lease.ok()) return all([&](Member& m) { m.outcome = lease.error(); });
    PostgresTransaction tx(**lease, claims_, vacuum_);
    ChangeGroup changes(tx);
    std::vector<ChangeGroup::Fate> fates(group.size(), ChangeGroup::Fate::kSetAside);
    std::vector<Status> outcomes(group.size());
    if (changes.Open(keys).ok()) {
      for (std::size_t i = 0; i < group.size(); ++i) {
        fates[i] = changes.Run(group[i]->change, outcomes[i]);
        if (fates[i] == ChangeGroup::Fate::kBroken) break;
      }
    }
    Status committed = changes.Commit();
    if (committed.ok()) {
      for (std::size_t i = 0; i < group.size(); ++i) {
        group[i]->outcome = outcomes[i];
        group[i]->alone = fates[i] == ChangeGroup::Fate::kSetAside;
      }
      return;
    }
    const Error& failure = committed.error();
    // A conflict with another transaction: the whole group again, from
    // fresh reads.
    if (IsConflict(failure)) continue;
    // The database is gone (or the commit's answer is lost, so whether it
    // took effect is not known): every change reports it, as each would have
    // on a transaction of its own.
    if (failure.Is(ErrorCode::kUnavailable)) return all([&](Member& m) { m.outcome = failure; });
    // Any other failure rolled everything back; alone, only the change that
    // causes it fails.
    return all([](Member& m) { m.alone = true; });
  }
  all([](Member& m) { m.outcome = ConcurrentTransactionError(); });
}

}  // namespace quelto::storage::postgres
