// Adding a profile to the per-user credentials file. The file holds secrets
// in clear, so it is owner-only, and it is replaced atomically so that an
// interrupted write never leaves a truncated file behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/credentials_file.h"
#include "cli/profiles.h"

namespace quelto::cli {
namespace {

Error SystemError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}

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

Status ReplaceCredentialsFile(const std::string& dir, const std::string& content) {
  if (Status made = MakeDirectories(dir); !made.ok()) return made;
  const std::string path = CredentialsFilePath(dir);
  std::string temp = dir + "/.credentials.XXXXXX";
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
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return Status::Ok();
}

Status writeCredentials(const std::string& path, const apiCredentialsProfile& profile) {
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
  if (credentialProfile(profiles, profile.profile) != nullptr) {
    return Error("Profile name \"" + profile.profile + "\" already exists");
  }
  profiles.push_back(profile);
  Result<std::string> encoded = EncodeCredentialProfiles(profiles);
  if (!encoded.ok()) return encoded.error();
  return ReplaceCredentialsFile(path, *encoded);
}

}  // namespace quelto::cli
