#include "server/storage/sqlite/group_commit.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "server/storage/store_errors.h"

namespace quelto::storage::sqlite {
namespace {

// Bounds the work one COMMIT waits for, so the first member of a long queue
// is not held back by the last.
constexpr std::size_t kMaxGroup = 256;

// How many groups after one that went round again run with savepoints.
constexpr int kGuardedGroups = 16;

}  // namespace

struct GroupCommit::Member {
  Member(const Body& b, const Error& busy) : body(b), busy_error(busy) {}
  const Body& body;
  const Error& busy_error;
  Status outcome;
  bool done = false;
  // Its own, so that a commit wakes its members and not every waiter.
  std::condition_variable finished;
  // The member of the same group to wake once this one is awake: each wakes
  // the next, so that the writer, whom every other change waits for, wakes
  // only the first.
  Member* next = nullptr;
};

GroupCommit::GroupCommit(ConnectionPool<Connection>& pool)
    : pool_(pool), writer_([this] { Write(); }) {}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  arrived_.notify_one();
  writer_.join();
}

Status GroupCommit::Run(const Body& body, const Error& busy_error) {
  // The writer waiting for its own group would wait for ever.
  if (std::this_thread::get_id() == writer_.get_id()) {
    return StoreError("a transaction was begun inside another");
  }
  Member member(body, busy_error);
  std::unique_lock lock(mutex_);
  if (stopping_) return Error(ErrorCode::kUnavailable, "datastore: the store is closing");
  waiting_.push_back(&member);
  arrived_.notify_one();
  member.finished.wait(lock, [&member] { return member.done; });
  // The next member is done only from here, under the lock, so it cannot
  // have returned (and gone) before it is woken.
  if (member.next != nullptr) {
    member.next->done = true;
    member.next->finished.notify_one();
  }
  return member.outcome;
}

void GroupCommit::Write() {
  std::unique_lock lock(mutex_);
  while (true) {
    arrived_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    if (waiting_.empty()) return;
    const std::size_t size = std::min(waiting_.size(), kMaxGroup);
    std::vector<Member*> group(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(size));
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(size));
    lock.unlock();
    CommitGroup(group);
    lock.lock();
    // Woken under the lock: a member returns, and its waiting ends, only
    // once the lock is free again.
    for (std::size_t i = 0; i + 1 < group.size(); ++i) group[i]->next = group[i + 1];
    group.front()->done = true;
    group.front()->finished.notify_one();
  }
}

void GroupCommit::CommitGroup(const std::vector<Member*>& group) {
  auto fail_all = [](const std::vector<Member*>& members, const Error& error) {
    for (Member* member : members) member->outcome = error;
  };
  std::vector<Member*> pending = group;
  Result<ConnectionPool<Connection>::Lease> lease =
      pool_.Acquire(Error(ErrorCode::kUnavailable, "datastore: no database connection free"));
  if (!lease.ok()) return fail_all(pending, lease.error());
  Connection& c = **lease;
  bool guarded = guarded_groups_ > 0;
  if (guarded) --guarded_groups_;
  // The failure that made the last attempt go again; none while only
  // another process's lock did.
  std::optional<Error> last;
  for (int attempt = 0; attempt < kTransactionAttempts && !pending.empty(); ++attempt) {
    int rc = c.ExecPrepared("BEGIN IMMEDIATE");
    if (IsBusy(rc)) {
      last.reset();
      continue;
    }
    if (rc != SQLITE_OK) return fail_all(pending, c.Failure(rc));
    std::vector<Member*> written;
    bool ended = false;
    bool undone = false;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      Member* member = pending[i];
      // A statement that fails takes back its own changes, so a member whose
      // count did not move wrote nothing.
      const sqlite3_int64 changes = sqlite3_total_changes64(c.handle());
      rc = guarded ? c.ExecPrepared("SAVEPOINT member") : SQLITE_OK;
      Status outcome = rc == SQLITE_OK ? member->body(c) : Status(c.Failure(rc));
      if (outcome.ok()) {
        rc = guarded ? c.ExecPrepared("RELEASE member") : SQLITE_OK;
        if (rc == SQLITE_OK) {
          written.push_back(member);
          continue;
        }
        outcome = c.Failure(rc);
      }
      member->outcome = outcome;
      // An I/O error or a full disk ends the whole transaction: the members
      // before this one lost their writes with it and go again.
      if (sqlite3_get_autocommit(c.handle())) {
        ended = true;
        last = outcome.error();
        written.insert(written.end(), pending.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                       pending.end());
        break;
      }
      if (guarded) {
        c.ExecPrepared("ROLLBACK TO member");
        c.ExecPrepared("RELEASE member");
      } else if (sqlite3_total_changes64(c.handle()) != changes) {
        c.EnsureNoTransaction();
        undone = true;
        break;
      }
    }
    if (undone) {
      // Every member goes again, this one too, for the outcome it then
      // has. Once only, so it is not another attempt.
      guarded = true;
      guarded_groups_ = kGuardedGroups;
      --attempt;
      continue;
    }
    pending = std::move(written);
    if (ended) continue;
    rc = c.ExecPrepared("COMMIT");
    if (rc == SQLITE_OK) {
      for (Member* member : pending) member->outcome = Status::Ok();
      return;
    }
    // Taken before the rollback, which replaces the connection's message
    // and the system's cause with its own.
    Error failed = c.Failure(rc);
    c.EnsureNoTransaction();
    if (!IsBusy(rc)) return fail_all(pending, failed);
    last.reset();
  }
  for (Member* member : pending) member->outcome = last ? *last : member->busy_error;
}

}  // namespace quelto::storage::sqlite
