#include "server/storage/sqlite/sqlite_connection.h"

#include "server/storage/store_errors.h"

namespace quelto::storage::sqlite {

Statement::~Statement() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::BindBlob(int index, std::string_view bytes) {
  // A null pointer would bind SQL NULL; an empty value must stay a value.
  // Not copied: the bytes outlive the statement's use (see the header).
  const char* data = bytes.empty() ? "" : bytes.data();
  return sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC);
}

std::string_view Statement::ColumnBlob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

bool IsBusy(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path,
                                                     std::chrono::milliseconds busy_timeout) {
  // SQLite's memory statistics take a process-wide lock on every allocation
  // of every connection, and nothing here reads them. Only possible before
  // SQLite's first use in the process; later it is simply refused.
  [[maybe_unused]] static const int no_memory_statistics =
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return StoreError("cannot open SQLite database " + path + ": " + detail);
  }
  std::unique_ptr<Connection> connection(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  // WAL lets readers run beside the writer; FULL syncs the log on every
  // commit, so an acknowledged write survives a power loss. secure_delete
  // zeroes what a write replaces, so values stored before they were sealed
  // leave no copy in the file's free space once sealed. In memory, the
  // journal of a group commit's savepoints (the pages each member changed
  // first) is kept without a temporary file and a write call per page.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                             "PRAGMA secure_delete=ON", "PRAGMA temp_store=MEMORY"}) {
    rc = connection->Exec(pragma);
    if (rc != SQLITE_OK) {
      return StoreError("cannot set up SQLite database " + path + ": " + sqlite3_errmsg(db));
    }
  }
  return connection;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

sqlite3_stmt* Connection::Prepared(std::string_view sql, int& rc) {
  rc = SQLITE_OK;
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                          &stmt, nullptr);
  if (rc != SQLITE_OK) return nullptr;
  return statements_.emplace(std::string(sql), stmt).first->second;
}

Result<std::unique_ptr<Statement>> Connection::Prepare(const std::string& sql) {
  int rc;
  sqlite3_stmt* stmt = Prepared(sql, rc);
  if (stmt == nullptr) return Failure(rc);
  return std::make_unique<Statement>(stmt);
}

int Connection::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

int Connection::ExecPrepared(std::string_view sql) {
  int rc;
  sqlite3_stmt* stmt = Prepared(sql, rc);
  if (stmt == nullptr) return rc;
  rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

Error Connection::Failure(int rc) const {
  if (IsBusy(rc)) return Error(ErrorCode::kUnavailable, "datastore: database is busy");
  // The connection's message belongs to the last call; fall back to the
  // code's own text when it speaks of something else.
  const char* detail =
      sqlite3_extended_errcode(db_) == rc ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  return StoreError(detail);
}

void Connection::EnsureNoTransaction() {
  if (!sqlite3_get_autocommit(db_)) Exec("ROLLBACK");
}

}  // namespace quelto::storage::sqlite
