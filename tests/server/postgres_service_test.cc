// Several quelto-server instances on one PostgreSQL database, and one
// instance living through a database outage. Skipped unless run under
// scripts/with-postgres (QUELTO_TEST_POSTGRES_URL).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "error_body.h"
#include "loopback_http.h"
#include "model/request_binding.h"
#include "postgres_service_fixture.h"
#include "server/web_token_fixtures.h"
#include "server_process.h"

namespace quelto::server {
namespace {

using namespace std::chrono_literals;
using quelto::testing::TempDir;
using testing::Describe;
using testing::ErrorBody;
using testing::HttpAnswer;
using testing::HttpCall;
using testing::JsonBody;
using testing::ServerProcess;
using testing::SignedCall;
using testing::StoreUnderTest;
using Clock = std::chrono::steady_clock;

// The config sets named `name` in the account's list as one instance sees it.
std::vector<nlohmann::json> Listed(const ServerProcess& server, const Credentials& credential,
                                   const std::string& name) {
  HttpAnswer list = SignedCall(server.port(), credential, "GET", "/configsets");
  EXPECT_EQ(list.status, 200u) << Describe(list);
  std::vector<nlohmann::json> found;
  nlohmann::json items = JsonBody(list);
  if (!items.is_array()) return found;
  for (const nlohmann::json& item : items) {
    if (item.value("name", "") == name) found.push_back(item);
  }
  return found;
}

// Every test gets a database of its own and one key file that all its
// instances share.
class PostgresService : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* cluster = testing::SharedClusterUrl();
    if (cluster == nullptr) GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
    database_ = std::make_unique<testing::ScratchDatabase>(cluster);
    ASSERT_TRUE(database_->ok()) << database_->error();
    store_ = StoreUnderTest{database_->url(), testing::WriteKeyFile(dir_, "quelto.key")};
  }

  // Starts `count` instances at once, so that they also race to create the
  // schema of the empty database.
  std::vector<std::unique_ptr<ServerProcess>> StartInstances(int count) {
    std::vector<std::future<std::unique_ptr<ServerProcess>>> starting;
    for (int i = 0; i < count; ++i) {
      starting.push_back(std::async(std::launch::async,
                                    [this] { return std::make_unique<ServerProcess>(store_); }));
    }
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (auto& s : starting) servers.push_back(s.get());
    return servers;
  }

  TempDir dir_;
  std::unique_ptr<testing::ScratchDatabase> database_;
  StoreUnderTest store_;
};

TEST_F(PostgresService, ParallelCreatesOfOneNameThroughTwoInstancesLeaveOneSet) {
  auto servers = StartInstances(2);
  ASSERT_TRUE(servers[0]->started() && servers[1]->started());
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("create"));
  constexpr int kRounds = 4;
  constexpr int kWriters = 10;
  int conflicts = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "shared-" + std::to_string(round);
    std::vector<HttpAnswer> answers(kWriters);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        std::string body =
            R"({"name":")" + name + R"(","key_values":{"writer":")" + std::to_string(i) + R"("}})";
        ready.fetch_add(1);
        while (ready.load() < kWriters) std::this_thread::yield();
        answers[i] = SignedCall(servers[i % 2]->port(), credential, "POST", "/configsets", body);
      });
    }
    for (std::thread& t : writers) t.join();

    // Each writer either created or replaced the set, or lost a conflict
    // three times over and changed nothing; none failed otherwise.
    std::set<std::string> accepted;
    for (const HttpAnswer& answer : answers) {
      if (answer.status == 200) {
        nlohmann::json record = JsonBody(answer);
        EXPECT_EQ(record["state"], "writable") << answer.body;
        accepted.insert(record.dump());
      } else {
        EXPECT_EQ(answer.body, ErrorBody("datastore: concurrent transaction", 400))
            << Describe(answer);
        ++conflicts;
      }
    }
    ASSERT_FALSE(accepted.empty()) << name;

    // One stored set, the whole record of one accepted write, the same
    // through both instances.
    std::vector<nlohmann::json> first = Listed(*servers[0], credential, name);
    std::vector<nlohmann::json> second = Listed(*servers[1], credential, name);
    ASSERT_EQ(first.size(), 1u) << name;
    ASSERT_EQ(second.size(), 1u) << name;
    EXPECT_EQ(first[0], second[0]);
    EXPECT_EQ(accepted.count(first[0].dump()), 1u) << first[0].dump();
    HttpAnswer fetched = SignedCall(servers[1]->port(), credential, "GET", "/configsets/" + name);
    EXPECT_EQ(JsonBody(fetched), first[0]) << Describe(fetched);
  }
  RecordProperty("conflicts", conflicts);
}

