// Credential profiles: reading the file, precedence, and adding a profile.
#include "cli/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "support/temp_dir.h"

namespace quelto::cli {
namespace {

using quelto::testing::ReadFile;
using quelto::testing::TempDir;

// One decoding case; the comment on expected gives its three forms.
struct DecodeCase {
  std::string text;
  // "error", "null" or the decoded profiles as name:key:secret lines
  std::string expected;
};

// Turns the decoded Result into one comparable string. It distinguishes a failure, a null document
// and a list, listing the list one profile per line.
std::string Describe(const Result<std::optional<Profiles>>& decoded) {
  if (!decoded.ok()) return "error";
  if (!decoded->has_value()) return "null";
  std::string out;
  for (const apiCredentialsProfile& p : **decoded) {
    out += p.profile + ":" + p.credentials.api_key + ":" + p.credentials.secret + "\n";
  }
  return out;
}

class CredentialsFileDecoding : public ::testing::TestWithParam<DecodeCase> {};

// The input text is printed on failure, since several rows differ only in a few characters.
TEST_P(CredentialsFileDecoding, Decodes) {
  EXPECT_EQ(Describe(DecodeCredentialProfiles(GetParam().text)), GetParam().expected)
      << GetParam().text;
}

// An empty text, a lone comment and "[]" all decode to an empty list, while "~", "null" and "---"
// decode to null. Nesting counts the sequence and the mapping too: 62 brackets plus those two
// levels is 64 and decodes, while 63 brackets makes 65 and fails.
INSTANTIATE_TEST_SUITE_P(
    Table, CredentialsFileDecoding,
    ::testing::Values(
        DecodeCase{"", ""}, DecodeCase{"# only a comment\n", ""}, DecodeCase{"[]\n", ""},
        DecodeCase{"~\n", "null"}, DecodeCase{"null", "null"}, DecodeCase{"---\n", "null"},
        DecodeCase{"- profile: default\n  credentials:\n    api_key: K\n    secret: S\n",
                   "default:K:S\n"},
        // other keys are ignored; scalars keep their text
        DecodeCase{"- profile: 007\n  extra: [1, 2]\n  credentials: {api_key: 1.50, secret: "
                   "'a b', more: {x: 1}}\n",
                   "007:1.50:a b\n"},
        // a profile without credentials, or with null ones, has an empty pair
        DecodeCase{"- profile: a\n- profile: b\n  credentials: ~\n", "a::\nb::\n"},
        DecodeCase{"- {profile: a, credentials: &c {api_key: k, secret: s}}\n"
                   "- {profile: b, credentials: *c}\n",
                   "a:k:s\nb:k:s\n"},
        // only the first document is read
        DecodeCase{"- profile: a\n---\n: : : [\n", "a::\n"},
        // the wrong shapes
        DecodeCase{"profile: a\n", "error"}, DecodeCase{"hello\n", "error"},
        DecodeCase{"- a\n", "error"}, DecodeCase{"- profile: [a]\n", "error"},
        DecodeCase{"- profile: a\n  credentials: text\n", "error"},
        DecodeCase{"- profile: a\n  credentials:\n    secret: {x: y}\n", "error"},
        DecodeCase{"- [unclosed\n", "error"}, DecodeCase{"- *nowhere\n", "error"},
        // texts that are not UTF-8 are written as !!binary and read back as bytes
        DecodeCase{"- profile: !!binary //4=\n  credentials:\n    api_key: !!binary S0VZ\n"
                   "    secret: !!binary |\n      U0VD\n      UkVU\n",
                   "\xff\xfe:KEY:SECRET\n"},
        DecodeCase{"- profile: !!binary '%%'\n", "error"},
        // nesting as deep as an environment file's bound, and one level more
        DecodeCase{"- profile: a\n  x: " + std::string(62, '[') + std::string(62, ']') + "\n",
                   "a::\n"},
        DecodeCase{"- profile: a\n  x: " + std::string(63, '[') + std::string(63, ']') + "\n",
                   "error"}));

// A credentials file is read only when it is a regular file of at most 1 MiB
// whose nesting stays within bounds; anything else is refused with the reason
// instead of being read without end.
TEST(ReadCredentialProfiles, RefusesWhatCannotBeACredentialsFile) {
  // Each case builds its credentials entry in a separate directory under one temp home, so the
  // cases do not disturb one another.
  TempDir home;
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"device", [](const std::string& f) { std::filesystem::create_symlink("/dev/zero", f); },
       "not a regular file"},
      {"pipe", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "not a regular file"},
      {"directory", [](const std::string& f) { std::filesystem::create_directories(f); },
       "not a regular file"},
      {"large",
       [](const std::string& f) {
         // The size check: 1 MiB plus one '#' after a valid first line exceeds the cap by at least
         // one byte.
         std::ofstream(f) << "- profile: a\n" << std::string((1 << 20) + 1, '#') << "\n";
       },
       "larger than 1 MiB"},
      {"deep", [](const std::string& f) { std::ofstream(f) << std::string(80'000, '['); },
       "nested deeper than 64 levels at line 1, column 65"},
      {"deeper", [](const std::string& f) { std::ofstream(f) << std::string(1'000'000, '['); },
       "nested deeper than 64 levels at line 1, column 65"},
      {"latin1", [](const std::string& f) { std::ofstream(f) << "- profile: caf\xe9\n"; },
       "not YAML: incomplete UTF-8 octet sequence at line 1, column 15"},
  };
  for (const Case& c : cases) {
    const std::string dir = home.Join(c.name);
    std::filesystem::create_directories(dir);
    c.make(dir + "/credentials");
    // Each refusal must be an error whose message names the full credentials path and the reason.
    Result<std::optional<Profiles>> read = ReadCredentialProfiles(dir);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_NE(read.error().message().find(dir + "/credentials"), std::string::npos)
        << read.error().message();
    EXPECT_NE(read.error().message().find(c.reason), std::string::npos)
        << c.name << ": " << read.error().message();
  }
}

// Puts the user's .quelto under one temp dir and the working directory's under another. Tests then
// write files into either and set the environment fields directly.
class Precedence : public ::testing::Test {
 protected:
  Precedence() {
    sources_.default_path = (home_.path() / ".quelto").string();
    sources_.cur_dir_path = (work_.path() / ".quelto").string();
  }
  void WriteUserFile(const std::string& text) { home_.WriteFile(".quelto/credentials", text); }
  void WriteWorkFile(const std::string& text) { work_.WriteFile(".quelto/credentials", text); }
  // Folds the result into "key:secret" or "error: message", so each expectation is one string
  // comparison.
  std::string Resolve(std::string key, std::string secret, std::string profile,
                      std::vector<std::string>* warnings = nullptr) {
    Result<apiCredentials> c = getCredentials(sources_, key, secret, profile, warnings);
    return c.ok() ? c->api_key + ":" + c->secret : "error: " + c.error().message();
  }

  TempDir home_, work_;
  ProfileSources sources_;
};

// With no file at all, the options and the environment are combined field by field, and the
// profile name is ignored. A secret missing from both gives the invalid-credentials error.
TEST_F(Precedence, WithoutFilesOptionsWinOverEnvironmentEachOnItsOwn) {
  EXPECT_EQ(Resolve("", "", ""), "error: invalid API credentials");
  sources_.env_api_key = "EK";
  sources_.env_api_secret = "ES";
  EXPECT_EQ(Resolve("", "", ""), "EK:ES");
  EXPECT_EQ(Resolve("K", "", "whatever"), "K:ES");
  EXPECT_EQ(Resolve("", "S", ""), "EK:S");
  sources_.env_api_secret = "";
  EXPECT_EQ(Resolve("K", "", ""), "error: invalid API credentials");
}

// A user file that exists, even an empty one, switches to profile lookup, defaulting to "default".
// Options and environment are then not consulted, so a missing profile is an error.
TEST_F(Precedence, AnEmptyUserFileHidesOptionsAndEnvironment) {
  WriteUserFile("");
  sources_.env_api_key = "EK";
  sources_.env_api_secret = "ES";
  EXPECT_EQ(Resolve("K", "S", ""), "error: Unable to find profile: default");
  EXPECT_EQ(Resolve("K", "S", "prod"), "error: Unable to find profile: prod");
}

// The working directory's file is used when the user file is absent, undecodable or null. Once the
// user file holds a list, lookup uses it: names are case-sensitive, the first duplicate wins, and
// a profile without credentials yields empty strings rather than an error.
TEST_F(Precedence, UserFileThenWorkingDirectory) {
  const std::string work = "- profile: default\n  credentials: {api_key: WK, secret: WS}\n";
  WriteWorkFile(work);
  EXPECT_EQ(Resolve("", "", ""), "WK:WS");
  WriteUserFile("not: [a, list\n");  // undecodable: as if absent
  EXPECT_EQ(Resolve("", "", ""), "WK:WS");
  WriteUserFile("~\n");  // the null document: as if absent
  EXPECT_EQ(Resolve("", "", ""), "WK:WS");
  WriteUserFile(
      "- profile: Default\n  credentials: {api_key: U0, secret: S0}\n"
      "- profile: default\n  credentials: {api_key: U1, secret: S1}\n"
      "- profile: default\n  credentials: {api_key: U2, secret: S2}\n"
      "- profile: empty\n");
  EXPECT_EQ(Resolve("", "", ""), "U1:S1");  // exact case, first of the duplicates
  EXPECT_EQ(Resolve("K", "S", "Default"), "U0:S0");
  EXPECT_EQ(Resolve("K", "S", "empty"), ":");  // returned as it is, even empty
}

// The order stays; what it passes over is told, one line each.
TEST_F(Precedence, WarnsAboutWhatTheOrderPassesOver) {
  const std::string user = home_.Join(".quelto/credentials");
  const std::string work = work_.Join(".quelto/credentials");
  const std::string profile = "- profile: default\n  credentials: {api_key: K, secret: S}\n";
  struct Case {
    std::string user_file, work_file;  // "-": none
    std::string key, secret, env_key, env_secret;
    std::string resolved;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"-", "-", "K", "S", "EK", "ES", "K:S", {}},
      {profile, "-", "", "", "", "", "K:S", {}},
      {profile,
       "-",
       "OK",
       "OS",
       "",
       "",
       "K:S",
       {"--apikey, --secret ignored: a credentials file was found, profile \"default\" of " + user +
        " is used"}},
      {profile,
       "-",
       "",
       "OS",
       "EK",
       "",
       "K:S",
       {"--secret, QUELTO_API_KEY ignored: a credentials file was found, profile \"default\" of " +
        user + " is used"}},
      {"",
       "-",
       "OK",
       "",
       "",
       "",
       "error: Unable to find profile: default",
       {"--apikey ignored: a credentials file was found, profile \"default\" of " + user +
        " is used"}},
      {"{not: a list}\n",
       "-",
       "",
       "",
       "EK",
       "ES",
       "EK:ES",
       {"skipping credentials file: " + user + ": not a list of credential profiles"}},
      {"- profile: [\n",
       profile,
       "",
       "",
       "",
       "",
       "K:S",
       {"skipping credentials file: " + user +
            ": not YAML: did not find expected node content at line 2, column 1, while parsing a "
            "flow node started at line 2, column 1",
        "using the working directory's credentials file, profile \"default\" of " + work}},
  };
  for (const Case& c : cases) {
    // Both .quelto directories are removed before each case so files from an earlier case cannot
    // change the order.
    std::filesystem::remove_all(home_.Join(".quelto"));
    std::filesystem::remove_all(work_.Join(".quelto"));
    if (c.user_file != "-") WriteUserFile(c.user_file);
    if (c.work_file != "-") WriteWorkFile(c.work_file);
    sources_.env_api_key = c.env_key;
    sources_.env_api_secret = c.env_secret;
    std::vector<std::string> warnings;
    EXPECT_EQ(Resolve(c.key, c.secret, "", &warnings), c.resolved) << c.user_file;
    EXPECT_EQ(warnings, c.warnings) << c.user_file;
  }
}

// Returns the permission bits, set-id and sticky bits included, or 0 when stat fails. A missing
// path therefore fails any comparison with 0700 or 0600.
mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Missing directories are created down the whole path, each with mode 0700, and the file gets
// 0600. The empty api_key and the secret "true" are double-quoted so they read back as strings.
// Only the file and its lock remain afterward.
TEST(WriteCredentials, AppendsInTheCanonicalLayoutOwnerOnly) {
  TempDir home;
  const std::string dir = home.Join("deep/er/.quelto");
  ASSERT_TRUE(writeCredentials(dir, {"default", {"KEY1", "c2VjcmV0"}}).ok());
  ASSERT_TRUE(writeCredentials(dir, {"ci", {"", "true"}}).ok());
  EXPECT_EQ(ReadFile(dir + "/credentials"),
            "- profile: default\n"
            "  credentials:\n"
            "    api_key: KEY1\n"
            "    secret: c2VjcmV0\n"
            "- profile: ci\n"
            "  credentials:\n"
            "    api_key: \"\"\n"
            "    secret: \"true\"\n");
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(home.Join("deep")), 0700u);
  EXPECT_EQ(Mode(dir + "/credentials"), 0600u);
  // Nothing else is left in the directory but the writers' lock file.
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    entries.insert(e.path().filename().string());
  }
  EXPECT_EQ(entries, (std::set<std::string>{"credentials", "credentials.lock"}));
  EXPECT_EQ(Mode(dir + "/credentials.lock"), 0600u);
}

