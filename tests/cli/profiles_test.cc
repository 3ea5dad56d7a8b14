// Credential profiles: reading the file, precedence, and adding a profile.
#include "cli/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quelto::cli {
namespace {

using quelto::testing::TempDir;

struct DecodeCase {
  std::string text;
  // "error", "null" or the decoded profiles as name:key:secret lines
  std::string expected;
};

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

TEST_P(CredentialsFileDecoding, Decodes) {
  EXPECT_EQ(Describe(DecodeCredentialProfiles(GetParam().text)), GetParam().expected)
      << GetParam().text;
}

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
        DecodeCase{"- [unclosed\n", "error"}, DecodeCase{"- *nowhere\n", "error"}));

class Precedence : public ::testing::Test {
 protected:
  Precedence() {
    sources_.default_path = (home_.path() / ".quelto").string();
    sources_.cur_dir_path = (work_.path() / ".quelto").string();
  }
  void WriteUserFile(const std::string& text) { home_.WriteFile(".quelto/credentials", text); }
  void WriteWorkFile(const std::string& text) { work_.WriteFile(".quelto/credentials", text); }
  std::string Resolve(std::string key, std::string secret, std::string profile) {
    Result<apiCredentials> c = getCredentials(sources_, key, secret, profile);
    return c.ok() ? c->api_key + ":" + c->secret : "error: " + c.error().message();
  }

  TempDir home_, work_;
  ProfileSources sources_;
};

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

TEST_F(Precedence, AnEmptyUserFileHidesOptionsAndEnvironment) {
  WriteUserFile("");
  sources_.env_api_key = "EK";
  sources_.env_api_secret = "ES";
  EXPECT_EQ(Resolve("K", "S", ""), "error: Unable to find profile: default");
  EXPECT_EQ(Resolve("K", "S", "prod"), "error: Unable to find profile: prod");
}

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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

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
  // Nothing else is left in the directory.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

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

TEST(WriteCredentials, RefusesAFileThatCannotBeRead) {
  TempDir home;
  const std::string dir = home.Join(".quelto");
  std::filesystem::create_directories(dir + "/credentials");  // a directory, not a file
  Status status = writeCredentials(dir, {"new", {"x", "y"}});
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find(dir + "/credentials"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/credentials"));
}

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

TEST(WriteCredentials, ReportsADirectoryThatCannotBeMade) {
  TempDir home;
  home.WriteFile("file", "x");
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
  EXPECT_EQ(unset.default_path, "/.quelto");
  EXPECT_EQ(set.default_path, "/home/someone/.quelto");
  EXPECT_EQ(set.cur_dir_path, ".quelto");
}

}  // namespace
}  // namespace quelto::cli
