// The real quelto-server with the admin command, quelto-testclient and raw
// signed HTTP, on SQLite always and on PostgreSQL when
// QUELTO_TEST_POSTGRES_URL names a database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "error_body.h"
#include "loopback_http.h"
#include "server_process.h"

namespace quelto::server {
namespace {

using namespace std::chrono_literals;
using quelto::testing::TempDir;
using testing::ErrorBody;
using testing::HttpCall;
using testing::RunClient;
using testing::ServerProcess;
using testing::SignedCall;

// Fixture run once per store kind. Each test gets its own temporary directory, which serves as the
// client's home and is handed to MakeStore. Servers, the admin command and the client all use the
// resulting store_.
class EndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  // MakeStore yields nothing when the parameter names a store that has no database configured. The
  // test is then skipped rather than failed, which leaves the SQLite runs unaffected.
  void SetUp() override {
    auto store = testing::MakeStore(GetParam(), dir_);
    if (!store) GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
    store_ = *store;
  }

  TempDir dir_;
  testing::StoreUnderTest store_;
};

// Imports a YAML .env through the client, then prints the set in each output format the client
// offers, and finally imports a second set from standard input.
TEST_P(EndToEnd, ClientImportsAndPrintsEveryFormat) {
  ServerProcess server(store_);
  ASSERT_TRUE(server.started());
  std::string account = testing::UniqueAccount("cli");
  Credentials credential = testing::IssueWithAdmin(store_, account);
  std::string home = dir_.path().string();
  dir_.WriteFile(".env", "B: two\nA: \"it's <1>\"\n");

  auto imported = RunClient(server.url(), credential, home, {"import", "web", ".env"});
  ASSERT_EQ(imported.exit_status, 0) << imported.Describe();
  // Parsed with exceptions off, so a malformed reply gives a discarded value. The EXPECTs below
  // then fail instead of the test aborting with an exception.
  auto reply = nlohmann::json::parse(imported.out, nullptr, false);
  EXPECT_EQ(reply["account_id"], account);
  EXPECT_EQ(reply["state"], "writable");
  EXPECT_EQ(reply["key_values"]["A"], "it's <1>");

  // Each format is checked only for a fragment it must contain, not for its whole output.
  struct Case {
    const char* format;
    std::string contains;
  };
  const Case cases[] = {
      {"json", R"({"A":"it's \u003c1\u003e","B":"two"})"},
      {"multiline", "B='two'\n"},
      {"oneline", "B='two' "},
      {"yaml", "B: two\n"},
      {"yamlhead=app.env", "app:\n"},
      {"kubernetes-configmap", "ConfigMap"},
  };
  // A failing format is reported with its name and output, and the loop goes on to the other
  // formats.
  for (const Case& c : cases) {
    auto printed =
        RunClient(server.url(), credential, home, {"env", "web", "--env-output", c.format});
    EXPECT_EQ(printed.exit_status, 0) << c.format << ": " << printed.Describe();
    EXPECT_NE(printed.out.find(c.contains), std::string::npos) << c.format << ": " << printed.out;
  }
  // With "--" as the file, import reads the YAML given as the fifth argument, which RunClient
  // feeds to the client as its input.
  auto from_stdin = RunClient(server.url(), credential, home, {"import", "api", "--"}, "K: v\n");
  EXPECT_EQ(from_stdin.exit_status, 0) << from_stdin.Describe();
}

// Each refusal from the service must make the client exit with status 1 and carry the service's
// message on stderr.
TEST_P(EndToEnd, ClientReportsServiceRefusals) {
  ServerProcess server(store_);
  ASSERT_TRUE(server.started());
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("cli"));
  std::string home = dir_.path().string();
  dir_.WriteFile(".env", "A: one\n");

  // A set that was never created must report the service's Not Found text.
  auto missing = RunClient(server.url(), credential, home, {"env", "nothing-here"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find("Not Found"), std::string::npos) << missing.Describe();

  ASSERT_EQ(RunClient(server.url(), credential, home, {"import", "web", ".env"}).exit_status, 0);
  // Locks the set with a direct signed request, so the client's next import of the same set meets
  // a locked set.
  ASSERT_EQ(SignedCall(server.port(), credential, "POST", "/configsets/web/locking",
                       R"({"state":"locked"})")
                .status,
            200u);
  auto locked = RunClient(server.url(), credential, home, {"import", "web", ".env"});
  EXPECT_EQ(locked.exit_status, 1);
  EXPECT_NE(locked.err.find("Configuration is locked"), std::string::npos) << locked.Describe();

  // Same account and API key with a different secret. The service must refuse the request, and the
  // client must pass the refusal text through.
  Credentials wrong = credential;
  wrong.Secret = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto refused = RunClient(server.url(), wrong, home, {"env", "web"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.err.find("Invalid authentication"), std::string::npos) << refused.Describe();
}

TEST_P(EndToEnd, RawRequestsOverTheWire) {
  // The server starts with a 4096-byte body limit and one allowed CORS origin. Most checks below
  // depend on these two options.
  ServerProcess server(store_, {"--max-body", "4096", "--allowed-origin", "https://app.example"});
  ASSERT_TRUE(server.started());
  std::string account = testing::UniqueAccount("raw");
  Credentials credential = testing::IssueWithAdmin(store_, account);

  // An unsigned OPTIONS preflight from the allowed origin gets 200 with an empty body, the origin
  // echoed back, a JSON content type and no server header.
  auto preflight =
      HttpCall(server.port(), "OPTIONS", "/configsets", "", {{"Origin", "https://app.example"}});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.headers["access-control-allow-origin"], "https://app.example");
  EXPECT_EQ(preflight.headers["content-type"], "application/json");
  EXPECT_EQ(preflight.headers.count("server"), 0u);

  // 5000 bytes exceed the 4096 limit. The 413 refusal must still carry the CORS header, so a
  // browser on the allowed origin can read the error.
  auto too_large = HttpCall(server.port(), "POST", "/configsets", std::string(5000, 'x'),
                            {{"Origin", "https://app.example"}});
  EXPECT_EQ(too_large.status, 413u) << too_large.error;
  EXPECT_EQ(too_large.body, ErrorBody("Request body too large", 413));
  EXPECT_EQ(too_large.headers["access-control-allow-origin"], "https://app.example");

  // The body is 33 bytes of JSON before the value, 3000 value bytes and 3 closing bytes: 3036
  // bytes in all. That stays under 4096, showing that the limit does not refuse large bodies below
  // it.
  std::string big_value(3000, 'v');
  auto created = SignedCall(server.port(), credential, "POST", "/configsets",
                            R"({"name":"big","key_values":{"K":")" + big_value + "\"}}");
  ASSERT_EQ(created.status, 200u) << created.body;
  auto fetched = SignedCall(server.port(), credential, "GET", "/configsets/big");
  // A later GET returns byte for byte the body the create answered with.
  EXPECT_EQ(fetched.body, created.body);

  auto issued = SignedCall(server.port(), credential, "POST", "/credentials", R"({"name":"ci"})");
  ASSERT_EQ(issued.status, 200u) << issued.body;
  auto json = nlohmann::json::parse(issued.body);
  // The apikey and secret from the issue reply form a second credential on the same account, which
  // must authenticate at once.
  Credentials second = NewCredentials(account, "ci", json["apikey"], json["secret"]);
  EXPECT_EQ(SignedCall(server.port(), second, "GET", "/configsets").status, 200u);

  // The admin command works beside the running server.
  auto listed = testing::RunAdmin(store_, {"list", "--account", account});
  ASSERT_EQ(listed.exit_status, 0) << listed.Describe();
  // The account now holds two credentials, the admin-issued one and "ci". The list must show an
  // empty secret for each.
  auto items = nlohmann::json::parse(listed.out);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) EXPECT_EQ(item["secret"], "");
  // Taken before the revoke command, so RefusedAfter measures the delay from the moment revocation
  // began.
  const auto revoking = std::chrono::steady_clock::now();
  auto revoked = testing::RunAdmin(store_, {"revoke", second.ApiKey});
  EXPECT_EQ(revoked.exit_status, 0) << revoked.Describe();
  // The server may have the key in memory for a moment after its last use.
  auto refused = testing::RefusedAfter(server.port(), second, revoking, 1500ms);
  ASSERT_TRUE(refused.has_value());
  EXPECT_LT(*refused, 1000ms);
  EXPECT_EQ(SignedCall(server.port(), second, "GET", "/configsets").body,
            ErrorBody("Invalid API key or secret", 401));
  // Revoking a key that is already revoked makes the admin command exit with 1.
  EXPECT_EQ(testing::RunAdmin(store_, {"revoke", second.ApiKey}).exit_status, 1);

