#include "server/host/request_log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "model/json_text.h"

namespace quelto::server {

namespace {

std::mutex log_mutex;
std::atomic<std::uint64_t> next_request_id{1};

std::string TimeText() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  return buffer;
}

}  // namespace

void WriteLogLine(LogLevel level, std::string_view text) {
  std::string line = TimeText();
  line += level == LogLevel::kInfo ? " INFO  " : " ERROR ";
  line += text;
  line += '\n';
  std::lock_guard<std::mutex> lock(log_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

RequestLog::RequestLog() : id_(next_request_id.fetch_add(1)) {}

void RequestLog::Info(std::string_view text) const {
  WriteLogLine(LogLevel::kInfo, "[" + std::to_string(id_) + "] " + std::string(text));
}

void RequestLog::Error(std::string_view text) const {
  WriteLogLine(LogLevel::kError, "[" + std::to_string(id_) + "] " + std::string(text));
}

std::string QuoteForLog(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = text[i];
    std::size_t n = json::Utf8SequenceLength(text, i);
    if (n == 0 || c == 0x7F || c < 0x20) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    bool separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                     (text[i + 2] == '\xA8' || text[i + 2] == '\xA9');
    if (c1 || separator) {
      unsigned code = c1 ? static_cast<unsigned char>(text[i + 1])
                         : 0x2000u | (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
      i += n;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

std::string PathForLog(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\\') return QuoteForLog(path);
  }
  return std::string(path);
}

}  // namespace quelto::server
