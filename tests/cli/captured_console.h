// A Console over temporary files, so a test can feed input and read back
// exactly what a run wrote to each stream.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli/console.h"

namespace quelto::cli::testing {

// Three temporary files stand in for the streams; the Console reads input through the FILE* itself
// but writes through the output files' descriptors, so Out and Err read those descriptors back.
class CapturedConsole {
 public:
  explicit CapturedConsole(const std::string& input = "")
      : in_(std::tmpfile()), out_(std::tmpfile()), err_(std::tmpfile()) {
    std::fwrite(input.data(), 1, input.size(), in_);
    // Rewinding after the write lets the console read the input from its first byte.
    std::rewind(in_);
    console_.in = in_;
    console_.out = fileno(out_);
    console_.err = fileno(err_);
  }
  ~CapturedConsole() {
    std::fclose(in_);
    std::fclose(out_);
    std::fclose(err_);
  }
  // Copying is deleted because the destructor closes all three files, and a copy would close them
  // a second time.
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;

  Console& console() { return console_; }
  std::string Out() const { return ReadAll(fileno(out_)); }
  std::string Err() const { return ReadAll(fileno(err_)); }

 private:
  static std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    // pread reads at an explicit offset and leaves the descriptor's own position alone, so further
    // writes still append and Out or Err can be called any number of times.
    while ((n = ::pread(fd, buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return text;
  }

  std::FILE* in_;
  std::FILE* out_;
  std::FILE* err_;
  Console console_;
};

}  // namespace quelto::cli::testing