// With replace, an existing profile is rewritten at its own position and a new one is appended.
// Without replace, a duplicate name is an error.
TEST(WriteCredentials, ReplaceChangesTheNamedProfileInPlace) {
  TempDir home;
  const std::string dir = home.Join(".quelto");
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(writeCredentials(dir, {name, {"K", ""}}).ok());
  }
  ASSERT_TRUE(writeCredentials(dir, {"b", {"K2", "S2"}}, /*replace=*/true).ok());
  ASSERT_TRUE(writeCredentials(dir, {"d", {"K3", "S3"}}, /*replace=*/true).ok());
  EXPECT_EQ(Describe(ReadCredentialProfiles(dir)), "a:K:\nb:K2:S2\nc:K:\nd:K3:S3\n");
  Status again = writeCredentials(dir, {"b", {"x", "y"}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Profile name \"b\" already exists");
}

// A name that is not UTF-8 is written as !!binary and found again.
TEST(WriteCredentials, OddProfileNamesAreFoundAgain) {
  TempDir home;
  const std::string dir = home.Join(".quelto");
  const std::vector<std::string> names = {
      "\xff\xfe", "caf\xe9", "0x1F", "- x", "\xc3\xa9t\xc3\xa9", std::string(200, '\x80')};
  for (const std::string& name : names) {
    ASSERT_TRUE(writeCredentials(dir, {name, {"K-" + name, "S"}}).ok());
  }
  // credentialsFromPath yields no value when nothing could be read; credentialProfile returns
  // nullptr when the name is absent.
  std::optional<Profiles> read = credentialsFromPath(dir);
  ASSERT_TRUE(read.has_value());
  for (const std::string& name : names) {
    const apiCredentialsProfile* found = credentialProfile(*read, name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->credentials.api_key, "K-" + name);
  }
}

