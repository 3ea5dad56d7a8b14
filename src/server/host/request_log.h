// The per-request log on standard error. Every line carries the request's
// id, so that lines of concurrent requests can be told apart. Callers never
// pass secrets or signatures.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelto::server {

enum class LogLevel { kInfo, kError };

// Writes one whole line to standard error; lines of concurrent writers never
// interleave.
void WriteLogLine(LogLevel level, std::string_view text);

class RequestLog {
 public:
  RequestLog();
  std::uint64_t id() const { return id_; }
  void Info(std::string_view text) const;
  void Error(std::string_view text) const;

 private:
  std::uint64_t id_;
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