struct ReplaceAttempt {
  Clock::time_point sent;
  HttpAnswer answer;
};

TEST_F(PostgresService, LockThroughOneInstanceStopsReplacesThroughTheOther) {
  auto servers = StartInstances(2);
  ASSERT_TRUE(servers[0]->started() && servers[1]->started());
  const ServerProcess& locker = *servers[0];
  const ServerProcess& replacer = *servers[1];
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("lock"));
  constexpr int kRounds = 3;
  constexpr int kReplacers = 4;
  int lock_conflicts = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = "race-" + std::to_string(round);
    ASSERT_EQ(SignedCall(replacer.port(), credential, "POST", "/configsets",
                         R"({"name":")" + name + R"(","key_values":{"v":"initial"}})")
                  .status,
              200u);

    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<ReplaceAttempt> attempts;
    std::vector<std::thread> replacers;
    for (int r = 0; r < kReplacers; ++r) {
      replacers.emplace_back([&, r] {
        for (int n = 0; !stop.load(); ++n) {
          std::string body = R"({"name":")" + name + R"(","key_values":{"v":")" +
                             std::to_string(r) + "-" + std::to_string(n) + R"("}})";
          Clock::time_point sent = Clock::now();
          HttpAnswer answer = SignedCall(replacer.port(), credential, "POST", "/configsets", body);
          std::lock_guard lock(mu);
          attempts.push_back({sent, std::move(answer)});
        }
      });
    }
    // A lock that loses every attempt to the replaces fails and changes
    // nothing; a caller tries again.
    std::this_thread::sleep_for(100ms);
    HttpAnswer locked;
    for (int tries = 0; tries < 20 && locked.status != 200; ++tries) {
      locked = SignedCall(locker.port(), credential, "POST", "/configsets/" + name + "/locking",
                          R"({"state":"locked"})");
      if (locked.status != 200) {
        EXPECT_EQ(locked.body, ErrorBody("datastore: concurrent transaction", 400));
        ++lock_conflicts;
      }
    }
    Clock::time_point locked_at = Clock::now();
    std::this_thread::sleep_for(150ms);
    stop = true;
    for (std::thread& t : replacers) t.join();

    ASSERT_EQ(locked.status, 200u) << Describe(locked);
    EXPECT_EQ(JsonBody(locked)["state"], "locked");
    int replaced_before = 0;
    int refused_after = 0;
    for (const ReplaceAttempt& attempt : attempts) {
      const HttpAnswer& answer = attempt.answer;
      if (attempt.sent > locked_at) {
        EXPECT_EQ(answer.body, ErrorBody("Configuration is locked", 400)) << Describe(answer);
        ++refused_after;
      } else if (answer.status == 200) {
        ++replaced_before;
      } else {
        // Sent before the lock answered: it raced the lock or another replace.
        EXPECT_TRUE(answer.body == ErrorBody("Configuration is locked", 400) ||
                    answer.body == ErrorBody("datastore: concurrent transaction", 400))
            << Describe(answer);
      }
    }
    EXPECT_GT(replaced_before, 0) << name;
    EXPECT_GT(refused_after, 0) << name;

    // What the lock wrote is what both instances keep serving.
    for (const ServerProcess* server : {&locker, &replacer}) {
      HttpAnswer fetched = SignedCall(server->port(), credential, "GET", "/configsets/" + name);
      EXPECT_EQ(fetched.status, 200u);
      EXPECT_EQ(fetched.body, locked.body);
    }

    // Unlocked through the other instance, replaces go through again.
    ASSERT_EQ(SignedCall(replacer.port(), credential, "POST", "/configsets/" + name + "/locking",
                         R"({"state":"writable"})")
                  .status,
              200u);
    HttpAnswer replaced = SignedCall(locker.port(), credential, "POST", "/configsets",
                                     R"({"name":")" + name + R"(","key_values":{"v":"after"}})");
    EXPECT_EQ(replaced.status, 200u) << Describe(replaced);
    EXPECT_EQ(JsonBody(replaced)["key_values"]["v"], "after");
  }
  RecordProperty("lock_conflicts", lock_conflicts);
}

