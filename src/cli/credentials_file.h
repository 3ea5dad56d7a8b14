// File-level access to a credentials directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "model/result.h"

namespace quelto::cli {

// The largest credentials file read; a few hundred profiles fit.
inline constexpr std::size_t kMaxCredentialsFileBytes = 1u << 20;

// `dir` + "/credentials".
std::string CredentialsFilePath(const std::string& dir);

// The content of `dir`/credentials; nullopt when there is no such file, an
// error naming the file and the reason when it exists but cannot be read, is
// not a regular file (a device or a pipe is never read) or is larger than
// kMaxCredentialsFileBytes.
Result<std::optional<std::string>> ReadCredentialsFile(const std::string& dir);

// Creates `dir` and missing parents (new ones 0700), narrows `dir` itself to
// 0700, and replaces `dir`/credentials with `content` atomically, mode 0600.
// When `dir`/credentials is a symbolic link, the file it leads to is
// replaced and the link stays.
Status ReplaceCredentialsFile(const std::string& dir, const std::string& content);

// Creates `dir` (as ReplaceCredentialsFile does) and holds an exclusive lock
// on `dir`/credentials.lock until the returned lock is destroyed, so that
// concurrent writers take turns from their read to their rename.
class CredentialsLock {
 public:
  static Result<CredentialsLock> Acquire(const std::string& dir);
  CredentialsLock(CredentialsLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  CredentialsLock& operator=(CredentialsLock&&) = delete;
  CredentialsLock(const CredentialsLock&) = delete;
  ~CredentialsLock();

 private:
  explicit CredentialsLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quelto::cli
