// What operators see of a running service: /healthz for probes and the
// Prometheus metrics on their own listener.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "loopback_http.h"
#include "postgres_service_fixture.h"
#include "server_process.h"

namespace quelto::server {
namespace {

using namespace std::chrono_literals;
using quelto::testing::TempDir;
using testing::HttpAnswer;
using testing::HttpCall;
using testing::ServerProcess;
using testing::StoreUnderTest;

// Bodies are compared byte for byte, so key order and whitespace must match exactly.
const std::string kOk = R"({"status":"ok"})";
const std::string kUnavailable = R"({"status":"unavailable"})";

// The metrics port from the start-up line "metrics on HOST:PORT/metrics".
unsigned short MetricsPort(ServerProcess& server) {
  const std::string needle = "metrics on 127.0.0.1:";
  // Returns 0 when the start-up line does not appear within 10 s; callers assert on that.
  if (!server.process().WaitForOutput(needle, 10s, true)) return 0;
  std::string err = server.process().Stderr();
  return static_cast<unsigned short>(std::atoi(err.c_str() + err.find(needle) + needle.size()));
}

// The value of the sample line that starts with `series` ("name{labels}"),
// or "absent".
std::string Sample(const std::string& text, const std::string& series) {
  // The leading newline and trailing space make the match a whole series name at a line start, so
  // a longer name that shares the prefix is not taken.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "absent";
  // Skips the newline, the name and the space. For "\nfoo 3\n" with series "foo", `at` moves from
  // the newline by 5 to "3", and the substring runs to the next newline.
  at += series.size() + 2;
  return text.substr(at, text.find('\n', at) - at);
}

TEST(Operations, HealthNeedsNoCredentialsAndMetricsCountAScriptedLoad) {
  TempDir dir;
  StoreUnderTest store = *testing::MakeStore("sqlite", dir);
  // Port 0 lets the system choose a port; MetricsPort reads it back from the start-up line.
  ServerProcess server(store, {"--metrics-listen", "127.0.0.1:0"});
  ASSERT_TRUE(server.started());
  const unsigned short metrics_port = MetricsPort(server);
  ASSERT_NE(metrics_port, 0) << server.process().Stderr();
  Credentials credential = testing::IssueWithAdmin(store, testing::UniqueAccount("ops"));

  // The load: every kind of answer the counters tell apart.
  HttpAnswer health = HttpCall(server.port(), "GET", "/healthz?probe=1");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.headers["content-type"], "application/json");
  EXPECT_EQ(health.body, kOk);
  testing::RawAnswer head = testing::RawExchange(
      server.port(), "HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5000ms);
  EXPECT_TRUE(head.received.starts_with("HTTP/1.1 200 OK\r\n")) << head.received;
  // A HEAD answer carries the status and headers but not the body.
  EXPECT_EQ(head.received.find(kOk), std::string::npos) << head.received;
  const std::string body = R"({"name":"web","key_values":{"A":"1"}})";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(testing::SignedCall(server.port(), credential, "POST", "/configsets", body).status,
              200u);
  }
  EXPECT_EQ(testing::SignedCall(server.port(), credential, "GET", "/configsets/web").status, 200u);
  for (int i = 0; i < 2; ++i) {
    // Together with the unknown key below, these make three 401s, matching both the 401 series
    // count and the api_key failure count of 3.
    EXPECT_EQ(HttpCall(server.port(), "GET", "/configsets/web").status, 401u);  // no key
  }
  EXPECT_EQ(HttpCall(server.port(), "GET", "/configsets/web", "", {{"X-Quelto-Key", "nope"}}).status,
            401u);
  // This and the unknown path are the two 404s counted under route "none".
  EXPECT_EQ(HttpCall(server.port(), "GET", "/metrics").status, 404u);  // never on the service port
  EXPECT_EQ(HttpCall(server.port(), "GET", "/no/such/thing").status, 404u);

