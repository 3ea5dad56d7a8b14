/*
 * Finds and reads the client's credential profiles and picks the API key and secret for one run.
 * getCredentials asks FindCredentialProfiles for the first directory holding a credentials file.
 * That file goes through ReadCredentialProfiles and ReadCredentialsFile to raw text and then to
 * DecodeCredentialProfiles. A file that is found wins outright; options and environment values are
 * used only when no file turns up. Problems met on the way become warning lines in a
 * caller-supplied vector instead of being printed here.
 */
#include "cli/profiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cli/credentials_file.h"
#include "cli/environment_value.h"
#include "cli/terminal_text.h"

namespace quelto::cli {

std::optional<bool> ReadProfileSwitch(std::string_view text) {
  // Matches are exact and case-sensitive, so each accepted spelling is listed on its own; "tRUE"
  // or " true" with a space falls through to nullopt.
  for (const char* on : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (text == on) return true;
  }
  for (const char* off :
       {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "~", "null"}) {
    if (text == off) return false;
  }
  return std::nullopt;
}

std::string CredentialsFilePath(const std::string& dir) {
  // The parts are joined as they are: a dir of "/.quelto" gives "/.quelto/credentials", and an
  // empty dir gives "/credentials".
  return dir + "/" + std::string(kCredentialsFileName);
}

Result<std::optional<std::string>> ReadCredentialsFile(const std::string& dir) {
  const std::string path = CredentialsFilePath(dir);
  // Non-blocking, so that opening a pipe does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file, or a path part that is not a directory, counts as no file (an empty
    // optional), so the caller tries the next source; any other failure, such as a permission
    // error, is an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return Error("open " + path + ": " + std::strerror(errno));
  }
  struct stat st;
  // The type is checked on the open descriptor, so the thing tested is the thing read;
  // directories, pipes and devices are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file");
  }
  auto too_large = [&path] {
    return Error("read " + path + ": larger than " +
                 std::to_string(kMaxCredentialsFileBytes >> 20) + " MiB");
  };
  // Refuses an oversized file before reading any of it; st_size is signed, hence the cast before
  // comparing.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxCredentialsFileBytes) {
    ::close(fd);
    return too_large();
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is retried instead of failing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int saved = errno;
      ::close(fd);
      return Error("read " + path + ": " + std::strerror(saved));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > kMaxCredentialsFileBytes) {  // grew while being read
      ::close(fd);
      return too_large();
    }
  }
  ::close(fd);
  // An empty file gives an engaged optional holding an empty string, which is distinct from the
  // no-file result.
  return std::optional<std::string>(std::move(content));
}

ProfileSources ProfileSourcesFromEnvironment() {
  ProfileSources sources;
  sources.default_path = EnvironmentValue("HOME") + "/.quelto";
  sources.env_api_key = EnvironmentValue("QUELTO_API_KEY");
  sources.env_api_secret = EnvironmentValue("QUELTO_API_SECRET");
  return sources;
}

Result<std::optional<Profiles>> ReadCredentialProfiles(const std::string& path) {
  Result<std::optional<std::string>> content = ReadCredentialsFile(path);
  if (!content.ok()) return content.error();
  // The no-file nullopt passes through, so callers can tell a missing file from an empty profile
  // list.
  if (!content->has_value()) return std::optional<Profiles>();
  Result<std::optional<Profiles>> profiles = DecodeCredentialProfiles(**content);
  // Decode errors get the full file path in front; read errors already name the path.
  if (!profiles.ok()) return Error(CredentialsFilePath(path) + ": " + profiles.error().message());
  return profiles;
}

std::optional<Profiles> credentialsFromPath(const std::string& path) {
  Result<std::optional<Profiles>> profiles = ReadCredentialProfiles(path);
  // Every error collapses into nullopt, so an unreadable file looks the same as a missing one
  // here.
  if (!profiles.ok()) return std::nullopt;
  return std::move(*profiles);
}

