// Credential profiles: where the client takes its API key and secret from.
//
// Precedence: the credentials file in the per-user directory, then the one in
// the working directory, and only when neither exists the `apikey`/`secret`
// options, each backed by its environment variable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"

namespace quelto::cli {

struct apiCredentials {
  std::string api_key;
  std::string secret;  // standard base64 text

  bool Valid() const { return !api_key.empty() && !secret.empty(); }
};

struct apiCredentialsProfile {
  std::string profile;  // compared exactly, case included
  apiCredentials credentials;
};

using Profiles = std::vector<apiCredentialsProfile>;

inline constexpr std::string_view kDefaultProfile = "default";
inline constexpr std::string_view kCredentialsFileName = "credentials";

// Where credentials come from, fixed at program start.
struct ProfileSources {
  std::string default_path;              // DefaultCredentialPath: $HOME + "/.quelto"
  std::string cur_dir_path = ".quelto";  // CurDirCredentialPath
  std::string env_api_key;               // QUELTO_API_KEY
  std::string env_api_secret;            // QUELTO_API_SECRET
};

// Reads HOME (unset gives "/.quelto"), QUELTO_API_KEY and QUELTO_API_SECRET.
ProfileSources ProfileSourcesFromEnvironment();

// Decodes a credentials file: a YAML sequence of profile mappings. Empty or
// comment-only text gives an empty list; a null document gives nullopt; text
// that is not such a sequence fails.
Result<std::optional<Profiles>> DecodeCredentialProfiles(std::string_view text);

// Encodes profiles in the canonical YAML text form, in their order.
Result<std::string> EncodeCredentialProfiles(const Profiles& profiles);

// The profiles in `path`/credentials; nullopt when the file cannot be read or
// decoded or holds the null document. An empty list means found, no profiles.
std::optional<Profiles> credentialsFromPath(const std::string& path);

// The profiles of the first directory, per-user then working directory, that
// holds a credentials file; nullopt when neither does.
std::optional<Profiles> findCredentialProfiles(const ProfileSources& sources);

// The first profile named `profileName`, or nullptr.
const apiCredentialsProfile* credentialProfile(const Profiles& credentialProfiles,
                                               std::string_view profileName);

// Fails with "Unable to find profile: %s" when a credentials file exists but
// lacks the profile, or "invalid API credentials" when no file exists and the
// key or the secret is empty after the environment variables. Credentials
// from a file are returned as they are, even with an empty field.
Result<apiCredentials> getCredentials(const ProfileSources& sources, std::string_view paramKey,
                                      std::string_view paramSecret, std::string_view profile);

// Appends `profile` to `path`/credentials. Fails, writing nothing, when the
// name is taken ("Profile name \"%s\" already exists") or when an existing
// file cannot be read or decoded (its content would be lost). The directory
// ends up 0700 and the file 0600; the file is replaced atomically.
Status writeCredentials(const std::string& path, const apiCredentialsProfile& profile);

}  // namespace quelto::cli
