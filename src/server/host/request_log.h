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
// \t, other control bytes and invalid UTF-8 as \x.., DEL as \x7f.
std::string QuoteForLog(std::string_view text);

}  // namespace quelto::server
