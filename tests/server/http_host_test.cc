// The host on a loopback port with a trivial application: limits, time
// limits, keep-alive and graceful stop.
#include "server/host/http_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "loopback_http.h"

namespace quelto::server {
namespace {

using namespace std::chrono_literals;
using testing::HttpCall;
using testing::RawExchange;

// Answers "ok:<body size>"; a request to /slow takes 300 ms.
class HostFixture : public ::testing::Test {
 protected:
  void Start(HostOptions options) {
    options.host = "127.0.0.1";
    options.port = 0;
    options.handle_signals = false;
    auto host = HttpHost::Listen(options, [this](RequestContext&, Request& r, Response& w) {
      ++served_;
      if (r.message.target() == "/slow") std::this_thread::sleep_for(300ms);
      w.result(r.body_too_large ? http::status::payload_too_large : http::status::ok);
      w.set(http::field::content_type, "text/plain");
      w.body() = "ok:" + std::to_string(r.message.body().size());
    });
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    port_ = host_->LocalEndpoint().port();
    runner_ = std::thread([this] { host_->Run(); });
  }
  void TearDown() override {
    if (host_) host_->Shutdown();
    if (runner_.joinable()) runner_.join();
  }

  std::unique_ptr<HttpHost> host_;
  std::thread runner_;
  unsigned short port_ = 0;
  std::atomic<int> served_{0};
};

TEST_F(HostFixture, ServesKeepAliveAndPipelinedRequests) {
  Start({});
  auto answer = RawExchange(port_,
                            "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                            "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                            "GET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            5s);
  EXPECT_TRUE(answer.closed);
  EXPECT_EQ(served_.load(), 3);
  EXPECT_NE(answer.received.find("ok:3"), std::string::npos);
  EXPECT_EQ(answer.received.find("Server:"), std::string::npos);
  EXPECT_NE(answer.received.find("Content-Length: 4"), std::string::npos);
}

TEST_F(HostFixture, RefusesMalformedAndOversizedRequestsAndCloses) {
  HostOptions options;
  options.max_body = 10;
  Start(options);
  struct Case {
    std::string bytes;
    std::string status_line;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890", "HTTP/1.1 413"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "8\r\n01234567\r\n8\r\n01234567\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& c : cases) {
    auto answer = RawExchange(port_, c.bytes, 5s);
    EXPECT_EQ(answer.received.rfind(c.status_line, 0), 0u)
        << c.status_line << " got " << answer.received.substr(0, 200);
    EXPECT_TRUE(answer.closed) << c.status_line;
  }
}

TEST_F(HostFixture, ExpectContinueGetsAnInterimAnswer) {
  Start({});
  auto answer = RawExchange(
      port_, "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
      500ms);
  EXPECT_EQ(answer.received.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << answer.received;
}

TEST_F(HostFixture, SlowHeadersAndIdleConnectionsAreClosed) {
  HostOptions options;
  options.header_timeout = 300ms;
  options.idle_timeout = 600ms;
  Start(options);
  auto slow = RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n", 5s);
  EXPECT_TRUE(slow.closed);
  EXPECT_EQ(slow.received, "");
  auto idle = RawExchange(port_, "", 5s);
  EXPECT_TRUE(idle.closed);
  EXPECT_EQ(served_.load(), 0);
}

TEST_F(HostFixture, ConnectionsBeyondTheBoundAreClosed) {
  HostOptions options;
  options.max_connections = 2;
  Start(options);
  auto first = std::async(std::launch::async, [&] { return RawExchange(port_, "", 1500ms); });
  auto second = std::async(std::launch::async, [&] { return RawExchange(port_, "", 1500ms); });
  std::this_thread::sleep_for(300ms);
  auto third = RawExchange(port_, "", 1000ms);
  EXPECT_TRUE(third.closed);
  EXPECT_FALSE(first.get().closed);
  EXPECT_FALSE(second.get().closed);
  // Once they are gone, new connections are served again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(HttpCall(port_, "GET", "/").status, 200u);
}

TEST_F(HostFixture, ShutdownFinishesRequestsUnderWayAndClosesIdleOnes) {
  HostOptions options;
  options.threads = 2;
  Start(options);
  auto idle = std::async(std::launch::async, [&] { return RawExchange(port_, "", 10s); });
  auto slow = std::async(std::launch::async, [&] { return HttpCall(port_, "GET", "/slow"); });
  std::this_thread::sleep_for(100ms);
  host_->Shutdown();
  runner_.join();
  EXPECT_EQ(slow.get().status, 200u);
  EXPECT_TRUE(idle.get().closed);
  EXPECT_EQ(HttpCall(port_, "GET", "/").status, 0u);
}

}  // namespace
}  // namespace quelto::server
