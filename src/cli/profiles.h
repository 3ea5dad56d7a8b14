// Credential profiles: where the client takes its API key and secret from.
//
// Precedence: the credentials file in the per-user directory, then the one in
// the working directory, and only when neither exists the `apikey`/`secret`
// options, each backed by its environment variable. The order is kept as it
// always was; what it passes over is told in warnings instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"
#include "model/yaml_text.h"

namespace quelto::cli {

struct apiCredentials {
  std::string api_key;
  std::string secret;  // standard base64 text

  bool Valid() const { return !api_key.empty() && !secret.empty(); }
};

// Where a profile's client finds the service; each empty when not set.
struct ProfileService {
  std::string endpoint;    // key "endpoint"
  std::string ca_file;     // key "ca_file"
  std::string allow_http;  // key "allow_http" as written, e.g. "true"
  std::string fallback{};  // key "fallback" as written: offline copies for env and exec
};

// A profile's yes/no key (allow_http, fallback) as YAML 1.1 spells it:
// true, yes, on and false, no, off, ~, null, lower, capitalised or upper
// case; nullopt for anything else.
std::optional<bool> ReadProfileSwitch(std::string_view text);

struct apiCredentialsProfile {
  std::string profile;  // compared exactly, case included
  apiCredentials credentials;
  ProfileService service{};
  // Keys this client does not know, in file order: written back as they
  // were read, so that a rewrite loses nothing another client put there.
  yaml::Node::Entries other_keys{};             // of the profile
  yaml::Node::Entries other_credential_keys{};  // of its credentials
  // False when some of those could not be kept (a key that is not a text,
  // nesting too deep); such a profile must not be rewritten.
  bool keeps_all = true;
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

// Encodes profiles in the canonical YAML text form, in their order: each
// profile's name and credentials, then its service keys that are set, then
// the keys this client does not know.
Result<std::string> EncodeCredentialProfiles(const Profiles& profiles);

// The profiles in `path`/credentials: nullopt when there is no file or it
// holds the null document; an error naming the file and the reason when it
// exists but cannot be read or decoded.
Result<std::optional<Profiles>> ReadCredentialProfiles(const std::string& path);

// The profiles in `path`/credentials; nullopt when the file cannot be read or
// decoded or holds the null document. An empty list means found, no profiles.
std::optional<Profiles> credentialsFromPath(const std::string& path);

struct FoundProfiles {
  Profiles profiles;
  std::string path;  // the credentials file they come from
  bool from_working_directory = false;
};

// The profiles of the first directory, per-user then working directory, that
// holds a credentials file; nullopt when neither does. Each file skipped as
// unreadable or undecodable adds a warning with its reason.
std::optional<FoundProfiles> FindCredentialProfiles(const ProfileSources& sources,
                                                    std::vector<std::string>& warnings);
std::optional<Profiles> findCredentialProfiles(const ProfileSources& sources);

// The first profile named `profileName`, or nullptr.
const apiCredentialsProfile* credentialProfile(const Profiles& credentialProfiles,
                                               std::string_view profileName);

// Fails with "Unable to find profile: %s" when a credentials file exists but
// lacks the profile, or "invalid API credentials" when no file exists and the
// key or the secret is empty after the environment variables. Credentials
// from a file are returned as they are, even with an empty field.
// `warnings` gets one line for each file skipped (with its reason), one when
// options or variables that were set are ignored because a file was found,
// and one when the file is the working directory's. When `service` is given,
// it receives the service keys of the profile the credentials came from
// (nothing when they came from options or variables).
Result<apiCredentials> getCredentials(const ProfileSources& sources, std::string_view paramKey,
                                      std::string_view paramSecret, std::string_view profile,
                                      std::vector<std::string>* warnings = nullptr,
                                      ProfileService* service = nullptr);

// Appends `profile` to `path`/credentials, or with `replace` puts it in place
// of the first profile of that name (appending when there is none). Without
// `replace`, fails when the name is taken ("Profile name \"%s\" already
// exists"), writing nothing; fails, writing nothing, when an existing file
// cannot be read or decoded (its content would be lost). Holds the
// directory's lock from the read to the rename. The directory ends up 0700
// and the file 0600; the file is replaced atomically, through a symbolic
// link when it is one.
Status writeCredentials(const std::string& path, const apiCredentialsProfile& profile,
                        bool replace = false);

}  // namespace quelto::cli
