// Moves the write-ahead log into the database file mostly on a thread of
// its own. SQLite would do it all inside the commit that fills the log past
// its mark, and the writer, with every member of the next group waiting on
// it, would first copy a thousand pages. Here that commit only wakes this
// thread, which checkpoints on a connection of its own while the writer
// goes on (a passive checkpoint takes no lock a writer or reader needs).
// The pages written meanwhile are left for the writer's next commit to
// copy: only a checkpoint that catches up with the writer lets the log
// start again from its beginning, so without it the file would grow until
// the writer had to checkpoint everything itself after all.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "model/result.h"
#include "server/storage/on_demand_worker.h"
#include "server/storage/sqlite/sqlite_connection.h"

namespace quelto::storage::sqlite {

class WalCheckpointer {
 public:
  using Opener = std::function<Result<std::unique_ptr<Connection>>()>;

  // Log sizes, in pages: past the first the thread checkpoints; past the
  // second the committing writer does, whatever the thread is doing. A pass
  // copies a page once however often it was written since the last one, and
  // a commit over many sets writes some 80 pages, mostly the same few dozen
  // each time: SQLite's mark of 1000 would copy them every dozen commits.
  static constexpr int kWakeFrames = 4000;
  static constexpr int kInlineFrames = 16000;

  // `open` gives the thread its connection, opened when first needed.
  explicit WalCheckpointer(Opener open);
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  // Stops the thread; a checkpoint under way finishes first.
  ~WalCheckpointer();

  // Has the commits of `writer` watched instead of SQLite's automatic
  // checkpoints. The connection must not outlive this object while it
  // still commits.
  void Watch(Connection& writer);

 private:
  static int OnCommit(void* self, sqlite3* db, const char* schema, int frames);
  void Checkpoint();

  Opener open_;
  // The thread's alone.
  std::unique_ptr<Connection> connection_;
  int database_ = -1;
  // A pass of the thread ended: the writer copies what came after it.
  std::atomic<bool> tail_left_{false};
  OnDemandWorker worker_;
};

}  // namespace quelto::storage::sqlite
