// The per-request log on standard error. Every line carries the request's
// id, so that lines of concurrent requests can be told apart. Callers never
// pass secrets or signatures.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quelto::server {

enum class LogLevel { kInfo, kWarning, kError };

// `text`: "TIME LEVEL [ID] TEXT". `json`: one JSON object per line with
// "time", "level", "request" (the id, on a request's lines) and "message",
// or for the line that ends a request "method", "path", "status",
// "duration_ms", "remote" and "account" (when known) instead of "message".
enum class LogFormat { kText, kJson };
// Chooses the format of every line from now on; text by default.
void SetLogFormat(LogFormat format);

// Sends every line from now on to `out` instead of standard error; null
// drops them once written (harnesses that serve millions of requests but
// still want every line formatted).
void SetLogOutput(std::FILE* out);

// Writes one whole line to standard error; lines of concurrent writers never
// interleave. An info line may wait a few milliseconds to share a write with
// the lines after it; warnings and errors go out before the call returns.
void WriteLogLine(LogLevel level, std::string_view text);

// Writes every line that waits; they are also written when the program ends.
void FlushLog();

// What the line that ends a request tells. The target's query is never
// logged.
struct RequestSummary {
  std::string_view method;
  std::string_view target;
  int status = 0;
  std::chrono::steady_clock::duration duration{};
  std::string remote;
  std::string_view account;  // empty: not known
};

class RequestLog {
 public:
  RequestLog();
  ~RequestLog();
  std::uint64_t id() const { return id_; }
  void Info(std::string_view text) const;
  void Error(std::string_view text) const;
  // From Hold to Release (or the request's last line), lines are kept and
  // then written together, each with the time it was logged: a change logs
  // from inside the store's writer, where a write to the log would hold up
  // every other change. The calls that log there are done by the time the
  // request's thread releases them.
  void Hold() const;
  void Release() const;
  // The request's last line; an error line when the status is 500 or above.
  void Finished(const RequestSummary& summary) const;

 private:
  void Line(LogLevel level, std::string_view text) const;

  std::uint64_t id_;
  mutable std::optional<std::string> held_;
  mutable bool held_urgent_ = false;
};

// A text in double quotes with the escapes of a quoted string: \" \\ \n \r
// \t, other control bytes and invalid UTF-8 as \x.., DEL as \x7f, and the
// characters that some tools take for a line end (C1 controls U+0080 to
// U+009F, U+2028, U+2029) as \u.... The result is printable ASCII or UTF-8
// without any line break.
std::string QuoteForLog(std::string_view text);

// The path of a request target for the log, without the query (it may
// carry anything): as sent when it is printable ASCII without quotes or
// backslashes, else quoted with QuoteForLog.
std::string PathForLog(std::string_view target);

}  // namespace quelto::server
