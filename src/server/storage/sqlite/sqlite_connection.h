// One SQLite connection with its prepared statements. Used by one thread at
// a time (the pool hands it out); never shared while in use.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "model/result.h"

namespace quelto::storage::sqlite {

// A cached prepared statement in use: bind, step, read columns. Reset and
// unbound when it goes away, so the next user finds it clean.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds any bytes (NUL included) as a BLOB; parameters count from 1.
  // SQLite reads them in place, so they must stay as they are until this
  // Statement goes away (which unbinds them).
  int BindBlob(int index, std::string_view bytes);
  int BindInt64(int index, std::int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(stmt_); }
  std::string_view ColumnBlob(int column) const;
  int ColumnInt(int column) const { return sqlite3_column_int(stmt_, column); }
  std::int64_t ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  // Opens (creating) the database file with WAL, synchronous=FULL and the
  // given busy timeout; the schema is the store's business.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path,
                                                  std::chrono::milliseconds busy_timeout);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The prepared statement for `sql`, prepared once per connection.
  Result<std::unique_ptr<Statement>> Prepare(const std::string& sql);
  // Runs constant SQL that takes no data (transaction control, schema).
  int Exec(const char* sql);
  // Runs one constant statement that takes no data, prepared once: for the
  // transaction control a group commit runs for every member.
  int ExecPrepared(std::string_view sql);
  // The failure for result code `rc`: busy/locked as kUnavailable, any other
  // with SQLite's text.
  Error Failure(int rc) const;
  // Leaves any open transaction (after a failure inside one).
  void EnsureNoTransaction();

  bool LooksAlive() const { return true; }
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // The statement for `sql`, prepared on first use; null with `rc` set when
  // it does not prepare.
  sqlite3_stmt* Prepared(std::string_view sql, int& rc);
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

// Whether `rc` means another connection holds a lock we need.
bool IsBusy(int rc);

}  // namespace quelto::storage::sqlite
