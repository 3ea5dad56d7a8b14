// The client's management commands against the real service, on SQLite and
// on PostgreSQL: a set's life from import to delete, and a credential's from
// create to revoke.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server_process.h"

namespace quelto::server {
namespace {

using quelto::testing::TempDir;
using testing::RunClient;
using testing::ServerProcess;

// Each test runs once per store kind; SetUp skips the test when MakeStore returns nothing, and
// every run gets its own TempDir for the store and the client's home.
class ClientCommands : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto store = testing::MakeStore(GetParam(), dir_);
    if (!store) GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
    store_ = *store;
  }

  TempDir dir_;
  testing::StoreUnderTest store_;
};

TEST_P(ClientCommands, ListLockUnlockAndDeleteALockedSet) {
  ServerProcess server(store_);
  ASSERT_TRUE(server.started());
  // A fresh account per test keeps the list below down to the two sets this test imports, which
  // the JSON size check relies on.
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("mgmt"));
  const std::string home = dir_.path().string();
  // Binds the server URL, credential and home directory, so each call only supplies the client's
  // arguments.
  auto client = [&](std::vector<std::string> args) {
    return RunClient(server.url(), credential, home, std::move(args));
  };
  // The client reads .env relative to its working directory, so both imports below load the keys A
  // and B.
  dir_.WriteFile(".env", "A: one\nB: two\n");
  ASSERT_EQ(client({"import", "web", ".env"}).exit_status, 0);
  ASSERT_EQ(client({"import", "api", ".env"}).exit_status, 0);

  auto listed = client({"list"});
  ASSERT_EQ(listed.exit_status, 0) << listed.Describe();
  // The first line must match the text table's header exactly, spacing included.
  EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')), "NAME  STATE     KEYS  HASH");
  // The api row shows the writable state and 2 keys (A and B from .env), followed by the hash.
  EXPECT_NE(listed.out.find("\napi   writable     2  "), std::string::npos) << listed.out;
  // Rows are sorted by name: api comes before web although web was imported first.
  EXPECT_LT(listed.out.find("\napi "), listed.out.find("\nweb "));
  auto as_json = client({"list", "--output", "json"});
  ASSERT_EQ(as_json.exit_status, 0);
  EXPECT_EQ(nlohmann::json::parse(as_json.out).size(), 2u);

  auto locked = client({"lock", "web"});
  ASSERT_EQ(locked.exit_status, 0) << locked.Describe();
  EXPECT_EQ(nlohmann::json::parse(locked.out)["state"], "locked");
  // Importing into a locked set fails with exit status 1 and puts the server's message on stderr.
  auto refused = client({"import", "web", ".env"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("Configuration is locked"), std::string::npos) << refused.Describe();
  auto unlocked = client({"unlock", "web"});
  EXPECT_EQ(nlohmann::json::parse(unlocked.out)["state"], "writable");
  EXPECT_EQ(client({"import", "web", ".env"}).exit_status, 0);

  // The set is locked before the delete, to show that a lock does not block deletion.
  ASSERT_EQ(client({"lock", "api"}).exit_status, 0);
  auto deleted = client({"delete", "api"});
  ASSERT_EQ(deleted.exit_status, 0) << deleted.Describe();
  EXPECT_EQ(nlohmann::json::parse(deleted.out)["name"], "api");
  // After the delete, both reading and locking the set report the server's not-found answer.
  auto gone = client({"env", "api"});
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_NE(gone.err.find("Not Found"), std::string::npos);
  auto lock_missing = client({"lock", "api"});
  EXPECT_EQ(lock_missing.exit_status, 1);
  EXPECT_NE(lock_missing.err.find("404 Not Found"), std::string::npos);
}

TEST_P(ClientCommands, CredentialsCreateListAndRevoke) {
  ServerProcess server(store_);
  ASSERT_TRUE(server.started());
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("keys"));
  const std::string home = dir_.path().string();

  auto created = RunClient(server.url(), credential, home, {"credentials", "create", "--name", "ci"});
  ASSERT_EQ(created.exit_status, 0) << created.Describe();
  auto issued = nlohmann::json::parse(created.out);
  Credentials second =
      NewCredentials(credential.AccountId, "ci", issued["apikey"], issued["secret"]);
  EXPECT_FALSE(second.Secret.empty());

  // The new credential works and sees the first one in the list.
  auto listed = RunClient(server.url(), second, home, {"credentials", "list"});
  ASSERT_EQ(listed.exit_status, 0) << listed.Describe();
  EXPECT_NE(listed.out.find(second.ApiKey + "  ci\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(credential.ApiKey), std::string::npos);
  EXPECT_EQ(listed.out.find(second.Secret), std::string::npos);

  auto revoked = RunClient(server.url(), credential, home, {"credentials", "revoke", second.ApiKey});
  ASSERT_EQ(revoked.exit_status, 0) << revoked.Describe();
  EXPECT_EQ(nlohmann::json::parse(revoked.out)["secret"], "");
  auto refused = RunClient(server.url(), second, home, {"list"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("401"), std::string::npos) << refused.Describe();
}

// The name generator turns each parameter into the test name suffix, e.g.
// Stores/ClientCommands.X/sqlite.
INSTANTIATE_TEST_SUITE_P(Stores, ClientCommands, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace quelto::server