  // The request log names method, path and status, never secrets or queries.
  SignedCall(server.port(), credential, "GET", "/configsets/big?token=hunter2");
  std::string log = server.process().Stderr();
  EXPECT_NE(log.find("GET /configsets/big 200"), std::string::npos) << log;
  // A refusal is logged with its HTTP status and quoted message.
  EXPECT_NE(log.find("HTTP 401: \"Invalid API key or secret\""), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find(credential.Secret), std::string::npos);
  EXPECT_EQ(log.find(second.Secret), std::string::npos);
}

// Eight concurrent creates of the same name, each with a different N, must leave exactly one
// writable set on the account.
TEST_P(EndToEnd, ParallelCreatesOfOneNameEndWithOneSet) {
  ServerProcess server(store_);
  ASSERT_TRUE(server.started());
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("race"));
  std::vector<std::future<testing::HttpAnswer>> calls;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop variable changes. Everything else is captured by
    // reference, which holds because every future is drained with get() before the test ends.
    calls.push_back(std::async(std::launch::async, [&, i] {
      return SignedCall(server.port(), credential, "POST", "/configsets",
                        R"({"name":"race","key_values":{"N":")" + std::to_string(i) + "\"}}");
    }));
  }
  int succeeded = 0;
  for (auto& call : calls) {
    auto answer = call.get();
    // Every answer must be 200 or 400. At least one create must win.
    if (answer.status == 200u)
      ++succeeded;
    else
      EXPECT_EQ(answer.status, 400u) << answer.body;  // a conflict on every attempt
  }
  EXPECT_GE(succeeded, 1);
  // The listing shows that the race left neither a duplicate nor a missing set.
  auto listed =
      nlohmann::json::parse(SignedCall(server.port(), credential, "GET", "/configsets").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "race");
  EXPECT_EQ(listed[0]["state"], "writable");
}