// A symbolic link stays a link; the file it leads to gets the profiles.
TEST(WriteCredentials, WritesThroughASymbolicLink) {
  // The first link target is absolute and the second relative. "../dotfiles/quelto" is resolved
  // from .quelto, just as the absolute one is.
  TempDir home;
  const std::string dir = home.Join(".quelto");
  std::filesystem::create_directories(dir);
  home.WriteFile("dotfiles/quelto", "- profile: old\n");
  for (const std::string& target :
       {home.Join("dotfiles/quelto"), std::string("../dotfiles/quelto")}) {
    // Drops the previous link so each pass makes a fresh one.
    std::filesystem::remove(dir + "/credentials");
    std::filesystem::create_symlink(target, dir + "/credentials");
    // The profile name carries the target's length. The relative target is 18 characters long,
    // hence "new-18" in the expected list.
    ASSERT_TRUE(writeCredentials(dir, {"new-" + std::to_string(target.size()), {"k", "s"}}).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(dir + "/credentials")) << target;
  }
  EXPECT_EQ(
      Describe(ReadCredentialProfiles(dir)),
      "old::\nnew-" + std::to_string(home.Join("dotfiles/quelto").size()) + ":k:s\nnew-18:k:s\n");
  // The file behind the link is narrowed to 0600, not the link.
  EXPECT_EQ(Mode(home.Join("dotfiles/quelto")), 0600u);
}

