// One PostgreSQL connection with its prepared statements. Used by one thread
// at a time (the pool hands it out). Every parameter travels as binary
// bytea and every result comes back in binary, so any bytes round-trip.
// Every exchange has a time limit: a database that stops answering (stalled,
// or cut off without a reset) fails the request instead of holding it.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"

namespace quelto::storage::postgres {

class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result, &PQclear) {}
  int size() const { return PQntuples(result_.get()); }
  // The raw bytes of a column (binary result format).
  std::string_view Value(int row, int column) const;
  // The command tag, e.g. "COMMIT" (or "ROLLBACK" for a COMMIT of a
  // transaction that the server had already abandoned).
  std::string_view CommandTag() const { return PQcmdStatus(result_.get()); }

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

struct Statement {
  std::string_view sql;
  std::vector<std::string_view> params;
};

// A statement held to be sent later: it owns its text and parameters.
struct QueuedStatement {
  std::string sql;
  std::vector<std::string> params;
  Statement View() const { return {sql, {params.begin(), params.end()}}; }
};

// Whatever runs statements in order and hands back their rows: a connection
// on its own, or a transaction that sends its held statements first.
class StatementRunner {
 public:
  virtual ~StatementRunner() = default;
  // The rows of each statement, in order; the first failure skips the rest
  // and comes back, with the codes of Connection::Execute.
  virtual Result<std::vector<Rows>> Run(const std::vector<Statement>& statements) = 0;
};

// The binary form of a bytea[] parameter holding `items`. A statement takes
// such a parameter where its text writes it as $N::bytea[]; every other
// parameter is a bytea. One statement so writes any number of rows.
std::string ByteaArray(const std::vector<std::string_view>& items);

// Runs one statement through `runner` and returns its rows.
Result<Rows> RunOne(StatementRunner& runner, std::string_view sql,
                    const std::vector<std::string_view>& params);

class Connection final : public StatementRunner {
 public:
  // Connects with libpq's connection URI; a failure is kUnavailable.
  // `answer_limit` bounds the connection set-up (in whole seconds, at least
  // two, as libpq counts it) and each statement or batch after it; one that
  // runs past it fails with kUnavailable and leaves the connection unusable.
  static Result<std::unique_ptr<Connection>> Open(const std::string& url,
                                                  std::chrono::milliseconds answer_limit);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { PQfinish(conn_); }

  // Runs `sql` (prepared once per connection) with `params` bound as bytea.
  // Failures: kUnavailable when the connection or server is gone,
  // kConcurrentTransaction on a serialization failure or deadlock, else
  // kStoreFailure with the server's text.
  Result<Rows> Execute(std::string_view sql, const std::vector<std::string_view>& params);

  using Statement = postgres::Statement;
  // Runs `statements` one after the other in a single round trip (pipeline
  // mode). Each is a statement of its own, so under READ COMMITTED each
  // reads with a snapshot taken when it starts, after the ones before it
  // finished. The first failure skips the rest and comes back, with the
  // codes of Execute.
  Result<std::vector<Rows>> ExecuteInOrder(const std::vector<Statement>& statements);
  // One statement alone goes without pipeline mode.
  Result<std::vector<Rows>> Run(const std::vector<Statement>& statements) override;
  // Runs constant SQL that takes no data (transaction control, schema);
  // results come back as text.
  Result<Rows> ExecuteConstant(const char* sql);

  // False once the connection broke or a pipeline was left unfinished, when
  // it was left inside a transaction, or when it heard from the server while
  // idle (which a live idle session never does, except to say it is going
  // away).
  bool LooksAlive() const;

 private:
  using Clock = std::chrono::steady_clock;
  Connection(PGconn* conn, std::chrono::milliseconds answer_limit)
      : conn_(conn), answer_limit_(answer_limit) {}
  Result<Rows> Check(PGresult* result);
  // Sends what libpq holds for the server; false when the connection failed
  // or the deadline passed (the connection is then marked broken).
  bool Flush(Clock::time_point deadline);
  // Waits until PQgetResult would not block; false past the deadline.
  bool AwaitResult(Clock::time_point deadline);
  // The outcome of the query just sent: its last result, or the first that
  // failed, once every result is in.
  Result<Rows> Finish(Clock::time_point deadline);
  // Marks the connection broken and says which limit passed.
  Error NoAnswer();
  // The name of `sql` prepared on this connection, preparing it if new.
  Result<std::string> Prepared(std::string_view sql, std::size_t param_count);
  // Sends one prepared statement; false when libpq could not queue it.
  bool Send(const std::string& name, const std::vector<std::string_view>& params);

  PGconn* conn_;
  const std::chrono::milliseconds answer_limit_;
  bool broken_ = false;  // left mid-pipeline or mid-answer: never reused
  std::map<std::string, std::string, std::less<>> statements_;  // SQL -> name
};

}  // namespace quelto::storage::postgres