// A captured change replayed through another instance, with the same nonce
// at the same moment or after the first was done: one change in all.
TEST_F(PostgresService, AChangesNonceIsAcceptedOnceAcrossInstances) {
  auto servers = StartInstances(2);
  ASSERT_TRUE(servers[0]->started() && servers[1]->started());
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("nonce"));
  const std::string nonce = *NewNonce();
  HttpAnswer first =
      testing::BoundCall(servers[0]->port(), credential, "POST", "/credentials", "{}", nonce);
  EXPECT_EQ(first.status, 200u) << Describe(first);
  HttpAnswer replay =
      testing::BoundCall(servers[1]->port(), credential, "POST", "/credentials", "{}", nonce);
  EXPECT_EQ(replay.body, ErrorBody("Invalid authentication", 401));

  // Racing: many writers through both instances share one nonce.
  constexpr int kWriters = 8;
  const std::string raced = *NewNonce();
  std::vector<HttpAnswer> answers(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      answers[i] = testing::BoundCall(servers[i % 2]->port(), credential, "POST", "/configsets",
                                      R"({"name":"raced"})", raced);
    });
  }
  for (std::thread& t : writers) t.join();
  int accepted = 0;
  for (const HttpAnswer& answer : answers) {
    if (answer.status == 200)
      ++accepted;
    else
      EXPECT_EQ(answer.body, ErrorBody("Invalid authentication", 401)) << Describe(answer);
  }
  EXPECT_EQ(accepted, 1);
  HttpAnswer listed = testing::BoundCall(servers[1]->port(), credential, "GET", "/credentials");
  EXPECT_EQ(JsonBody(listed).size(), 2u) << Describe(listed);
}

TEST_F(PostgresService, CredentialsWorkOnEveryInstanceSharingTheKeyFile) {
  auto servers = StartInstances(2);
  ASSERT_TRUE(servers[0]->started() && servers[1]->started());
  const ServerProcess& a = *servers[0];
  const ServerProcess& b = *servers[1];
  const std::string account = testing::UniqueAccount("cred");

  // Issued by the admin command: accepted by both.
  Credentials admin = testing::IssueWithAdmin(store_, account);
  for (const ServerProcess* server : {&a, &b}) {
    HttpAnswer listed = SignedCall(server->port(), admin, "GET", "/configsets");
    EXPECT_EQ(listed.status, 200u) << Describe(listed);
    EXPECT_EQ(listed.body, "[]");
  }

  // Issued through one instance: acts on the other, on the same account.
  HttpAnswer issued = SignedCall(a.port(), admin, "POST", "/credentials", R"({"name":"ci"})");
  ASSERT_EQ(issued.status, 200u) << Describe(issued);
  nlohmann::json json = JsonBody(issued);
  Credentials ci = NewCredentials(account, "ci", json["apikey"], json["secret"]);
  HttpAnswer created =
      SignedCall(b.port(), ci, "POST", "/configsets", R"({"name":"web","key_values":{"A":"1"}})");
  ASSERT_EQ(created.status, 200u) << Describe(created);
  EXPECT_EQ(JsonBody(created)["account_id"], account);
  EXPECT_EQ(SignedCall(a.port(), admin, "GET", "/configsets/web").body, created.body);

  // Revoked through the other instance: refused by the first within a second.
  const auto revoking = std::chrono::steady_clock::now();
  HttpAnswer revoked = SignedCall(b.port(), admin, "DELETE", "/credentials/" + ci.ApiKey);
  ASSERT_EQ(revoked.status, 200u) << Describe(revoked);
  auto refused = testing::RefusedAfter(a.port(), ci, revoking, std::chrono::milliseconds(1500));
  ASSERT_TRUE(refused.has_value());
  EXPECT_LT(refused->count(), 1000);
  EXPECT_EQ(SignedCall(a.port(), ci, "GET", "/configsets").body,
            ErrorBody("Invalid API key or secret", 401));

  // An instance given another key file cannot open the stored secrets: it
  // refuses the caller and says why in its log.
  StoreUnderTest other_key{store_.url, testing::WriteKeyFile(dir_, "other.key")};
  ServerProcess stranger(other_key);
  ASSERT_TRUE(stranger.started());
  EXPECT_EQ(SignedCall(stranger.port(), admin, "GET", "/configsets").body,
            ErrorBody("Invalid API key or secret", 401));
  EXPECT_TRUE(stranger.process().WaitForOutput("credential secret does not open", 10s, true))
      << stranger.process().Stderr();
}