// A refused write leaves the file byte for byte, the comment line included.
TEST(WriteCredentials, RefusesADuplicateNameAndLeavesTheFile) {
  TempDir home;
  const std::string dir = home.Join(".quelto");
  const std::string original = "# mine\n- {profile: dup, credentials: {api_key: a, secret: b}}\n";
  home.WriteFile(".quelto/credentials", original);
  Status status = writeCredentials(dir, {"dup", {"x", "y"}});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Profile name \"dup\" already exists");
  EXPECT_EQ(ReadFile(dir + "/credentials"), original);
}

// A file that decodes to the wrong shape is not overwritten, and the error names its path.
TEST(WriteCredentials, RefusesToReplaceAnUndecodableFile) {
  TempDir home;
  const std::string dir = home.Join(".quelto");
  const std::string original = "profile: not a list\n";
  home.WriteFile(".quelto/credentials", original);
  Status status = writeCredentials(dir, {"new", {"x", "y"}});
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find(dir + "/credentials"), std::string::npos)
      << status.error().message();
  EXPECT_EQ(ReadFile(dir + "/credentials"), original);
}

// A directory in the file's place makes the write fail, naming the path, and the directory stays.
TEST(WriteCredentials, RefusesAFileThatCannotBeRead) {
  TempDir home;
  const std::string dir = home.Join(".quelto");
  std::filesystem::create_directories(dir + "/credentials");  // a directory, not a file
  Status status = writeCredentials(dir, {"new", {"x", "y"}});
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find(dir + "/credentials"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/credentials"));
}

// Wider modes left by others are narrowed to 0700 and 0600. A null document becomes a one-item
// list, with no "~" left over.
TEST(WriteCredentials, NarrowsWiderPermissionsAndKeepsTheNullDocumentOut) {
  TempDir home;
  const std::string dir = home.Join(".quelto");
  home.WriteFile(".quelto/credentials", "~\n");
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/credentials").c_str(), 0644), 0);
  ASSERT_TRUE(writeCredentials(dir, {"default", {"k", "s"}}).ok());
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(dir + "/credentials"), 0600u);
  EXPECT_EQ(ReadFile(dir + "/credentials"),
            "- profile: default\n  credentials:\n    api_key: k\n    secret: s\n");
}