// Over three rounds, three writers each replace a fresh set five times while the main thread tries
// to lock it. The body the successful lock returns must equal what a later GET returns, so no
// replace may land after the lock.
TEST_P(EndToEnd, ALockRacingReplacesNeverLeavesALockedSetReplaced) {
  ServerProcess server(store_);
  ASSERT_TRUE(server.started());
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("lock"));
  for (int round = 0; round < 3; ++round) {
    std::string name = "set" + std::to_string(round);
    ASSERT_EQ(SignedCall(server.port(), credential, "POST", "/configsets",
                         R"({"name":")" + name + R"(","key_values":{"N":"start"}})")
                  .status,
              200u);
    // Writers spin on this flag, so all three start writing together once they have been launched.
    std::atomic<bool> go{false};
    std::vector<std::future<void>> writers;
    for (int w = 0; w < 3; ++w) {
      writers.push_back(std::async(std::launch::async, [&, w] {
        while (!go) std::this_thread::yield();
        for (int k = 0; k < 5; ++k) {
          SignedCall(server.port(), credential, "POST", "/configsets",
                     R"({"name":")" + name + R"(","key_values":{"N":"w)" + std::to_string(w) + "-" +
                         std::to_string(k) + "\"}}");
        }
      }));
    }
    go = true;
    // A short pause puts replaces in flight before the first lock attempt.
    std::this_thread::sleep_for(5ms);
    testing::HttpAnswer locked;
    // The lock is tried up to five times, stopping at the first 200. If none succeeds, the ASSERT
    // after the writers join ends the test.
    for (int attempt = 0; attempt < 5 && locked.status != 200u; ++attempt) {
      locked = SignedCall(server.port(), credential, "POST", "/configsets/" + name + "/locking",
                          R"({"state":"locked"})");
    }
    // All writers finish before the comparison, so every replace that could land has already run.
    for (auto& writer : writers) writer.get();
    ASSERT_EQ(locked.status, 200u) << locked.body;
    auto fetched = SignedCall(server.port(), credential, "GET", "/configsets/" + name);
    EXPECT_EQ(fetched.body, locked.body) << "round " << round;
  }
}

