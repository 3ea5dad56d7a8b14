#include "server/storage/sqlite/wal_checkpointer.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace quelto::storage::sqlite {

WalCheckpointer::WalCheckpointer(Opener open)
    : open_(std::move(open)), worker_([this] { Checkpoint(); }) {}

WalCheckpointer::~WalCheckpointer() {
  worker_.Stop();
  if (database_ >= 0) close(database_);
}

void WalCheckpointer::Watch(Connection& writer) {
  sqlite3_wal_hook(writer.handle(), &WalCheckpointer::OnCommit, this);
}

int WalCheckpointer::OnCommit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* checkpointer = static_cast<WalCheckpointer*>(self);
  if (checkpointer->tail_left_.exchange(false) || frames >= kInlineFrames) {
    // As SQLite's own hook does; a failure here fails no commit.
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (frames >= kWakeFrames) {
    checkpointer->worker_.Wake();
  }
  return SQLITE_OK;
}

void WalCheckpointer::Checkpoint() {
  if (!connection_) {
    Result<std::unique_ptr<Connection>> opened = open_();
    // Without a connection the writer's own checkpoints keep the log
    // bounded; the next wake tries again.
    if (!opened.ok()) return;
    connection_ = std::move(*opened);
  }
  int rc = sqlite3_wal_checkpoint_v2(connection_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                     nullptr, nullptr);
  // SQLite syncs the database file only after a checkpoint that reached
  // the log's end, which this one, with the writer going on, never does:
  // the writer's short checkpoint would then wait for every page copied
  // here. Any descriptor of the file syncs them all.
  if (rc == SQLITE_OK && database_ < 0) {
    if (const char* path = sqlite3_db_filename(connection_->handle(), "main");
        path != nullptr && *path != '\0') {
      database_ = open(path, O_RDONLY | O_CLOEXEC);
    }
  }
  if (rc == SQLITE_OK && (database_ < 0 || fdatasync(database_) == 0)) tail_left_ = true;
}

}  // namespace quelto::storage::sqlite