// Unknown keys and values survive as written, such as "yes" and "8080". The key "on" is quoted so
// it stays a string, and the alias comes out as a second copy of its mapping. The credentials and
// the service keys are written before the other keys. The second profile's service fields come out
// as endpoint, ca_file and allow_http.
TEST(WriteCredentials, KeepsServiceKeysAndKeysItDoesNotKnow) {
  TempDir home;
  const std::string dir = home.Join(".quelto");
  home.WriteFile(".quelto/credentials",
                 "- profile: ci\n"
                 "  fallback: {endpoint: 'https://b.example', retries: 3}\n"
                 "  credentials: {api_key: K, secret: S, note: \"8080\", on: yes}\n"
                 "  allow_http: yes\n"
                 "  endpoint: http://10.0.0.5:8080\n"
                 "  tags: [a, ~, true, '1', &x {k: v}, *x]\n");
  apiCredentialsProfile laptop{"laptop", {"K2", "S2"}};
  laptop.service = {"https://quelto.example.com/q", "/etc/quelto/ca.pem", "true"};
  ASSERT_TRUE(writeCredentials(dir, laptop).ok());
  const std::string written = ReadFile(dir + "/credentials");
  EXPECT_EQ(written,
            "- profile: ci\n"
            "  credentials:\n"
            "    api_key: K\n"
            "    secret: S\n"
            "    note: \"8080\"\n"
            "    \"on\": yes\n"
            "  endpoint: http://10.0.0.5:8080\n"
            "  allow_http: yes\n"
            "  fallback:\n"
            "    endpoint: https://b.example\n"
            "    retries: 3\n"
            "  tags:\n"
            "  - a\n"
            "  - ~\n"
            "  - true\n"
            "  - \"1\"\n"
            "  - k: v\n"
            "  - k: v\n"
            "- profile: laptop\n"
            "  credentials:\n"
            "    api_key: K2\n"
            "    secret: S2\n"
            "  endpoint: https://quelto.example.com/q\n"
            "  ca_file: /etc/quelto/ca.pem\n"
            "  allow_http: true\n");
  // Written again unchanged: the form is stable.
  Result<std::optional<Profiles>> decoded = DecodeCredentialProfiles(written);
  ASSERT_TRUE(decoded.ok() && decoded->has_value());
  // Encoding the decoded text must reproduce it exactly, so a later write changes nothing it did
  // not need to.
  EXPECT_EQ(EncodeCredentialProfiles(**decoded).value(), written);
  EXPECT_EQ((**decoded)[0].service.allow_http, "yes");
  EXPECT_EQ((**decoded)[0].service.fallback, "");  // a mapping: another client's key
}

