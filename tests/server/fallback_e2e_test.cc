// The client's offline fallback against the real service: a copy kept at
// each fetch carries env and exec through the service being stopped; a 404
// or 401 removes it; a changed or expired copy is refused; and nothing is
// kept without --fallback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/fallback_cache.h"
#include "server_process.h"

namespace quelto::server {
namespace {

using quelto::testing::SubprocessResult;
using quelto::testing::TempDir;
using testing::RunClient;
using testing::ServerProcess;

// Each test starts with a SQLite store, a running server, a fresh credential and a set "web"
// imported from .env. The PEM value is a YAML block holding a quote, an apostrophe and $HOME, to
// show the offline copy keeps text verbatim.
class Fallback : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = *testing::MakeStore("sqlite", dir_);
    // The server is held in an optional, so StopService can destroy it mid-test while url_ still
    // names its now-closed address.
    server_.emplace(store_);
    ASSERT_TRUE(server_->started());
    url_ = server_->url();
    credential_ = testing::IssueWithAdmin(store_, testing::UniqueAccount("offline"));
    dir_.WriteFile(".env", "A: one\nPEM: |\n  -----BEGIN KEY-----\n  x'y\"z $HOME\n");
    ASSERT_EQ(Client({"import", "web", ".env"}).exit_status, 0);
  }

  SubprocessResult Client(std::vector<std::string> args) {
    return RunClient(url_, credential_, dir_.path().string(), std::move(args));
  }
  SubprocessResult ClientAs(const Credentials& credential, std::vector<std::string> args) {
    return RunClient(url_, credential, dir_.path().string(), std::move(args));
  }

  // The cache lies under the same directory that Client passes to the client as its home.
  std::string CacheDir() const { return dir_.Join(".quelto/cache"); }
  // Returns an empty list when the cache directory was never created, so tests can assert that
  // nothing was kept.
  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> files;
    if (!std::filesystem::exists(CacheDir())) return files;
    for (const auto& entry : std::filesystem::directory_iterator(CacheDir())) {
      files.push_back(entry.path().string());
    }
    return files;
  }
  // An offline copy is bound to the service URL, the API key and the set name. Tests that write
  // copies themselves use this binding so the client finds them.
  cli::CacheBinding Binding(const std::string& name) const {
    return {url_, credential_.ApiKey, name};
  }
  void StopService() { server_.reset(); }

  TempDir dir_;
  testing::StoreUnderTest store_;
  std::optional<ServerProcess> server_;
  std::string url_;
  Credentials credential_;
};

// The expected "web" set as JSON. The PEM block scalar keeps its trailing newline.
constexpr char kWebJson[] = R"({"A":"one","PEM":"-----BEGIN KEY-----\nx'y\"z $HOME\n"})";