// Two accounts whose id and set name could combine into the same store key create sets
// concurrently. Neither may ever see the other's data.
TEST_P(EndToEnd, AccountsNeverSeeEachOthersSets) {
  ServerProcess server(store_);
  ASSERT_TRUE(server.started());
  std::string base = testing::UniqueAccount("iso");
  // base-x with name "y" and base with name "x-y" share a store key.
  Credentials first = testing::IssueWithAdmin(store_, base + "-x");
  Credentials second = testing::IssueWithAdmin(store_, base);
  std::vector<std::future<testing::HttpAnswer>> calls;
  // Six concurrent creates alternate between accounts: even i as first with name "y", odd i as
  // second with name "x-y".
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      return i % 2 == 0 ? SignedCall(server.port(), first, "POST", "/configsets",
                                     R"({"name":"y","key_values":{"who":"first"}})")
                        : SignedCall(server.port(), second, "POST", "/configsets",
                                     R"({"name":"x-y","key_values":{"who":"second"}})");
    }));
  }
  for (auto& call : calls) call.get();
  // Every set an account lists must carry its own account_id and its own "who" value.
  for (const Credentials* who : {&first, &second}) {
    auto listed = nlohmann::json::parse(SignedCall(server.port(), *who, "GET", "/configsets").body);
    for (const auto& item : listed) {
      EXPECT_EQ(item["account_id"], who->AccountId);
      EXPECT_EQ(item["key_values"]["who"], who == &first ? "first" : "second");
    }
  }
  // Fetching second's "x-y" may find it or answer 404. Either is accepted, but a found set must
  // belong to second and never to first.
  auto foreign = SignedCall(server.port(), second, "GET", "/configsets/x-y");
  if (foreign.status == 200u) {
    EXPECT_EQ(nlohmann::json::parse(foreign.body)["account_id"], second.AccountId);
  } else {
    EXPECT_EQ(foreign.status, 404u);
  }
}

// PostgreSQL's index rows are bounded; both stores refuse the same lengths
// in the same words, and database texts stay in the log.
TEST_P(EndToEnd, LongNamesAndLabelsAreRefusedAlikeOnEveryStore) {
  ServerProcess server(store_);
  ASSERT_TRUE(server.started());
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("long"));
  // 3000 bytes is well past the 512-byte limit the refusals below name.
  const std::string long_text(3000, 'n');
  struct Case {
    std::string target;
    std::string body;
    std::string refusal;
  };
  const Case cases[] = {
      {"/configsets", R"({"name":")" + long_text + R"("})", "Name must be at most 512 bytes"},
      {"/configsets", R"({"name":"h","hash":")" + long_text + R"("})",
       "Hash must be at most 512 bytes"},
      {"/credentials", R"({"name":")" + long_text + R"("})", "Name must be at most 512 bytes"},
  };
  // Each overlong field must get the identical 400 body on both stores, not a database-specific
  // error.
  for (const Case& c : cases) {
    auto answer = SignedCall(server.port(), credential, "POST", c.target, c.body);
    EXPECT_EQ(answer.body, ErrorBody(c.refusal, 400)) << c.target;
  }
  // The admin command applies the same limit to credential names and prefixes its message with the
  // option that carried the name.
  auto admin =
      testing::RunAdmin(store_, {"issue", "--account", credential.AccountId, "--name", long_text});
  EXPECT_EQ(admin.exit_status, 1);
  EXPECT_NE(admin.err.find("--name: Name must be at most 512 bytes"), std::string::npos)
      << admin.Describe();
  // None of the refused creates left a set behind.
  EXPECT_EQ(SignedCall(server.port(), credential, "GET", "/configsets").body, "[]");
}

// Our client sends both signatures, so it works where the binding is
// required; a client that signs only the original way does not.
TEST_P(EndToEnd, ClientWorksWhereTheBindingIsRequired) {
  // The server requires request binding. The client must still import and print, while a plain
  // signed call is refused.
  ServerProcess server(store_, {"--require-request-binding"});
  ASSERT_TRUE(server.started());
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("bound"));
  std::string home = dir_.path().string();
  dir_.WriteFile(".env", "A: one\n");
  auto imported = RunClient(server.url(), credential, home, {"import", "web", ".env"});
  EXPECT_EQ(imported.exit_status, 0) << imported.Describe();
  auto printed = RunClient(server.url(), credential, home, {"env", "web", "--env-output", "json"});
  EXPECT_EQ(printed.exit_status, 0) << printed.Describe();
  EXPECT_NE(printed.out.find(R"({"A":"one"})"), std::string::npos) << printed.out;

  // SignedCall with the same valid credential is refused with 401, while BoundCall succeeds. The
  // difference lies only in how the request is signed.
  EXPECT_EQ(SignedCall(server.port(), credential, "GET", "/configsets/web").body,
            ErrorBody("Invalid authentication", 401));
  EXPECT_EQ(testing::BoundCall(server.port(), credential, "GET", "/configsets/web").status, 200u);
}

