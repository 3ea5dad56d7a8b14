#include "server/host/request_log.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "model/json_text.h"

namespace quelto::server {

namespace {

std::string TimeText();

std::atomic<std::uint64_t> next_request_id{1};
std::atomic<LogFormat> log_format{LogFormat::kText};
std::atomic<std::FILE*> log_output{stderr};

// A JSON string that no tool takes for more than one line: the JSON writer
// already escapes controls, U+2028 and U+2029; C1 controls are escaped here.
std::string JsonLogString(std::string_view text) {
  std::string quoted = json::Quote(text);
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    unsigned char c = quoted[i];
    unsigned char next = i + 1 < quoted.size() ? quoted[i + 1] : 0;
    if (c == 0xC2 && next >= 0x80 && next < 0xA0) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 15];
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

// Lines that arrive while another thread writes are appended to its batch
// and written by that thread before it returns, so busy workers share one
// write instead of taking turns at the file. An info line that comes less
// than kInfoDelay after the last write waits (at most that long) for the
// flusher thread, so that a busy server writes a few hundred times a second
// rather than once per request; a warning or an error goes out at once,
// with every line before it.
constexpr auto kInfoDelay = std::chrono::milliseconds(10);

class LineWriter {
 public:
  void Write(std::string line, bool urgent) {
    line += '\n';
    std::unique_lock lock(mu_);
    pending_ += line;
    if (writing_) return;
    auto now = std::chrono::steady_clock::now();
    if (!urgent && now - last_write_ < kInfoDelay) {
      if (!flusher_.joinable()) flusher_ = std::thread([this] { RunFlusher(); });
      // Only an idle flusher needs waking: one already waiting for its time
      // takes this line along.
      if (flusher_idle_) wake_.notify_one();
      return;
    }
    WriteBatches(lock);
  }

  void Flush() {
    std::unique_lock lock(mu_);
    if (!writing_) WriteBatches(lock);
  }

 private:
  // Called with `lock` held and no other writer; returns with it held.
  void WriteBatches(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    std::string batch;
    batch.swap(pending_);
    while (!batch.empty()) {
      lock.unlock();
      if (std::FILE* out = log_output.load()) {
        std::fwrite(batch.data(), 1, batch.size(), out);
        std::fflush(out);
      }
      batch.clear();
      lock.lock();
      batch.swap(pending_);
    }
    last_write_ = std::chrono::steady_clock::now();
    writing_ = false;
  }