TEST_F(Fallback, CarriesEnvAndExecThroughAStoppedService) {
  auto fetched = Client({"env", "web", "--fallback", "--env-output", "json"});
  ASSERT_EQ(fetched.exit_status, 0) << fetched.Describe();
  EXPECT_EQ(nlohmann::json::parse(fetched.out), nlohmann::json::parse(kWebJson));
  EXPECT_EQ(fetched.err, "");
  ASSERT_EQ(CacheFiles().size(), 1u);
  // The cache directory must be 0700 and the copy 0600, with no other mode bits set.
  struct stat st {};
  ASSERT_EQ(::stat(CacheDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(CacheFiles()[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  StopService();
  auto offline = Client({"env", "web", "--fallback", "--env-output", "json"});
  ASSERT_EQ(offline.exit_status, 0) << offline.Describe();
  EXPECT_EQ(offline.out, fetched.out);
  // One warning line naming the copy's age and why the service was not used.
  EXPECT_TRUE(offline.err.starts_with("warning: using the offline copy of \"web\" fetched "))
      << offline.err;
  EXPECT_NE(offline.err.find("s ago: Get \"" + url_ + "/configsets/web\": dial tcp"),
            std::string::npos)
      << offline.err;
  // The first newline is the last character, so the warning is exactly one line.
  EXPECT_EQ(offline.err.find('\n'), offline.err.size() - 1) << offline.err;

  auto exec = Client({"exec", "web", "--fallback", "--", "printenv", "PEM"});
  ASSERT_EQ(exec.exit_status, 0) << exec.Describe();
  // printenv prints its own newline after the value's trailing one, hence two at the end.
  EXPECT_EQ(exec.out, "-----BEGIN KEY-----\nx'y\"z $HOME\n\n");

  // Without --fallback the copy is not used.
  auto plain = Client({"env", "web"});
  EXPECT_EQ(plain.exit_status, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_NE(plain.err.find("connection refused"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find("offline"), std::string::npos) << plain.err;

  // Another set has no copy: the fetch's error, after a warning.
  auto other = Client({"env", "api", "--fallback"});
  EXPECT_EQ(other.exit_status, 1);
  EXPECT_TRUE(other.err.starts_with("warning: no offline copy of \"api\" to fall back on\nGet "))
      << other.err;
}

TEST_F(Fallback, TheProfileKeyTurnsItOn) {
  // A default profile with fallback: true makes plain env keep a copy and use it later without
  // --fallback. --fallback-max-age is then accepted.
  dir_.WriteFile(".quelto/credentials",
                 "- profile: default\n  credentials:\n    api_key: " + credential_.ApiKey +
                     "\n    secret: " + credential_.Secret + "\n  fallback: true\n");
  ASSERT_EQ(Client({"env", "web"}).exit_status, 0);
  ASSERT_EQ(CacheFiles().size(), 1u);
  StopService();
  auto offline = Client({"env", "web", "--fallback-max-age", "1h"});
  ASSERT_EQ(offline.exit_status, 0) << offline.Describe();
  EXPECT_NE(offline.err.find("warning: using the offline copy of \"web\""), std::string::npos);
  EXPECT_NE(offline.out.find("A='one'\n"), std::string::npos) << offline.out;
}

TEST_F(Fallback, NothingIsKeptWithoutFallback) {
  ASSERT_EQ(Client({"env", "web"}).exit_status, 0);
  ASSERT_EQ(Client({"exec", "web", "--", "true"}).exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join(".quelto")));
  // --fallback-max-age without fallback enabled is a usage error.
  auto refused = Client({"env", "web", "--fallback-max-age", "1h"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_TRUE(refused.err.starts_with("Incorrect Usage: --fallback-max-age needs --fallback"))
      << refused.err;
}

TEST_F(Fallback, ADeletedSetOrRevokedKeyTakesItsCopyAlong) {
  ASSERT_EQ(Client({"env", "web", "--fallback"}).exit_status, 0);
  ASSERT_EQ(CacheFiles().size(), 1u);
  ASSERT_EQ(Client({"delete", "web"}).exit_status, 0);
  // The 404 never falls back, and removes the copy even without --fallback.
  auto gone = Client({"env", "web"});
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_NE(gone.err.find("404 Not Found"), std::string::npos) << gone.Describe();
  EXPECT_TRUE(CacheFiles().empty());

  // A revoked key: 401, and its copy goes too.
  ASSERT_EQ(Client({"import", "web", ".env"}).exit_status, 0);
  // The second credential is issued through the client, and its copy of "web" is kept under its
  // own API key.
  auto created = Client({"credentials", "create", "--name", "ci"});
  ASSERT_EQ(created.exit_status, 0) << created.Describe();
  auto issued = nlohmann::json::parse(created.out);
  Credentials second =
      NewCredentials(credential_.AccountId, "ci", issued["apikey"], issued["secret"]);
  ASSERT_EQ(ClientAs(second, {"env", "web", "--fallback"}).exit_status, 0);
  ASSERT_EQ(CacheFiles().size(), 1u);
  ASSERT_EQ(Client({"credentials", "revoke", second.ApiKey}).exit_status, 0);
  // A 401 must not fall back to the copy, and it must remove that copy.
  auto revoked = ClientAs(second, {"env", "web", "--fallback"});
  EXPECT_EQ(revoked.exit_status, 1);
  EXPECT_NE(revoked.err.find("401"), std::string::npos) << revoked.Describe();
  EXPECT_EQ(revoked.err.find("offline"), std::string::npos) << revoked.Describe();
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(Fallback, AChangedCopyIsIgnoredWithAWarning) {
  ASSERT_EQ(Client({"env", "web", "--fallback"}).exit_status, 0);
  ASSERT_EQ(CacheFiles().size(), 1u);
  const std::string path = CacheFiles()[0];
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // XOR with 0x20 flips one bit of the middle byte. The copy no longer opens, so the client warns
  // and then reports the fetch error.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  StopService();
  auto refused = Client({"env", "web", "--fallback"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with(
      "warning: ignoring the offline copy of \"web\": it does not open (another secret, or "
      "changed)\nGet \"" +
      url_ + "/configsets/web\": dial tcp"))
      << refused.err;
}

// The service is stopped first. Each case writes a copy dated now minus age with the fixture's
// secret, then runs env with --fallback.
TEST_F(Fallback, OnlyACopyWithinTheMaximumAgeIsUsed) {
  StopService();
  ConfigMap set;
  set.name = "web";
  set.key_values = KeyValues{{"A", "old"}};
  // Seconds since the epoch, the unit in which StoreCachedSet takes the copy's fetch time.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  struct Case {
    std::int64_t age;
    std::vector<std::string> options;
    bool used;
    std::string warning;  // the start of the line: the age may have grown a second
    std::string tail = "";
  };
  // With the default limit of 24h, a 23h copy is used and a 2d2h copy refused. --fallback-max-age
  // 3d admits the 2d2h copy, 90s refuses a 10m copy, and a negative age means a copy dated in the
  // future, which is refused.
  const Case cases[] = {
      {23 * 3600, {}, true, "warning: using the offline copy of \"web\" fetched 23h"},
      {2 * 86400 + 7200,
       {},
       false,
       "warning: ignoring the offline copy of \"web\": it is 2d2h",
       " old, older than --fallback-max-age 24h\nGet "},
      {2 * 86400 + 7200,
       {"--fallback-max-age", "3d"},
       true,
       "warning: using the offline copy of \"web\" fetched 2d2h ago"},
      {600,
       {"--fallback-max-age", "90s"},
       false,
       "warning: ignoring the offline copy of \"web\": it is 10m",
       " old, older than --fallback-max-age 90s\nGet "},
      {-86400,
       {},
       false,
       "warning: ignoring the offline copy of \"web\": it is dated in the future\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    ASSERT_TRUE(
        cli::StoreCachedSet(CacheDir(), Binding("web"), credential_.Secret, set, now - c.age).ok());
    std::vector<std::string> args = {"env", "web", "--fallback"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto run = Client(args);
    EXPECT_EQ(run.exit_status, c.used ? 0 : 1) << run.Describe();
    EXPECT_EQ(run.out, c.used ? "A='old'\n" : "");
    EXPECT_TRUE(run.err.starts_with(c.warning)) << run.err;
    // An empty tail matches at position 0, so cases without one pass this check.
    EXPECT_NE(run.err.find(c.tail), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace quelto::server
