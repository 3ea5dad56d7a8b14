/*
 * Sends statements over libpq in nonblocking mode so that every wait ends at a deadline. Each SQL
 * text is prepared once per connection, with parameter types chosen from the text. It is then sent
 * with binary parameters and binary results, alone or several at once in pipeline mode. Flush and
 * AwaitResult poll the socket until the deadline, Finish and ExecuteInOrder drain every result
 * libpq holds, and Check turns each result into rows or an error code. Any exchange left half done
 * sets broken_, which makes LooksAlive false.
 */
#include "server/storage/postgres/pg_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "server/storage/store_errors.h"

namespace quelto::storage::postgres {
namespace {

// These are the parameter types handed to PQsendPrepare: every parameter gets the first, and
// Prepared switches one to the second where the SQL writes it as an array.
constexpr Oid kByteaOid = 17;
constexpr Oid kByteaArrayOid = 1001;

// Appends the four bytes of value, most significant first, as PostgreSQL's binary format wants;
// 258 becomes 00 00 01 02.
void AppendInt32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// libpq texts span lines ("...failed: Connection refused\n\tIs the server
// running..."); one line reads better in a log or an answer.
std::string OneLine(const char* text) {
  std::string out;
  bool blank = false;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    bool space = *p == '\n' || *p == '\t' || *p == '\r' || *p == ' ';
    if (space) {
      // A run of whitespace becomes one space, and only between kept characters: blank is never
      // set before the first one and never acted on after the last. So "\n a\n\tb \n" gives "a b",
      // and a null text gives an empty string.
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(*p);
  }
  return out;
}

bool MeansUnavailable(std::string_view state) {
  // 08: connection exception; 57P01..57P03: shutdown, crash, starting up;
  // 53300: too many connections.
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03" ||
         state == "53300";
}

bool FitsInMessage(const std::vector<std::string_view>& params) {
  for (std::string_view p : params) {
    // libpq takes each length as an int, so a longer value could not be described; Execute and
    // ExecuteInOrder refuse it before anything is sent.
    if (p.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  }
  return true;
}

// Parameters as libpq takes them: binary, with lengths.
struct BoundParams {
  // Every format is 1, binary, and libpq reads each value by its length, so the bytes need no
  // terminating null. The pointers refer to the caller's bytes, which is why Send hands them to
  // libpq at once.
  explicit BoundParams(const std::vector<std::string_view>& params) : formats(params.size(), 1) {
    for (std::string_view p : params) {
      // libpq reads a null pointer as SQL NULL; an empty value must stay one.
      values.push_back(p.empty() ? "" : p.data());
      lengths.push_back(static_cast<int>(p.size()));
    }
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

}  // namespace

std::string_view Rows::Value(int row, int column) const {
  // The view points into the PGresult and lasts only as long as this Rows does.
  const char* data = PQgetvalue(result_.get(), row, column);
  int size = PQgetlength(result_.get(), row, column);
  return std::string_view(data, static_cast<std::size_t>(size));
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& url,
                                                      std::chrono::milliseconds answer_limit) {
  // Options before "dbname" are defaults that the URI may override. The
  // server's own statement limit matches ours, so that a statement we gave
  // up on does not go on holding its locks there.
  const long long limit_ms = answer_limit.count();
  // connect_timeout counts whole seconds, so the limit is rounded up with a floor of two: 2500 ms
  // gives 3, and 500 ms gives 1, raised to 2.
  const std::string connect_seconds = std::to_string(std::max<long long>(2, (limit_ms + 999) / 1000));
  const std::string options = "-c statement_timeout=" + std::to_string(limit_ms);
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "options", "dbname",
                            nullptr};
  const char* values[] = {connect_seconds.c_str(), "quelto-server", options.c_str(), url.c_str(),
                          nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, 1);
  if (conn == nullptr) return UnavailableError("cannot connect: out of memory");
  // Nonblocking mode is what lets Flush wait on the socket with a deadline instead of blocking
  // inside libpq; a connection that cannot enter it is closed like one that failed.
  if (PQstatus(conn) != CONNECTION_OK || PQsetnonblocking(conn, 1) != 0) {
    std::string detail = OneLine(PQerrorMessage(conn));
    PQfinish(conn);
    return UnavailableError(detail);
  }
  // Notices ("relation ... already exists, skipping") are not failures and
  // would break the one-line-per-request log.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  return std::unique_ptr<Connection>(new Connection(conn, answer_limit));
}

Error Connection::NoAnswer() {
  broken_ = true;
  return UnavailableError("no answer within " + std::to_string(answer_limit_.count()) + " ms");
}

namespace {

// Waits for `events` on the connection's socket until `deadline`; false
// when the deadline passed or the socket is gone.
bool WaitForSocket(PGconn* conn, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{PQsocket(conn), events, 0};
    if (fd.fd < 0) return false;
    // Each pass recomputes what is left, so a poll interrupted by EINTR retries with the shorter
    // remainder; one poll waits at most 60 seconds before the loop polls again.
    int ready = poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

bool Connection::Flush(Clock::time_point deadline) {
  while (true) {
    // PQflush gives 0 when all is sent, 1 when data is still queued, and -1 on failure.
    int left = PQflush(conn_);
    if (left == 0) return true;
    if (left < 0) {
      broken_ = true;
      return false;
    }
    // Read too while waiting to write, as libpq asks: the server may be
    // blocked on sending us something.
    if (!WaitForSocket(conn_, POLLIN | POLLOUT, deadline)) {
      broken_ = true;
      return false;
    }
    if (PQconsumeInput(conn_) != 1) {
      broken_ = true;
      return false;
    }
  }
}

bool Connection::AwaitResult(Clock::time_point deadline) {
  while (PQisBusy(conn_) == 1) {
    if (!WaitForSocket(conn_, POLLIN, deadline)) return false;
    // A failed read leaves the connection bad, and PQgetResult then says why.
    if (PQconsumeInput(conn_) != 1) return true;
  }
  return true;
}

Result<Rows> Connection::Finish(Clock::time_point deadline) {
  if (!Flush(deadline)) {
    return PQstatus(conn_) == CONNECTION_OK ? NoAnswer()
                                            : UnavailableError(OneLine(PQerrorMessage(conn_)));
  }
  PGresult* kept = nullptr;
  while (true) {
    if (!AwaitResult(deadline)) {
      PQclear(kept);
      return NoAnswer();
    }
    PGresult* next = PQgetResult(conn_);
    if (next == nullptr) break;
    // kept holds the last good result, or the first failure, which later results never replace.
    // The null test is needed because PQresultStatus reads a null result as a fatal error.
    ExecStatusType status = PQresultStatus(kept);
    bool kept_failed = kept != nullptr && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
    if (kept_failed) {
      PQclear(next);
    } else {
      PQclear(kept);
      kept = next;
    }
  }
  // When no result came at all, kept is null and Check reports the connection unavailable.
  return Check(kept);
}

Result<Rows> Connection::Check(PGresult* raw) {
  // rows owns raw from here, so the result is cleared on every return, failures included.
  Rows rows(raw);
  ExecStatusType status = raw != nullptr ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return rows;
  const char* state_text = raw != nullptr ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
  std::string_view state = state_text != nullptr ? state_text : "";
  // A null result or a failure without SQLSTATE is treated as the connection's failure rather than
  // the statement's.
  if (PQstatus(conn_) != CONNECTION_OK || MeansUnavailable(state) || state.empty()) {
    return UnavailableError(OneLine(PQerrorMessage(conn_)));
  }
  if (state == "40001" || state == "40P01") return ConcurrentTransactionError();
  const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
  return StoreError(primary != nullptr ? primary : OneLine(PQerrorMessage(conn_)));
}

Result<std::string> Connection::Prepared(std::string_view sql, std::size_t param_count) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  // Names run q0, q1, and so on, in order of preparation; entries are never removed, so the count
  // never repeats a name.
  std::string name = "q" + std::to_string(statements_.size());
  std::string text(sql);
  std::vector<Oid> types(param_count, kByteaOid);
  for (std::size_t i = 0; i < param_count; ++i) {
    // The search is for the exact text $N::bytea[], so "$1" does not match "$11::bytea[]", and a
    // parameter cast any other way stays bytea.
    if (text.find("$" + std::to_string(i + 1) + "::bytea[]") != std::string::npos) {
      types[i] = kByteaArrayOid;
    }
  }
  if (PQsendPrepare(conn_, name.c_str(), text.c_str(), static_cast<int>(param_count),
                    types.data()) != 1) {
    broken_ = true;
    return UnavailableError(OneLine(PQerrorMessage(conn_)));
  }
  // The prepare takes a round trip of its own. Its text is cached only once the server has
  // accepted it, so a failed prepare is tried again on the next call.
  Result<Rows> prepared = Finish(Clock::now() + answer_limit_);
  if (!prepared.ok()) return prepared.error();
  statements_.emplace(std::move(text), name);
  return name;
}

Result<Rows> Connection::Execute(std::string_view sql,
                                 const std::vector<std::string_view>& params) {
  if (!FitsInMessage(params)) return StoreError("value too large");
  Result<std::string> name = Prepared(sql, params.size());
  if (!name.ok()) return name.error();
  if (!Send(*name, params)) {
    broken_ = true;
    return UnavailableError(OneLine(PQerrorMessage(conn_)));
  }
  return Finish(Clock::now() + answer_limit_);
}

bool Connection::Send(const std::string& name, const std::vector<std::string_view>& params) {
  BoundParams bound(params);
  // The final 1 asks for every result column in binary.
  return PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                             bound.values.data(), bound.lengths.data(), bound.formats.data(),
                             1) == 1;
}

Result<std::vector<Rows>> Connection::ExecuteInOrder(const std::vector<Statement>& statements) {
  std::vector<std::string> names;
  // Every statement is prepared first, each in its own round trip outside pipeline mode, so that
  // the pipeline's results are exactly one per statement.
  for (const Statement& s : statements) {
    if (!FitsInMessage(s.params)) return StoreError("value too large");
    Result<std::string> name = Prepared(s.sql, s.params.size());
    if (!name.ok()) return name.error();
    names.push_back(std::move(*name));
  }
  if (PQenterPipelineMode(conn_) != 1) return UnavailableError(OneLine(PQerrorMessage(conn_)));
  bool sent = true;
  for (std::size_t i = 0; sent && i < statements.size(); ++i) {
    sent = Send(names[i], statements[i].params);
  }
  // A pipeline only partly queued cannot be taken back, so a failure here marks the connection
  // broken.
  if (sent) sent = PQpipelineSync(conn_) == 1;
  if (!sent) {
    broken_ = true;
    return UnavailableError(OneLine(PQerrorMessage(conn_)));
  }
  const Clock::time_point deadline = Clock::now() + answer_limit_;
  if (!Flush(deadline)) {
    return PQstatus(conn_) == CONNECTION_OK ? NoAnswer()
                                            : UnavailableError(OneLine(PQerrorMessage(conn_)));
  }

  // Each statement answers with its result (or "aborted" after an earlier
  // failure) and a null; the sync point ends the pipeline. Two nulls in a
  // row mean nothing more will come.
  std::vector<Rows> results;
  std::optional<Error> failure;
  int nulls = 0;
  while (true) {
    if (!AwaitResult(deadline)) return NoAnswer();
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) {
      // A second null in a row, or a dead connection, ends the wait; a statement failure already
      // seen is reported over the connection's text.
      if (PQstatus(conn_) != CONNECTION_OK || ++nulls > 1) {
        broken_ = true;
        if (!failure) failure = UnavailableError(OneLine(PQerrorMessage(conn_)));
        break;
      }
      continue;
    }
    nulls = 0;
    ExecStatusType status = PQresultStatus(raw);
    // Aborted results stand for statements the server skipped after a failure; they carry no rows
    // and are not counted.
    if (status == PGRES_PIPELINE_SYNC || status == PGRES_PIPELINE_ABORTED) {
      PQclear(raw);
      if (status == PGRES_PIPELINE_SYNC) break;
      continue;
    }
    // Only the first failure is kept, and later results are still read so that the sync point is
    // reached.
    Result<Rows> checked = Check(raw);
    if (checked.ok()) {
      results.push_back(std::move(*checked));
    } else if (!failure) {
      failure = checked.error();
    }
  }
  // Leaving pipeline mode needs every result read, so a connection already broken is left as it
  // is.
  if (!broken_ && PQexitPipelineMode(conn_) != 1) broken_ = true;
  if (failure) return *failure;
  // Every statement must have yielded rows; any other count means the replies did not match what
  // was sent.
  if (results.size() != statements.size()) {
    broken_ = true;
    return UnavailableError("unexpected reply from the server");
  }
  return results;
}

Result<Rows> RunOne(StatementRunner& runner, std::string_view sql,
                    const std::vector<std::string_view>& params) {
  Result<std::vector<Rows>> done = runner.Run({{sql, params}});
  if (!done.ok()) return done.error();
  if (done->size() != 1) return StoreError("unexpected reply from the server");
  return std::move(done->front());
}

std::string ByteaArray(const std::vector<std::string_view>& items) {
  // PostgreSQL's binary array: dimensions, no nulls, element type, then the
  // dimension's length and lower bound, then each element with its length.
  std::string out;
  // An empty array has 0 dimensions and no dimension fields, 12 bytes in all. The single item "ab"
  // gives 12 bytes of header, 8 for the dimension, 4 for the length and the two bytes: 26.
  AppendInt32(out, items.empty() ? 0 : 1);
  AppendInt32(out, 0);
  AppendInt32(out, kByteaOid);
  if (items.empty()) return out;
  AppendInt32(out, static_cast<std::uint32_t>(items.size()));
  AppendInt32(out, 1);
  for (std::string_view item : items) {
    AppendInt32(out, static_cast<std::uint32_t>(item.size()));
    out.append(item);
  }
  return out;
}

Result<std::vector<Rows>> Connection::Run(const std::vector<Statement>& statements) {
  if (statements.size() != 1) return ExecuteInOrder(statements);
  Result<Rows> rows = Execute(statements[0].sql, statements[0].params);
  if (!rows.ok()) return rows.error();
  std::vector<Rows> all;
  all.push_back(std::move(*rows));
  return all;
}

Result<Rows> Connection::ExecuteConstant(const char* sql) {
  // PQsendQuery uses the simple protocol: no parameters and text results. Several statements
  // separated by semicolons each give a result, and Finish returns the last one or the first
  // failure.
  if (PQsendQuery(conn_, sql) != 1) {
    broken_ = true;
    return UnavailableError(OneLine(PQerrorMessage(conn_)));
  }
  return Finish(Clock::now() + answer_limit_);
}

bool Connection::LooksAlive() const {
  if (broken_) return false;
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  // A connection still inside a transaction would carry that state into whatever runs on it next.
  if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  if (fd.fd < 0) return false;
  // A zero timeout only checks. Readable data or end of file on an idle socket means the server
  // spoke or closed, and a poll error also counts as not alive.
  int ready = poll(&fd, 1, 0);
  return ready == 0;
}

}  // namespace quelto::storage::postgres