constexpr char kOutageProject[] = "quelto-pg-outage";

// A server on a private cluster that the test stops and starts again. Its
// callers sign in by API key, or by ID token, which needs no database, so
// that the handlers' own answers to an outage show.
TEST(PostgresOutage, ServerAnswersWhileTheDatabaseIsDownAndServesAgainAfter) {
  testing::PrivateCluster cluster;
  if (testing::SharedClusterUrl() == nullptr || !cluster.available()) {
    GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
  }
  ASSERT_TRUE(cluster.Init());
  ASSERT_TRUE(cluster.Start());
  TempDir dir;
  StoreUnderTest store{cluster.url(), testing::WriteKeyFile(dir, "quelto.key")};

  const quelto::testing::SigningKey key;
  quelto::testing::LoopbackHttpServer certificates([&](const std::string&) {
    quelto::testing::CannedAnswer answer;
    answer.headers.emplace_back("Cache-Control", "public, max-age=600");
    answer.body = quelto::testing::CertificateDocumentFor({{"kid-1", &key}});
    return answer;
  });
  ServerProcess server(store,
                       {"--cert-url", certificates.Url("/x509"), "--project-id", kOutageProject});
  ASSERT_TRUE(server.started());
  const std::string account = testing::UniqueAccount("outage");
  Credentials credential = testing::IssueWithAdmin(store, account);
  const std::map<std::string, std::string> signed_in = {
      {"Authorization",
       "Bearer: " + quelto::testing::MintToken({{"alg", "RS256"}, {"kid", "kid-1"}},
                                               quelto::testing::GoodClaims(kOutageProject, account),
                                               key)}};
  HttpAnswer created = SignedCall(server.port(), credential, "POST", "/configsets",
                                  R"({"name":"web","key_values":{"A":"1"}})");
  ASSERT_EQ(created.status, 200u) << Describe(created);
  ASSERT_EQ(HttpCall(server.port(), "GET", "/configsets/web", "", signed_in).body, created.body);

  ASSERT_TRUE(cluster.Stop());
  const std::string internal = ErrorBody("Internal Server Error", 500);
  HttpAnswer fetched = HttpCall(server.port(), "GET", "/configsets/web", "", signed_in);
  EXPECT_EQ(fetched.body, internal) << Describe(fetched);
  HttpAnswer listed = HttpCall(server.port(), "GET", "/configsets", "", signed_in);
  EXPECT_EQ(listed.body, internal) << Describe(listed);
  // An unreachable store says nothing about the caller's key: the API-key
  // path fails like the handlers do, not as a refused credential.
  HttpAnswer by_key = SignedCall(server.port(), credential, "GET", "/configsets/web");
  EXPECT_EQ(by_key.body, internal) << Describe(by_key);
  HttpAnswer replaced = HttpCall(server.port(), "POST", "/configsets",
                                 R"({"name":"web","key_values":{"A":"2"}})", signed_in);
  EXPECT_NE(replaced.status, 200u) << Describe(replaced);  // and changes nothing: see below
  EXPECT_TRUE(server.process().WaitForOutput("datastore: database unavailable: ", 10s, true))
      << server.process().Stderr();
  auto admin = testing::RunAdmin(store, {"list", "--account", account});
  EXPECT_EQ(admin.exit_status, 1) << admin.Describe();
  EXPECT_NE(admin.err.find("database unavailable"), std::string::npos) << admin.Describe();

  // Back up: the same process serves the very next requests, data intact.
  ASSERT_TRUE(cluster.Start());
  HttpAnswer again = SignedCall(server.port(), credential, "GET", "/configsets/web");
  EXPECT_EQ(again.status, 200u) << Describe(again);
  EXPECT_EQ(again.body, created.body);
  HttpAnswer written = HttpCall(server.port(), "POST", "/configsets",
                                R"({"name":"web","key_values":{"A":"3"}})", signed_in);
  EXPECT_EQ(written.status, 200u) << Describe(written);
  EXPECT_EQ(JsonBody(written)["key_values"]["A"], "3");
}

}  // namespace
}  // namespace quelto::server