// A scalar fallback is read into the service fields, leaves other_keys empty, and is written back
// in place.
TEST(WriteCredentials, KeepsTheFallbackSwitch) {
  const std::string text =
      "- profile: laptop\n"
      "  credentials:\n"
      "    api_key: K\n"
      "    secret: S\n"
      "  allow_http: true\n"
      "  fallback: yes\n";
  Result<std::optional<Profiles>> decoded = DecodeCredentialProfiles(text);
  ASSERT_TRUE(decoded.ok() && decoded->has_value());
  EXPECT_EQ((**decoded)[0].service.fallback, "yes");
  EXPECT_TRUE((**decoded)[0].other_keys.empty());
  EXPECT_EQ(EncodeCredentialProfiles(**decoded).value(), text);
}

TEST(WriteCredentials, RefusesToRewriteKeysItCannotKeep) {
  // Each text has a key that is not a scalar, or an anchor that refers to itself. Such a file is
  // refused with the profile's name and left untouched.
  for (const std::string original : {"- profile: odd\n  ? [a, b]\n  : c\n",
                                     "- profile: odd\n  credentials: {? {a: b} : c}\n",
                                     "- profile: odd\n  loop: &a [*a]\n",
                                     "- profile: odd\n  tree: &t {a: *t, b: *t}\n"}) {
    TempDir home;
    const std::string dir = home.Join(".quelto");
    home.WriteFile(".quelto/credentials", original);
    Status status = writeCredentials(dir, {"new", {"x", "y"}});
    ASSERT_FALSE(status.ok()) << original;
    EXPECT_EQ(status.error().message(),
              "Credentials file " + dir +
                  "/credentials holds keys of profile \"odd\" that cannot be written back; not "
                  "overwriting it");
    EXPECT_EQ(ReadFile(dir + "/credentials"), original);
  }
}

TEST(WriteCredentials, ReportsADirectoryThatCannotBeMade) {
  TempDir home;
  home.WriteFile("file", "x");
  // A regular file stands where a directory must be made. The error must name that file.
  Status status = writeCredentials(home.Join("file/.quelto"), {"default", {"k", "s"}});
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find(home.Join("file")), std::string::npos)
      << status.error().message();
}

}  // namespace
}  // namespace quelto::cli

namespace quelto::cli {
namespace {

TEST(ProfileSourcesFromEnvironment, WithoutHomeTheUserDirectoryIsAtTheRoot) {
  // HOME is saved and restored before any check runs, so later tests see the environment unchanged
  // whatever the results.
  const char* saved = std::getenv("HOME");
  std::string saved_home = saved ? saved : "";
  ::unsetenv("HOME");
  ProfileSources unset = ProfileSourcesFromEnvironment();
  ::setenv("HOME", "/home/someone", 1);
  ProfileSources set = ProfileSourcesFromEnvironment();
  if (saved) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  // Without HOME the user directory sits at the root, while the working-directory path stays
  // relative.
  EXPECT_EQ(unset.default_path, "/.quelto");
  EXPECT_EQ(set.default_path, "/home/someone/.quelto");
  EXPECT_EQ(set.cur_dir_path, ".quelto");
}

}  // namespace
}  // namespace quelto::cli
