// Changes of many threads, gathered into groups that each run as one
// PostgreSQL transaction (see pg_change_group.h). A thread that arrives
// while fewer than kLanes groups run leads the next group itself: no thread
// of its own, and a change alone runs at once, as a group of one. Those
// that arrive meanwhile wait and go together in a following group. Each
// learns its outcome only after the COMMIT of its group has returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "model/result.h"
#include "server/storage/connection_pool.h"
#include "server/storage/postgres/pg_change_group.h"
#include "server/storage/postgres/pg_connection.h"
#include "server/storage/postgres/pg_version_vacuum.h"

namespace quelto::storage::postgres {

class GroupedCommit {
 public:
  using Change = ChangeGroup::Change;

  // Groups at most this many changes, and runs at most kLanes groups at a
  // time, each on a connection of `pool`.
  static constexpr std::size_t kMaxGroup = 64;
  static constexpr int kLanes = 2;

  // `claims` and `vacuum` are the store's, as PostgresTransaction wants.
  GroupedCommit(ConnectionPool<Connection>& pool, std::atomic<unsigned>& claims,
                VersionVacuum& vacuum)
      : pool_(pool), claims_(claims), vacuum_(vacuum) {}
  GroupedCommit(const GroupedCommit&) = delete;
  GroupedCommit& operator=(const GroupedCommit&) = delete;

  // Runs `change`, whose first read is `key`, in a group: its outcome once
  // the group has committed (or failed), or nothing when it must run on a
  // transaction of its own instead, which is then the caller's to start. A
  // change that failed in its group or was set aside left nothing behind.
  std::optional<Status> Run(const Key& key, const Change& change);

 private:
  struct Member;
  void RunGroup(const std::vector<Member*>& group);

  ConnectionPool<Connection>& pool_;
  std::atomic<unsigned>& claims_;
  VersionVacuum& vacuum_;
  std::mutex mutex_;
  std::deque<Member*> waiting_;
  int running_ = 0;
};

}  // namespace quelto::storage::postgres
