// Adding or replacing a profile in the per-user credentials file. The file
// holds secrets in clear, so it is owner-only; it is replaced atomically so
// that an interrupted write never leaves a truncated file behind, and under a
// lock so that concurrent runs never lose each other's profiles.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "cli/credentials_file.h"
#include "cli/file_error.h"
#include "cli/profiles.h"

namespace quelto::cli {
namespace {

// Symbolic links followed at most, as the kernel does.
constexpr int kMaxLinkHops = 40;

Status MakeDirectories(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return SystemError("mkdir", prefix, errno);
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return SystemError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SystemError("mkdir", dir, ENOTDIR);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return SystemError("chmod", dir, errno);
  }
  return Status::Ok();
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that `path` finally names: symbolic links followed (a link to a
// file that does not exist yet names that file).
Result<std::string> FinalTarget(std::string path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return SystemError("stat", path, errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n < 0) return SystemError("readlink", path, errno);
    std::string next(target, static_cast<size_t>(n));
    path = next.starts_with("/") ? next : DirectoryOf(path) + "/" + next;
  }
  return SystemError("open", path, ELOOP);
}

Status WriteFully(int fd, const std::string& content, const std::string& path) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return SystemError("sync", path, errno);
  return Status::Ok();
}

}  // namespace

Result<CredentialsLock> CredentialsLock::Acquire(const std::string& dir) {
  if (Status made = MakeDirectories(dir); !made.ok()) return made.error();
  const std::string path = dir + "/credentials.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemError("open", path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return SystemError("lock", path, err);
  }
  return CredentialsLock(fd);
}

CredentialsLock::~CredentialsLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

Status ReplaceCredentialsFile(const std::string& dir, const std::string& content) {
  if (Status made = MakeDirectories(dir); !made.ok()) return made;
  Result<std::string> target = FinalTarget(CredentialsFilePath(dir));
  if (!target.ok()) return target.error();
  const std::string& path = *target;
  const std::string target_dir = DirectoryOf(path);
  std::string temp = target_dir + "/.credentials.XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return SystemError("open", path, errno);
  Status written = WriteFully(fd, content, path);
  if (::close(fd) != 0 && written.ok()) written = SystemError("close", path, errno);
  if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = SystemError("rename", path, errno);
  }
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  // Make the rename itself durable.
  int dir_fd = ::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return Status::Ok();
}

Status writeCredentials(const std::string& path, const apiCredentialsProfile& profile,
                        bool replace) {
  Result<CredentialsLock> lock = CredentialsLock::Acquire(path);
  if (!lock.ok()) return lock.error();
  // An existing file that cannot be read or decoded is refused rather than
  // replaced: its profiles would otherwise be lost.
  Result<std::optional<std::string>> content = ReadCredentialsFile(path);
  if (!content.ok()) return content.error();
  Profiles profiles;
  if (content->has_value()) {
    Result<std::optional<Profiles>> decoded = DecodeCredentialProfiles(**content);
    if (!decoded.ok()) {
      return Error("Credentials file " + CredentialsFilePath(path) +
                   " is not a valid list of profiles; not overwriting it");
    }
    if (decoded->has_value()) profiles = std::move(**decoded);
  }
  for (const apiCredentialsProfile& existing : profiles) {
    if (!existing.keeps_all) {
      return Error("Credentials file " + CredentialsFilePath(path) + " holds keys of profile \"" +
                   existing.profile + "\" that cannot be written back; not overwriting it");
    }
  }
  if (const apiCredentialsProfile* taken = credentialProfile(profiles, profile.profile)) {
    if (!replace) return Error("Profile name \"" + profile.profile + "\" already exists");
    // The first of that name is the one readers use; it changes in place.
    profiles[static_cast<size_t>(taken - profiles.data())] = profile;
  } else {
    profiles.push_back(profile);
  }
  Result<std::string> encoded = EncodeCredentialProfiles(profiles);
  if (!encoded.ok()) return encoded.error();
  return ReplaceCredentialsFile(path, *encoded);
}

}  // namespace quelto::cli