std::optional<FoundProfiles> FindCredentialProfiles(const ProfileSources& sources,
                                                    std::vector<std::string>& warnings) {
  // The per-user directory is tried first, so the working-directory file is used only when the
  // per-user one is absent, holds the null document, or was skipped with a warning.
  for (const std::string* path : {&sources.default_path, &sources.cur_dir_path}) {
    Result<std::optional<Profiles>> profiles = ReadCredentialProfiles(*path);
    if (!profiles.ok()) {
      // The message carries a path and decoder text, which may hold control characters, so it is
      // escaped before use.
      warnings.push_back("skipping credentials file: " +
                         EscapeControls(profiles.error().message()));
      continue;
    }
    if (profiles->has_value()) {
      // Comparing addresses rather than strings tells which source matched, even when both paths
      // hold the same text.
      return FoundProfiles{std::move(**profiles), CredentialsFilePath(*path),
                           path == &sources.cur_dir_path};
    }
  }
  return std::nullopt;
}

std::optional<Profiles> findCredentialProfiles(const ProfileSources& sources) {
  // Warnings are collected and then dropped.
  std::vector<std::string> ignored;
  std::optional<FoundProfiles> found = FindCredentialProfiles(sources, ignored);
  if (!found) return std::nullopt;
  return std::move(found->profiles);
}

const apiCredentialsProfile* credentialProfile(const Profiles& credentialProfiles,
                                               std::string_view profileName) {
  for (const apiCredentialsProfile& p : credentialProfiles) {
    // The first profile with the name wins; later duplicates are never chosen.
    if (p.profile == profileName) return &p;
  }
  return nullptr;
}

Result<apiCredentials> getCredentials(const ProfileSources& sources, std::string_view paramKey,
                                      std::string_view paramSecret, std::string_view profile,
                                      std::vector<std::string>* warnings,
                                      ProfileService* service) {
  std::vector<std::string> ignored;
  // Without a caller vector, warnings go to a local one, so the code below can always push.
  std::vector<std::string>& notes = warnings != nullptr ? *warnings : ignored;
  const std::string wanted(profile.empty() ? kDefaultProfile : profile);
  if (std::optional<FoundProfiles> found = FindCredentialProfiles(sources, notes)) {
    const std::string named =
        "profile " + QuotedForTerminal(wanted) + " of " + EscapeControls(found->path);
    std::string unused;
    // Collects every set option or variable that the file overrides. For example, with the key
    // option and QUELTO_API_SECRET set, the note reads "--apikey, QUELTO_API_SECRET ignored: ...".
    for (const auto& [set, name] :
         {std::pair{!paramKey.empty(), "--apikey"}, std::pair{!paramSecret.empty(), "--secret"},
          std::pair{!sources.env_api_key.empty(), "QUELTO_API_KEY"},
          std::pair{!sources.env_api_secret.empty(), "QUELTO_API_SECRET"}}) {
      if (set) unused += (unused.empty() ? "" : ", ") + std::string(name);
    }
    if (!unused.empty()) {
      notes.push_back(unused + " ignored: a credentials file was found, " + named + " is used");
    }
    if (found->from_working_directory) {
      notes.push_back("using the working directory's credentials file, " + named);
    }
    const apiCredentialsProfile* chosen = credentialProfile(found->profiles, wanted);
    // Once a file is present there is no fallback to options or variables; a missing profile
    // fails.
    if (chosen == nullptr) return Error("Unable to find profile: " + wanted);
    // The service keys are written only on this path, so the caller's ProfileService stays
    // untouched when credentials come from options or variables.
    if (service != nullptr) *service = chosen->service;
    return chosen->credentials;
  }
  apiCredentials credentials;
  // Each field falls back on its own, so a key from the option can pair with a secret from the
  // environment.
  credentials.api_key = paramKey.empty() ? sources.env_api_key : std::string(paramKey);
  credentials.secret = paramSecret.empty() ? sources.env_api_secret : std::string(paramSecret);
  if (!credentials.Valid()) return Error("invalid API credentials");
  return credentials;
}

}  // namespace quelto::cli
