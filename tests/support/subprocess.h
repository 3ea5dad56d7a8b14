// Runs a program as a child process with given arguments, environment,
// working directory and standard input, capturing its output and status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelto::testing {

struct SubprocessOptions {
  std::vector<std::string> args;           // after the program path
  std::map<std::string, std::string> env;  // variables of the child
  bool inherit_env = false;                // start from the caller's environment
  std::string cwd;                         // empty: the caller's
  std::string stdin_bytes;                 // written, then standard input is closed
  std::chrono::milliseconds time_limit{60'000};
};

struct SubprocessResult {
  int exit_status = -1;  // -1 when the child did not exit normally
  int signal = 0;        // the signal that ended it, if one did
  bool timed_out = false;
  std::string out;
  std::string err;

  // Status, signal and both streams, for test failure messages.
  std::string Describe() const;
};

// A running child. Its output is collected on a background thread, so a
// child that writes a lot never blocks.
class Subprocess {
 public:
  // Starts `program`; a failure to start shows as exit status 127 with the
  // reason on `err`.
  Subprocess(const std::string& program, const SubprocessOptions& options);
  // Kills the child (SIGKILL) if it still runs, and reaps it.
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `needle` has appeared on standard output (or standard error
  // with `on_stderr`); false when the time runs out or the child ended first.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds limit,
                     bool on_stderr = false);
  bool Signal(int sig);
  // Waits for the end of the child; kills it when `limit` passes first.
  SubprocessResult Wait(std::chrono::milliseconds limit);
  // Wait with the time limit of the options.
  SubprocessResult Wait() { return Wait(time_limit_); }

 private:
  void Pump(int in_fd, int out_fd, int err_fd, std::string stdin_bytes);

  pid_t pid_ = -1;
  std::chrono::milliseconds time_limit_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool done_ = false;
  int wait_status_ = 0;
  bool start_failed_ = false;
  std::thread pump_;
};

// Runs `program` to its end (or its time limit, when it is killed).
SubprocessResult RunSubprocess(const std::string& program, const SubprocessOptions& options);

}  // namespace quelto::testing