  // Lines that wait while another thread writes are that thread's to take
  // along (it writes until nothing waits), so the flusher sleeps through
  // such a write instead of asking again and again.
  [[noreturn]] void RunFlusher() {
    std::unique_lock lock(mu_);
    while (true) {
      flusher_idle_ = true;
      wake_.wait(lock, [this] { return !pending_.empty() && !writing_; });
      flusher_idle_ = false;
      const auto due = last_write_ + kInfoDelay;
      while (std::chrono::steady_clock::now() < due) wake_.wait_until(lock, due);
      if (!writing_ && !pending_.empty()) WriteBatches(lock);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::string pending_;
  bool writing_ = false;
  bool flusher_idle_ = true;
  std::chrono::steady_clock::time_point last_write_{};
  std::thread flusher_;
};

// Never destroyed, so that a thread may still log while the program ends;
// the lines still waiting then go out from an exit handler.
LineWriter& Lines() {
  static LineWriter* writer = [] {
    auto* created = new LineWriter;
    std::atexit([] { Lines().Flush(); });
    return created;
  }();
  return *writer;
}

void WriteRaw(std::string line, LogLevel level) {
  if (log_output.load() == nullptr) return;
  Lines().Write(std::move(line), level != LogLevel::kInfo);
}

// The opening members of a JSON line, without the closing brace.
std::string JsonLineStart(LogLevel level, std::uint64_t request_id) {
  std::string line = "{\"time\":\"" + TimeText() + "\",\"level\":\"" + LevelName(level) + "\"";
  if (request_id != 0) line += ",\"request\":" + std::to_string(request_id);
  return line;
}

std::string FormatLine(LogLevel level, std::uint64_t request_id, std::string_view text) {
  if (log_format.load() == LogFormat::kJson) {
    return JsonLineStart(level, request_id) + ",\"message\":" + JsonLogString(text) + "}";
  }
  std::string line = TimeText();
  line += level == LogLevel::kInfo      ? " INFO  "
          : level == LogLevel::kWarning ? " WARN  "
                                        : " ERROR ";
  if (request_id != 0) line += "[" + std::to_string(request_id) + "] ";
  line += text;
  return line;
}

void WriteLine(LogLevel level, std::uint64_t request_id, std::string_view text) {
  WriteRaw(FormatLine(level, request_id, text), level);
}

void AppendThreeDigits(std::string& out, long long n) {
  out += static_cast<char>('0' + n / 100 % 10);
  out += static_cast<char>('0' + n / 10 % 10);
  out += static_cast<char>('0' + n % 10);
}

// Milliseconds with three decimals, rounded to the microsecond.
std::string Duration(std::chrono::steady_clock::duration d) {
  long long micros = std::chrono::round<std::chrono::microseconds>(d).count();
  if (micros < 0) micros = 0;
  std::string text = std::to_string(micros / 1000);
  text += '.';
  AppendThreeDigits(text, micros % 1000);
  return text;
}

// Every line of a request formats the time, so each thread keeps the text of
// the current second and adds only the milliseconds.
std::string TimeText() {
  thread_local std::time_t cached_second = -1;
  thread_local char cached_text[96] = {};
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (seconds != cached_second) {
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    std::snprintf(cached_text, sizeof cached_text, "%04d-%02d-%02dT%02d:%02d:%02d.",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = seconds;
  }
  std::string text = cached_text;
  AppendThreeDigits(text, millis);
  text += 'Z';
  return text;
}

}  // namespace

void SetLogFormat(LogFormat format) { log_format.store(format); }

void SetLogOutput(std::FILE* out) {
  Lines().Flush();
  log_output.store(out);
}

void FlushLog() { Lines().Flush(); }

void WriteLogLine(LogLevel level, std::string_view text) { WriteLine(level, 0, text); }

RequestLog::RequestLog() : id_(next_request_id.fetch_add(1)) {}

RequestLog::~RequestLog() { Release(); }

void RequestLog::Line(LogLevel level, std::string_view text) const {
  if (!held_) {
    WriteLine(level, id_, text);
    return;
  }
  if (!held_->empty()) *held_ += '\n';
  *held_ += FormatLine(level, id_, text);
  held_urgent_ = held_urgent_ || level != LogLevel::kInfo;
}

void RequestLog::Info(std::string_view text) const { Line(LogLevel::kInfo, text); }

void RequestLog::Error(std::string_view text) const { Line(LogLevel::kError, text); }

void RequestLog::Hold() const {
  if (!held_) held_.emplace();
}

void RequestLog::Release() const {
  if (!held_) return;
  std::string lines = std::move(*held_);
  held_.reset();
  if (!lines.empty()) WriteRaw(std::move(lines), held_urgent_ ? LogLevel::kError : LogLevel::kInfo);
  held_urgent_ = false;
}

void RequestLog::Finished(const RequestSummary& summary) const {
  Release();
  LogLevel level = summary.status >= 500 ? LogLevel::kError : LogLevel::kInfo;
  if (log_format.load() == LogFormat::kJson) {
    std::string_view target = summary.target;
    std::string line = JsonLineStart(level, id_);
    line += ",\"method\":" + JsonLogString(summary.method);
    line += ",\"path\":" + JsonLogString(target.substr(0, target.find('?')));
    line += ",\"status\":" + std::to_string(summary.status);
    line += ",\"duration_ms\":" + Duration(summary.duration);
    line += ",\"remote\":" + JsonLogString(summary.remote);
    if (!summary.account.empty()) line += ",\"account\":" + JsonLogString(summary.account);
    WriteRaw(line + "}", level);
    return;
  }
  WriteLine(level, id_,
            std::string(summary.method) + " " + PathForLog(summary.target) + " " +
                std::to_string(summary.status) + " " + Duration(summary.duration) + "ms");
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