// The operator's view of an account's trail: the admin's issue and the
// caller's change, newest first, one JSON object a line.
TEST_P(EndToEnd, OperatorReadsTheAuditTrail) {
  // Creates one set through the service, then reads the account's audit through the server
  // command.
  ServerProcess server(store_);
  ASSERT_TRUE(server.started());
  Credentials credential = testing::IssueWithAdmin(store_, testing::UniqueAccount("audit"));
  ASSERT_EQ(SignedCall(server.port(), credential, "POST", "/configsets",
                       R"({"name":"web","key_values":{"TOKEN":"s3cr3t-value"}})")
                .status,
            200u);
  // The audit command prints one JSON object per line.
  auto all = testing::RunServerCommand(store_, {"audit", "--account", credential.AccountId});
  ASSERT_EQ(all.exit_status, 0) << all.Describe();
  std::vector<nlohmann::json> events;
  std::size_t start = 0;
  // Splits the output on newlines. Every line, including the last, must end in '\n'; otherwise the
  // ASSERT fails.
  while (start < all.out.size()) {
    std::size_t end = all.out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << all.out;
    events.push_back(nlohmann::json::parse(all.out.substr(start, end - start)));
    start = end + 1;
  }
  // Exactly two events, newest first: the caller's create at index 0, then the admin's
  // credential_issue at index 1.
  ASSERT_EQ(events.size(), 2u) << all.out;
  EXPECT_EQ(events[0]["action"], "create");
  EXPECT_EQ(events[0]["target"], "web");
  EXPECT_EQ(events[0]["actor"], credential.ApiKey);
  EXPECT_EQ(events[0]["remote_address"], "127.0.0.1");
  EXPECT_EQ(events[1]["action"], "credential_issue");
  EXPECT_EQ(events[1]["actor"], "quelto-server admin");
  // Neither the stored value nor the credential's secret may appear in the audit output.
  EXPECT_EQ(all.out.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(all.out.find(credential.Secret), std::string::npos);

  // A --since far in the future must exit 0 with no output.
  auto later = testing::RunServerCommand(
      store_, {"audit", "--account", credential.AccountId, "--since", "2999-01-01T00:00:00Z"});
  EXPECT_EQ(later.exit_status, 0) << later.Describe();
  EXPECT_EQ(later.out, "");
}

// Instances keep opened credentials in memory for a moment. A revocation
// through one instance, or by the admin command, still reaches every
// instance on the store within one second; the revoking instance refuses
// the key at once.
TEST_P(EndToEnd, RevocationReachesEveryInstanceWithinOneSecond) {
  // Two server processes share one store, so a revocation must travel through the store rather
  // than through either process's memory.
  ServerProcess a(store_);
  ServerProcess b(store_);
  ASSERT_TRUE(a.started() && b.started());
  const std::string account = testing::UniqueAccount("revoke");
  // Three credentials on one account. admin performs the service revocation, and each of the other
  // two is revoked by a different route.
  Credentials admin = testing::IssueWithAdmin(store_, account);
  Credentials through_service = testing::IssueWithAdmin(store_, account);
  Credentials through_command = testing::IssueWithAdmin(store_, account);
  // Each key in use on both instances, so that both hold it in memory.
  for (const Credentials* c : {&through_service, &through_command}) {
    for (const ServerProcess* server : {&a, &b}) {
      ASSERT_EQ(SignedCall(server->port(), *c, "GET", "/configsets").status, 200u);
    }
  }

  auto revoking = std::chrono::steady_clock::now();
  // Revokes through instance a, timed from just before the DELETE.
  testing::HttpAnswer revoked =
      SignedCall(a.port(), admin, "DELETE", "/credentials/" + through_service.ApiKey);
  ASSERT_EQ(revoked.status, 200u) << revoked.body;
  // The instance that handled the DELETE must refuse the key immediately.
  EXPECT_EQ(SignedCall(a.port(), through_service, "GET", "/configsets").status, 401u);
  auto refused = testing::RefusedAfter(b.port(), through_service, revoking, 1500ms);
  ASSERT_TRUE(refused.has_value()) << "still accepted by the other instance after 1.5 s";
  EXPECT_LT(*refused, 1000ms);

  // The clock is reset for the admin command's revocation, which neither instance handled. Both
  // must refuse within a second.
  revoking = std::chrono::steady_clock::now();
  auto by_command = testing::RunAdmin(store_, {"revoke", through_command.ApiKey});
  ASSERT_EQ(by_command.exit_status, 0) << by_command.Describe();
  for (const ServerProcess* server : {&a, &b}) {
    refused = testing::RefusedAfter(server->port(), through_command, revoking, 1500ms);
    ASSERT_TRUE(refused.has_value()) << "still accepted after 1.5 s";
    EXPECT_LT(*refused, 1000ms);
  }
  // The other keys of the account are untouched.
  EXPECT_EQ(SignedCall(b.port(), admin, "GET", "/configsets").status, 200u);
}

// SIGTERM must end the server with exit status 0 and close a connection that never sent a request.
TEST_P(EndToEnd, StopsGracefullyOnSigterm) {
  ServerProcess server(store_);
  ASSERT_TRUE(server.started());
  // RawExchange with an empty request opens a connection that sends nothing and waits up to 20s.
  // closed reports whether the server closed it.
  auto idle =
      std::async(std::launch::async, [&] { return testing::RawExchange(server.port(), "", 20s); });
  // Gives the idle connection time to be accepted before the signal.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(server.process().Signal(SIGTERM));
  auto result = server.process().Wait(20s);
  EXPECT_EQ(result.exit_status, 0) << result.Describe();
  EXPECT_TRUE(idle.get().closed);
}

// Each EndToEnd test runs once per store. The name generator returns the parameter, so test names
// end in sqlite or postgres.
INSTANTIATE_TEST_SUITE_P(Stores, EndToEnd, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// Runs quelto-server with bad arguments in a temporary directory. Usage errors must exit 2 and
// runtime failures 1, each with the listed fragment on stderr.
TEST(ServerCommandLine, RefusesBadUsageAndMissingKeys) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // The two account id cases refuse an id with a space and an id of 129 characters with the same
  // message.
  const Case cases[] = {
      {{}, 2, "Usage:"},
      {{"bogus"}, 2, "unknown command"},
      {{"serve", "--nope"}, 2, "unknown option --nope"},
      {{"serve", "--threads", "0"}, 2, "--threads"},
      {{"serve", "--max-body", "x"}, 2, "--max-body"},
      {{"serve", "--listen", "nowhere"}, 2, "HOST:PORT"},
      {{"serve", "--listen", "127.0.0.1:0", "--store", "postgresql://127.0.0.1:1/none"},
       1,
       "secret key file"},
      {{"credentials", "issue", "--account", "bad account", "--store",
        "sqlite:" + dir.Join("q.db")},
       1,
       "invalid account id"},
      {{"credentials", "issue", "--account", std::string(129, 'a'), "--store",
        "sqlite:" + dir.Join("q.db")},
       1,
       "invalid account id"},
      {{"credentials", "list"}, 2, "--account"},
      {{"credentials", "revoke"}, 2, "API key"},
  };
  for (const Case& c : cases) {
    quelto::testing::SubprocessOptions options;
    options.args = c.args;
    options.cwd = dir.path().string();
    auto result = quelto::testing::RunSubprocess(testing::BinaryPath("quelto-server"), options);
    EXPECT_EQ(result.exit_status, c.status) << result.Describe();
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.Describe();
  }
  // --help alone exits 0.
  quelto::testing::SubprocessOptions help;
  help.args = {"--help"};
  EXPECT_EQ(quelto::testing::RunSubprocess(testing::BinaryPath("quelto-server"), help).exit_status,
            0);
}

// Issuing on a fresh SQLite store creates quelto.key beside q.db, readable by its owner only. A
// server started later opens the same key.
TEST(ServerCommandLine, CreatesThePrivateKeyFileBesideTheDatabase) {
  TempDir dir;
  testing::StoreUnderTest store{"sqlite:" + dir.Join("q.db"), ""};
  Credentials issued = testing::IssueWithAdmin(store, "someone@example.com");
  EXPECT_EQ(issued.AccountId, "someone@example.com");
  struct stat info {};
  ASSERT_EQ(stat(dir.Join("quelto.key").c_str(), &info), 0);
  // Only the permission bits are compared, and they must be exactly 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The server opens the same key, so the issued secret authenticates.
  ServerProcess server(store);
  ASSERT_TRUE(server.started());
  // An empty listing shows the issued secret authenticates against the key the server opened.
  EXPECT_EQ(SignedCall(server.port(), issued, "GET", "/configsets").body, "[]");
}

}  // namespace
}  // namespace quelto::server
