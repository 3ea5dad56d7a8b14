/*
 * Writes bytes to descriptors in full, retrying on EINTR and on short writes, and records the
 * first errno seen per descriptor in a mutex-guarded map. FirstWriteError and ClearWriteError read
 * and reset that record. This lets errors from calls that ignore the result, such as Warn, still
 * fail a run later.
 */
#include "cli/console.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace quelto::cli {
namespace {

std::mutex g_mu;
std::map<int, int>& FirstErrors() {
  static std::map<int, int> errors;
  return errors;
}

void NoteWriteError(int fd, int err) {
  std::lock_guard<std::mutex> lock(g_mu);
  // emplace leaves an existing entry alone, so only the first error per descriptor is kept until
  // ClearWriteError.
  FirstErrors().emplace(fd, err);
}

}  // namespace

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      NoteWriteError(fd, err);
      // errno is put back because the locking and map work in NoteWriteError may change it, and
      // WriteOut reads it afterwards.
      errno = err;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int FirstWriteError(int fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = FirstErrors().find(fd);
  return it == FirstErrors().end() ? 0 : it->second;
}

void ClearWriteError(int fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  FirstErrors().erase(fd);
}

Error WriteError(int fd, int err) {
  std::string name = fd == STDOUT_FILENO   ? "stdout"
                     : fd == STDERR_FILENO ? "stderr"
                                           : "fd " + std::to_string(fd);
  return Error("write " + name + ": " + std::strerror(err));
}

Status WriteOut(const Console& console, std::string_view bytes) {
  if (WriteAll(console.out, bytes)) return Status::Ok();
  return WriteError(console.out, errno);
}

void Warn(const Console& console, std::string_view text) {
  WriteAll(console.err, "warning: " + std::string(text) + "\n");
}

}  // namespace quelto::cli
