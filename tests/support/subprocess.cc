/*
 * Starts a child with fork and execve, wiring its standard streams to pipes, and hands the parent
 * ends to a background Pump thread. Pump feeds standard input, collects output and finally reaps
 * the child. Stdout, Stderr, WaitForOutput, Signal and Wait share out_, err_, done_ and
 * wait_status_ with that thread through mu_ and the changed_ condition variable. An exec failure
 * travels back over a close-on-exec pipe, so the constructor can put the reason on err_. Wait
 * joins the thread, so its result is read only after the child is reaped.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace quelto::testing {
namespace {

// The pointers point into `strings`, which must stay alive and unresized while they are used; the
// trailing nullptr ends the array as execve expects.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Builds NAME=VALUE entries from inherited variables, with options.env overriding any of the same
// name; the map sorts them by name, and inherited entries without '=' are dropped.
std::vector<std::string> ChildEnvironment(const SubprocessOptions& options) {
  std::map<std::string, std::string> vars;
  if (options.inherit_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      size_t eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Whether the child has ended, leaving it unreaped (its pid stays ours).
bool HasExited(pid_t pid, bool block) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  // Any failure other than EINTR, such as having no such child, counts as exited so callers never
  // wait forever; WNOWAIT leaves the zombie for the later waitpid.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) < 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string SubprocessResult::Describe() const {
  std::string text = "exit status " + std::to_string(exit_status);
  if (signal != 0) text += ", signal " + std::to_string(signal);
  if (timed_out) text += ", timed out";
  return text + "\n--- stdout ---\n" + out + "\n--- stderr ---\n" + err;
}

Subprocess::Subprocess(const std::string& program, const SubprocessOptions& options)
    : time_limit_(options.time_limit) {
  int in[2], out[2], err[2], exec_error[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(exec_error, O_CLOEXEC) != 0) {
    start_failed_ = true;
    done_ = true;
    err_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // Everything the child touches is prepared before fork: only
  // async-signal-safe calls may run between fork and exec.
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = ChildEnvironment(options);
  std::vector<char*> argv = CStrings(argv_strings);
  std::vector<char*> envp = CStrings(env_strings);
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  // Between here and execve the child uses only what was prepared above; dup2 clears close-on-exec
  // on the copies, so of these pipes only descriptors 0 to 2 survive exec.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    int failure = 0;
    if (cwd != nullptr && ::chdir(cwd) != 0) {
      failure = errno;
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
      failure = errno;
    }
    // On success the close-on-exec write end closes at exec and the parent reads end-of-file;
    // otherwise the errno is sent and the child ends with 127.
    [[maybe_unused]] ssize_t n = ::write(exec_error[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(exec_error[1]);
  if (pid_ < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    ::close(exec_error[0]);
    start_failed_ = true;
    done_ = true;
    err_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  int failure = 0;
  ssize_t n;
  do {
    n = ::read(exec_error[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(exec_error[0]);
  // A full errno means chdir or execve failed; the child still exits with 127 and is reaped by
  // Pump like any other.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    err_ = "cannot run " + program + ": " + std::strerror(failure) + "\n";
  }
  pump_ = std::thread(&Subprocess::Pump, this, in[1], out[0], err[0], options.stdin_bytes);
}

Subprocess::~Subprocess() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Killing under the lock keeps Pump from reaping between the done_ check and kill, which could
    // otherwise hit a reused pid.
    if (!done_ && pid_ > 0) ::kill(pid_, SIGKILL);
  }
  if (pump_.joinable()) pump_.join();
}

void Subprocess::Pump(int in_fd, int out_fd, int err_fd, std::string stdin_bytes) {
  // A child that exits without reading its input must not kill the test
  // with SIGPIPE; blocked here, the write fails with EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  size_t written = 0;
  if (stdin_bytes.empty()) CloseIfOpen(in_fd);
  // Non-blocking, so a large input is written in the pieces that fit instead of stalling the
  // reading of output.
  if (in_fd >= 0) ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  bool exited = false;
  int status = 0;
  int grace_polls = 0;
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int ready = ::poll(fds, 3, 50);
    if (ready < 0 && errno != EINTR) break;
    if (in_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in_fd, stdin_bytes.data() + written, stdin_bytes.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_bytes.size()) {
        CloseIfOpen(in_fd);
      }
    }
    for (int i = 1; i <= 2; ++i) {
      int& fd = i == 1 ? out_fd : err_fd;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
      char buffer[16384];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        (i == 1 ? out_ : err_).append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        CloseIfOpen(fd);
      }
    }
    if (!exited) exited = HasExited(pid_, /*block=*/false);
    // A grandchild may hold the pipes open; once the child is gone its
    // output is drained briefly and then no longer waited for.
    if (exited && ready == 0 && ++grace_polls > 4) break;
    if (exited) CloseIfOpen(in_fd);
  }
  CloseIfOpen(in_fd);
  CloseIfOpen(out_fd);
  CloseIfOpen(err_fd);
  // Blocks until the child ends when all pipes closed before it did.
  if (!exited) HasExited(pid_, /*block=*/true);
  // Reaped only under the lock, so Signal and Wait never hit a reused pid.
  std::lock_guard<std::mutex> lock(mu_);
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  wait_status_ = status;
  done_ = true;
  changed_.notify_all();
}

std::string Subprocess::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Subprocess::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool Subprocess::WaitForOutput(std::string_view needle, std::chrono::milliseconds limit,
                               bool on_stderr) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    const std::string& text = on_stderr ? err_ : out_;
    return text.find(needle) != std::string::npos || done_;
  }) && (on_stderr ? err_ : out_).find(needle) != std::string::npos;
}

bool Subprocess::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  return !done_ && pid_ > 0 && ::kill(pid_, sig) == 0;
}

SubprocessResult Subprocess::Wait(std::chrono::milliseconds limit) {
  SubprocessResult result;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // After a time-out kill, the join below still waits for Pump to reap the child and record its
    // status.
    if (!changed_.wait_for(lock, limit, [&] { return done_; })) {
      result.timed_out = true;
      ::kill(pid_, SIGKILL);
    }
  }
  if (pump_.joinable()) pump_.join();
  std::lock_guard<std::mutex> lock(mu_);
  result.out = out_;
  result.err = err_;
  // A start failure reports 127; death by a signal leaves exit_status at -1 with `signal` set.
  if (start_failed_) {
    result.exit_status = 127;
  } else if (WIFEXITED(wait_status_)) {
    result.exit_status = WEXITSTATUS(wait_status_);
  } else if (WIFSIGNALED(wait_status_)) {
    result.signal = WTERMSIG(wait_status_);
  }
  return result;
}

SubprocessResult RunSubprocess(const std::string& program, const SubprocessOptions& options) {
  Subprocess child(program, options);
  return child.Wait();
}

}  // namespace quelto::testing
