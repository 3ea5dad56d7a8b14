// Write transactions of many threads on one connection: those that arrive
// while a commit is under way wait for the next one and share it, so a burst
// of writes pays one BEGIN and one durable COMMIT. A member that fails is
// rolled back alone and the others commit. Members first run bare, since a
// savepoint copies every page a member touches: one that fails having
// written nothing needs no undoing, and one that fails after writing sends
// the whole group round again with a savepoint around each member. A
// member's caller gets its outcome only after the COMMIT that holds it has
// returned (with synchronous=FULL, once it is on disk).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "model/result.h"
#include "server/storage/connection_pool.h"
#include "server/storage/sqlite/sqlite_connection.h"

namespace quelto::storage::sqlite {

class GroupCommit {
 public:
  // A member's writes; it fails by returning an error, which undoes them.
  // It may run more than once, each time on the state before it.
  using Body = std::function<Status(Connection&)>;

  // Takes its connection from `pool` for each group (a pool of its own for
  // a file database; the only connection of an in-memory one).
  explicit GroupCommit(ConnectionPool<Connection>& pool);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;
  // Commits what was handed in before it, then stops.
  ~GroupCommit();

  // Runs `body` in the next group and returns its outcome once that group
  // has committed: the body's own failure, the commit's failure, or
  // `busy_error` while another process holds the database for longer than
  // the busy timeout, three times over. `body` must not call the store
  // itself.
  Status Run(const Body& body, const Error& busy_error);

 private:
  struct Member;
  void Write();
  void CommitGroup(const std::vector<Member*>& group);

  ConnectionPool<Connection>& pool_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Member*> waiting_;
  bool stopping_ = false;
  // Groups still to run with savepoints after one went round again, so that
  // a run of failing writes does not make every group run twice. The
  // writer's alone.
  int guarded_groups_ = 0;
  std::thread writer_;
};

}  // namespace quelto::storage::sqlite
