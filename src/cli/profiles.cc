#include "cli/profiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/credentials_file.h"

namespace quelto::cli {
namespace {

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string CredentialsFilePath(const std::string& dir) {
  return dir + "/" + std::string(kCredentialsFileName);
}

Result<std::optional<std::string>> ReadCredentialsFile(const std::string& dir) {
  const std::string path = CredentialsFilePath(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Error("open " + path + ": " + std::strerror(errno));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return Error("read " + path + ": " + std::strerror(saved));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

ProfileSources ProfileSourcesFromEnvironment() {
  ProfileSources sources;
  sources.default_path = Getenv("HOME") + "/.quelto";
  sources.env_api_key = Getenv("QUELTO_API_KEY");
  sources.env_api_secret = Getenv("QUELTO_API_SECRET");
  return sources;
}

std::optional<Profiles> credentialsFromPath(const std::string& path) {
  Result<std::optional<std::string>> content = ReadCredentialsFile(path);
  if (!content.ok() || !content->has_value()) return std::nullopt;
  Result<std::optional<Profiles>> profiles = DecodeCredentialProfiles(**content);
  if (!profiles.ok()) return std::nullopt;
  return std::move(*profiles);
}

std::optional<Profiles> findCredentialProfiles(const ProfileSources& sources) {
  for (const std::string* path : {&sources.default_path, &sources.cur_dir_path}) {
    if (std::optional<Profiles> profiles = credentialsFromPath(*path)) return profiles;
  }
  return std::nullopt;
}

const apiCredentialsProfile* credentialProfile(const Profiles& credentialProfiles,
                                               std::string_view profileName) {
  for (const apiCredentialsProfile& p : credentialProfiles) {
    if (p.profile == profileName) return &p;
  }
  return nullptr;
}

Result<apiCredentials> getCredentials(const ProfileSources& sources, std::string_view paramKey,
                                      std::string_view paramSecret, std::string_view profile) {
  const std::string wanted(profile.empty() ? kDefaultProfile : profile);
  if (std::optional<Profiles> profiles = findCredentialProfiles(sources)) {
    const apiCredentialsProfile* found = credentialProfile(*profiles, wanted);
    if (found == nullptr) return Error("Unable to find profile: " + wanted);
    return found->credentials;
  }
  apiCredentials credentials;
  credentials.api_key = paramKey.empty() ? sources.env_api_key : std::string(paramKey);
  credentials.secret = paramSecret.empty() ? sources.env_api_secret : std::string(paramSecret);
  if (!credentials.Valid()) return Error("invalid API credentials");
  return credentials;
}

}  // namespace quelto::cli