  HttpAnswer metrics = HttpCall(metrics_port, "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200u) << metrics.error;
  const std::string& text = metrics.body;
  struct Expected {
    std::string series;
    std::string value;
  };
  // Traced from the load above: the query string leaves the route as /healthz. The three POSTs
  // alone give the /configsets duration count of 3. No request sent a wrong signature, hence 0.
  for (const Expected& e : std::vector<Expected>{
           {R"(quelto_http_requests_total{method="GET",route="/healthz",status="200"})", "1"},
           {R"(quelto_http_requests_total{method="HEAD",route="/healthz",status="200"})", "1"},
           {R"(quelto_http_requests_total{method="POST",route="/configsets",status="200"})", "3"},
           {R"(quelto_http_requests_total{method="GET",route="/configsets/{name:[a-zA-Z0-9-_]+}",status="200"})",
            "1"},
           {R"(quelto_http_requests_total{method="GET",route="/configsets/{name:[a-zA-Z0-9-_]+}",status="401"})",
            "3"},
           {R"(quelto_http_requests_total{method="GET",route="none",status="404"})", "2"},
           {R"(quelto_http_request_duration_seconds_count{route="/configsets"})", "3"},
           {R"(quelto_http_request_duration_seconds_bucket{route="/configsets",le="+Inf"})", "3"},
           {R"(quelto_auth_failures_total{reason="api_key"})", "3"},
           {R"(quelto_auth_failures_total{reason="signature"})", "0"},
           {R"(quelto_store_errors_total)", "0"},
           {R"(quelto_build_info{version="0.0.1"})", "1"},
       }) {
    EXPECT_EQ(Sample(text, e.series), e.value) << e.series << "\n" << text;
  }
  // This scrape's own connection is not the service's; the service's are closed or idle.
  std::string open = Sample(text, "quelto_http_open_connections");
  EXPECT_NE(open, "absent") << text;
  EXPECT_NE(text.find("# TYPE quelto_http_request_duration_seconds histogram"), std::string::npos);
}

TEST(Operations, MetricsAreOffUnlessAskedForAndABadAddressStopsTheStart) {
  TempDir dir;
  StoreUnderTest store = *testing::MakeStore("sqlite", dir);
  {
    // The block ends this server before the failing start below is tried.
    ServerProcess server(store);
    ASSERT_TRUE(server.started());
    EXPECT_EQ(server.process().Stderr().find("metrics on"), std::string::npos);
  }
  quelto::testing::SubprocessOptions options;
  options.args = {"serve", "--listen", "127.0.0.1:0", "--store", store.url, "--secret-key-file",
                  store.key_file, "--metrics-listen", "127.0.0.1"};
  options.time_limit = 20s;
  auto run = quelto::testing::RunSubprocess(testing::BinaryPath("quelto-server"), options);
  EXPECT_EQ(run.exit_status, 2) << run.Describe();
  EXPECT_NE(run.err.find("--metrics-listen must be HOST:PORT"), std::string::npos) << run.err;
}

TEST(Operations, HealthFollowsTheStoreThroughAnOutage) {
  testing::PrivateCluster cluster;
  // The test skips itself when no shared Postgres URL is set or the private cluster cannot run.
  if (testing::SharedClusterUrl() == nullptr || !cluster.available()) {
    GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set";
  }
  ASSERT_TRUE(cluster.Init());
  ASSERT_TRUE(cluster.Start());
  TempDir dir;
  StoreUnderTest store{cluster.url(), testing::WriteKeyFile(dir, "quelto.key")};
  ServerProcess server(store, {"--metrics-listen", "127.0.0.1:0"});
  ASSERT_TRUE(server.started());
  const unsigned short metrics_port = MetricsPort(server);
  Credentials credential = testing::IssueWithAdmin(store, testing::UniqueAccount("health"));
  EXPECT_EQ(HttpCall(server.port(), "GET", "/healthz").body, kOk);

  ASSERT_TRUE(cluster.Stop());
  const auto asked = std::chrono::steady_clock::now();
  HttpAnswer down = HttpCall(server.port(), "GET", "/healthz");
  // The health answer must come back within 5 s of the store stopping, instead of waiting on it.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(down.status, 503u);
  EXPECT_EQ(down.body, kUnavailable);
  EXPECT_EQ(testing::SignedCall(server.port(), credential, "GET", "/configsets/web").status, 500u);
  // Expected to read exactly 1 after both the failed probe and the 500 call.
  EXPECT_EQ(Sample(HttpCall(metrics_port, "GET", "/metrics").body, "quelto_store_errors_total"),
            "1");

  ASSERT_TRUE(cluster.Start());
  HttpAnswer up;
  // Up to 20 tries, 250 ms apart, give the restarted store under 5 s of sleep to be seen again.
  for (int attempt = 0; attempt < 20 && up.status != 200u; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(250ms);
    up = HttpCall(server.port(), "GET", "/healthz");
  }
  EXPECT_EQ(up.status, 200u);
  EXPECT_EQ(up.body, kOk);
}

}  // namespace
}  // namespace quelto::server
