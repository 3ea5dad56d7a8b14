// History and write preconditions with two quelto-server instances on one
// PostgreSQL database. Skipped unless run under scripts/with-postgres.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "loopback_http.h"
#include "postgres_service_fixture.h"
#include "server_process.h"

namespace quelto::server {
namespace {

using testing::Describe;
using testing::HttpAnswer;
using testing::JsonBody;
using testing::ServerProcess;
using testing::SignedCall;

// Each test gets a scratch database, a key file, two server processes on that one store and a
// credential issued by the admin command; the test is skipped when no shared cluster is
// configured.
class PostgresHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* cluster = testing::SharedClusterUrl();
    if (cluster == nullptr) GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
    database_ = std::make_unique<testing::ScratchDatabase>(cluster);
    ASSERT_TRUE(database_->ok()) << database_->error();
    store_ = testing::StoreUnderTest{database_->url(), testing::WriteKeyFile(dir_, "quelto.key")};
    // Both servers use the same store_, so they share rows and key file and either accepts the
    // credential.
    for (int i = 0; i < 2; ++i) servers_.push_back(std::make_unique<ServerProcess>(store_));
    ASSERT_TRUE(servers_[0]->started() && servers_[1]->started());
    // The admin issue counts as one audit event, hence the +1 in the audit check.
    credential_ = testing::IssueWithAdmin(store_, testing::UniqueAccount("history"));
  }

  // Runs `writers` calls at once, alternating between the two instances.
  std::vector<HttpAnswer> Race(int writers,
                               const std::function<HttpAnswer(const ServerProcess&, int)>& call) {
    // Sized up front so each thread writes only its own slot, with no lock.
    std::vector<HttpAnswer> answers(static_cast<std::size_t>(writers));
    // Each thread spins until all writers have started, so the calls are sent close together.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < writers) std::this_thread::yield();
        // Even indexes go to server 0 and odd ones to server 1.
        answers[static_cast<std::size_t>(i)] = call(*servers_[static_cast<std::size_t>(i % 2)], i);
      });
    }
    // Joined before returning because the threads hold answers and ready by reference.
    for (std::thread& t : threads) t.join();
    return answers;
  }

  quelto::testing::TempDir dir_;
  std::unique_ptr<testing::ScratchDatabase> database_;
  testing::StoreUnderTest store_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
  Credentials credential_;
};

// Every accepted change is one version; numbers run 1..N without gaps or
// repeats, whichever instance took the change.
TEST_F(PostgresHistory, ConcurrentChangesOnTwoInstancesNumberVersionsWithoutGaps) {
  // 8 writers over 3 rounds make 24 attempts; each must answer 200 or 400, and only 200 adds a
  // version.
  constexpr int kWriters = 8;
  constexpr int kRounds = 3;
  int accepted = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto answers = Race(kWriters, [&](const ServerProcess& server, int i) {
      // Each body is distinct per round and writer, e.g. "1-5" for round 1, writer 5.
      std::string body = R"({"name":"web","key_values":{"v":")" + std::to_string(round) + "-" +
                         std::to_string(i) + R"("}})";
      return SignedCall(server.port(), credential_, "POST", "/configsets", body);
    });
    for (const HttpAnswer& answer : answers) {
      if (answer.status == 200) {
        ++accepted;
      } else {
        EXPECT_EQ(answer.status, 400u) << Describe(answer);
      }
    }
  }
  ASSERT_GT(accepted, 0);
  HttpAnswer listed =
      SignedCall(servers_[1]->port(), credential_, "GET", "/configsets/web/versions?limit=1000");
  ASSERT_EQ(listed.status, 200u) << Describe(listed);
  std::vector<int> numbers;
  int creates = 0;
  for (const nlohmann::json& v : JsonBody(listed)) {
    numbers.push_back(v["version"].get<int>());
    if (v["action"] == "create") ++creates;
  }
  std::vector<int> expected;
  // The listing is newest first: with 5 accepted changes the numbers must be 5, 4, 3, 2, 1.
  for (int n = accepted; n >= 1; --n) expected.push_back(n);
  EXPECT_EQ(numbers, expected);
  // Only one version, whichever write came first, may record a create.
  EXPECT_EQ(creates, 1);
  HttpAnswer audit = SignedCall(servers_[0]->port(), credential_, "GET", "/audit?limit=1000");
  // One event per accepted change, after the admin's issue of the credential.
  EXPECT_EQ(JsonBody(audit).size(), static_cast<std::size_t>(accepted) + 1) << Describe(audit);
}

// Racing replaces that all name the same current hash: exactly one wins,
// the others are refused with 412 and change nothing.
TEST_F(PostgresHistory, IfMatchLetsExactlyOneOfRacingReplacesWin) {
  constexpr int kWriters = 8;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    // A fresh name each round, so earlier rounds' versions do not count toward the two expected.
    const std::string name = "race-" + std::to_string(round);
    HttpAnswer created = SignedCall(servers_[0]->port(), credential_, "POST", "/configsets",
                                    R"({"name":")" + name + R"(","key_values":{"v":"start"}})");
    ASSERT_EQ(created.status, 200u) << Describe(created);
    // Every racer sends this hash, quoted, as If-Match, so all of them name the same current
    // version.
    std::string hash = JsonBody(created)["hash"];
    auto answers = Race(kWriters, [&](const ServerProcess& server, int i) {
      std::string body =
          R"({"name":")" + name + R"(","key_values":{"v":")" + std::to_string(i) + R"("}})";
      return SignedCall(server.port(), credential_, "POST", "/configsets", body,
                        {{"If-Match", "\"" + hash + "\""}});
    });
    int wins = 0;
    std::string winner;
    for (const HttpAnswer& answer : answers) {
      if (answer.status == 200) {
        ++wins;
        // The winner's value is kept to check that the stored set holds exactly it.
        winner = JsonBody(answer)["key_values"]["v"];
      } else {
        EXPECT_EQ(answer.status, 412u) << Describe(answer);
      }
    }
    EXPECT_EQ(wins, 1) << name;
    HttpAnswer stored =
        SignedCall(servers_[1]->port(), credential_, "GET", "/configsets/" + name);
    EXPECT_EQ(JsonBody(stored)["key_values"]["v"], winner);
    HttpAnswer versions =
        SignedCall(servers_[1]->port(), credential_, "GET", "/configsets/" + name + "/versions");
    // Two versions: the create and the one winning replace; the 412 answers added none.
    EXPECT_EQ(JsonBody(versions).size(), 2u) << Describe(versions);
  }
}

}  // namespace
}  // namespace quelto::server
