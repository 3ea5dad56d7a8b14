// The host on a loopback port with a trivial application: limits, time
// limits, keep-alive and graceful stop.
#include "server/host/http_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "loopback_http.h"
#include "server/host/request_log.h"

namespace quelto::server {
namespace {

using namespace std::chrono_literals;
using testing::HttpCall;
using testing::RawExchange;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Resident memory of this process (which runs the host), in bytes.
std::size_t ResidentBytes() {
  // VmRSS is reported in kB; stoul skips the spaces after "VmRSS:" and stops at " kB", so the
  // value times 1024 is in bytes. The result is 0 when the line is missing.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A blocking loopback socket whose reads and writes give up after `limit`
// (used with SendSome and ReceiveSome: asio's own calls would wait on).
void Connect(tcp::socket& socket, unsigned short port, std::chrono::milliseconds limit,
             int receive_buffer = 0) {
  socket.open(tcp::v4());
  // The receive buffer is set before connecting, so it is in force for the whole connection.
  if (receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
  // Splits the limit into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
  timeval tv{static_cast<time_t>(limit.count() / 1000),
             static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

// Bytes sent, or 0 once the peer is gone or `limit` passed.
std::size_t SendSome(tcp::socket& socket, std::string_view bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which would end
  // the test process; a partial send returns its count, while an error or a timeout returns 0.
  ssize_t n = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Bytes received, or 0 at the end of the stream, an error or the limit.
std::size_t ReceiveSome(tcp::socket& socket, std::vector<char>& into) {
  // Reads at most into.size() bytes; end of stream, an error and the SO_RCVTIMEO timeout all give
  // 0.
  ssize_t n = ::recv(socket.native_handle(), into.data(), into.size(), 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The de-chunked body of a raw "Transfer-Encoding: chunked" answer.
std::string Dechunk(std::string_view raw) {
  // Skips the header, then reads hexadecimal size lines until the zero-size chunk:
  // "5\r\nhello\r\n0\r\n\r\n" gives "hello". Malformed input returns a marker text, so a
  // comparison fails with a readable value.
  std::size_t at = raw.find("\r\n\r\n");
  if (at == std::string_view::npos) return "<no header>";
  at += 4;
  std::string body;
  while (at < raw.size()) {
    std::size_t line_end = raw.find("\r\n", at);
    if (line_end == std::string_view::npos) return "<cut chunk line>";
    std::size_t size = std::stoul(std::string(raw.substr(at, line_end - at)), nullptr, 16);
    if (size == 0) return body;
    body.append(raw.substr(line_end + 2, size));
    // Moves past the size line's CRLF, the data and the CRLF after it.
    at = line_end + 2 + size + 2;
  }
  return "<no last chunk>";
}

// The same cycling alphabet that /stream/N sends, so a streamed body can be compared whole:
// Pattern(28) is "a" to "z" then "ab".
std::string Pattern(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// Answers "ok:<body size>"; a request to /slow takes 300 ms; /stream/N
// answers N bytes of a pattern through a body source; /wait waits (2 s at
// most) until /release has been served and answers "released" or
// "timed out".
class HostFixture : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is read back with LocalEndpoint; signal
  // handling is off so the test process keeps its own; Run blocks, so it runs on runner_ until
  // Shutdown.
  void Start(HostOptions options) {
    options.host = "127.0.0.1";
    options.port = 0;
    options.handle_signals = false;
    auto host = HttpHost::Listen(options, [this](RequestContext&, Request& r, Response& w) {
      // Counted on the host's threads, hence the atomic; tests use it to show that a refused
      // request never reached the application.
      ++served_;
      std::string_view target = r.message.target();
      if (target == "/slow") std::this_thread::sleep_for(300ms);
      if (target == "/release") released_ = true;
      // Polls released_ every 5 ms for up to 2 s, so it ends with "released" only if /release is
      // served while it waits.
      if (target == "/wait") {
        auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!released_ && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(5ms);
        }
        w.result(http::status::ok);
        w.body() = released_ ? "released" : "timed out";
        return;
      }
      if (target.rfind("/stream/", 0) == 0) {
        std::size_t total = std::stoul(std::string(target.substr(8)));
        w.result(http::status::ok);
        // The host calls this repeatedly; each call appends up to 1000 bytes and returns true
        // while more remain: 2500 gives 1000, 1000, 500 and then false, and 0 gives false at once
        // with nothing appended.
        w.stream = [total, sent = std::size_t{0}](std::string& out) mutable {
          std::size_t n = std::min<std::size_t>(1000, total - sent);
          for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('a' + (sent + i) % 26);
          sent += n;
          return sent < total;
        };
        return;
      }
      // A body over max_body reaches the handler marked body_too_large and is answered 413.
      w.result(r.body_too_large ? http::status::payload_too_large : http::status::ok);
      w.set(http::field::content_type, "text/plain");
      w.body() = "ok:" + std::to_string(r.message.body().size());
    });
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
    port_ = host_->LocalEndpoint().port();
    runner_ = std::thread([this] { host_->Run(); });
  }
  // Also called from within AChangeThatWaitsHoldsNoWorker; after host_.reset() and the join, the
  // call made after that test does nothing.
  void TearDown() override {
    if (host_) host_->Shutdown();
    if (runner_.joinable()) runner_.join();
  }

  std::unique_ptr<HttpHost> host_;
  std::thread runner_;
  unsigned short port_ = 0;
  std::atomic<int> served_{0};
  std::atomic<bool> released_{false};
};

// Three requests in one write on one connection; the third's "Connection: close" ends it. "ok:3"
// shows the POST body was read, and Content-Length: 4 fits the four-character answers.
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

// max_body 10: a Content-Length of 11 and a 16-byte chunked body both get 413, a 20-digit
// Content-Length that overflows gets 400, and a 20000-byte header gets 431. Each connection is
// closed after its answer.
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

// Shapes that front proxies and this host could read differently: each one
// is refused and its connection closed, so nothing after it on that
// connection can be taken for a second request. (An obs-fold line is
// unfolded into the header before it, as HTTP/1.1 allows.)
TEST_F(HostFixture, RequestSmugglingShapesAreRefusedAndClosed) {
  // Each case must get one 400 and nothing else: a second "HTTP/1.1" after the first would mean
  // the smuggled request was answered, and served_ must stay 0.
  Start({});
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" + smuggled},
      {"two different Content-Length headers",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 41\r\n\r\n" +
           smuggled},
      {"a list in Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0, 41\r\n\r\n" + smuggled},
      {"an encoding after chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                                    "0\r\n\r\n" + smuggled},
      {"two Transfer-Encoding headers",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" + smuggled},
      {"a coding other than chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled},
      {"bare CR in a header", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\rX-B: 2\r\n\r\n" + smuggled},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n" + smuggled},
      {"space before the colon", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length : 41\r\n\r\n" +
                                     smuggled},
  };
  for (const Case& c : cases) {
    auto answer = RawExchange(port_, c.bytes, 5s);
    EXPECT_EQ(answer.received.rfind("HTTP/1.1 400 Bad Request", 0), 0u)
        << c.what << ": " << answer.received.substr(0, 200);
    EXPECT_EQ(answer.received.find("HTTP/1.1", 1), std::string::npos)
        << c.what << " was answered twice: " << answer.received;
    EXPECT_TRUE(answer.closed) << c.what;
  }
  EXPECT_EQ(served_.load(), 0);
}

// Hundreds of connections that trickle a header byte now and then do not
// keep a well-behaved client out.
TEST_F(HostFixture, TricklingClientsDoNotStarveOthers) {
  // Limits are raised so that 300 slow connections and the test's own calls all fit.
  HostOptions options;
  options.max_connections = 2048;
  options.max_connections_per_address = 4096;
  Start(options);
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> slow;
  for (int i = 0; i < 300; ++i) {
    auto socket = std::make_unique<tcp::socket>(io);
    Connect(*socket, port_, 2s);
    SendSome(*socket, "G");
    slow.push_back(std::move(socket));
  }
  // Each round every slow connection sends one more byte and then a normal request must still get
  // 200.
  for (int round = 0; round < 3; ++round) {
    for (auto& socket : slow) SendSome(*socket, "E");
    auto answer = HttpCall(port_, "GET", "/");
    EXPECT_EQ(answer.status, 200u) << "round " << round;
  }
}

// The last chunk's line, then a single byte: a state in which Boost.Beast
// 1.74 asserts wrongly. Builds that keep assertions must serve on.
TEST_F(HostFixture, AChunkedBodyArrivingByteByByteIsServed) {
  Start({});
  net::io_context io;
  tcp::socket socket(io);
  Connect(socket, port_, 5s);
  // No Nagle delay, so each byte below goes out in its own segment.
  socket.set_option(tcp::no_delay(true));
  const std::string header =
      "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(SendSome(socket, header), header.size());
  // Apart enough for each byte to reach the parser by itself.
  for (char c : std::string("0\r\n\r\n")) {
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(SendSome(socket, std::string_view(&c, 1)), 1u);
  }
  std::string answer;
  std::vector<char> chunk(4096);
  // Reads until the answer shows up or a read gives 0 (end, error or the 5 s limit).
  while (answer.find("ok:0") == std::string::npos) {
    std::size_t n = ReceiveSome(socket, chunk);
    if (n == 0) break;
    answer.append(chunk.data(), n);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("ok:0"), std::string::npos) << answer;
}

TEST_F(HostFixture, ExpectContinueGetsAnInterimAnswer) {
  Start({});
  // The body is never sent; within 500 ms the interim 100 Continue must come first.
  auto answer = RawExchange(
      port_, "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
      500ms);
  EXPECT_EQ(answer.received.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << answer.received;
}

// Header limit 300 ms, first-byte limit 300 ms, idle limit 1500 ms.
TEST_F(HostFixture, SlowHeadersSilentNewcomersAndIdleConnectionsAreClosed) {
  HostOptions options;
  options.header_timeout = 300ms;
  options.first_byte_timeout = 300ms;
  options.idle_timeout = 1500ms;
  Start(options);
  // The header never ends, so the connection is closed after 300 ms with nothing written back.
  auto slow = RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n", 5s);
  EXPECT_TRUE(slow.closed);
  EXPECT_EQ(slow.received, "");
  // A connection that never sends is closed after the first-byte limit...
  auto silent = RawExchange(port_, "", 1000ms);
  EXPECT_TRUE(silent.closed);
  EXPECT_EQ(served_.load(), 0);
  // ...one that was served may then wait for the (longer) idle time.
  auto served = RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1000ms);
  EXPECT_FALSE(served.closed);
  EXPECT_NE(served.received.find("ok:0"), std::string::npos);
  // With a 5 s window the served connection outlives the 1500 ms idle limit and is closed.
  auto idle = RawExchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  EXPECT_TRUE(idle.closed);
}

// Two connections fill the host; the 200 ms sleeps make "oldest" connect first, so the third
// connection is let in by closing it and "younger" stays open.
TEST_F(HostFixture, AFullHostClosesItsOldestIdleConnectionForANewOne) {
  HostOptions options;
  options.max_connections = 2;
  Start(options);
  auto oldest = std::async(std::launch::async, [&] { return RawExchange(port_, "", 3000ms); });
  std::this_thread::sleep_for(200ms);
  auto younger = std::async(std::launch::async, [&] { return RawExchange(port_, "", 3000ms); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(HttpCall(port_, "GET", "/").status, 200u);
  EXPECT_TRUE(oldest.get().closed);
  EXPECT_FALSE(younger.get().closed);
}

// Both stay open until their 1500 ms windows end; the third is closed at once.
TEST_F(HostFixture, AFullHostWithoutIdleConnectionsClosesTheNewOne) {
  HostOptions options;
  options.max_connections = 2;
  Start(options);
  // Both have started a request, so neither is idle.
  auto first = std::async(std::launch::async,
                          [&] { return RawExchange(port_, "GET / HTTP/1.1\r\n", 1500ms); });
  auto second = std::async(std::launch::async,
                           [&] { return RawExchange(port_, "GET / HTTP/1.1\r\n", 1500ms); });
  std::this_thread::sleep_for(300ms);
  auto third = RawExchange(port_, "", 1000ms);
  EXPECT_TRUE(third.closed);
  EXPECT_FALSE(first.get().closed);
  EXPECT_FALSE(second.get().closed);
  // Once they are gone, new connections are served again.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(HttpCall(port_, "GET", "/").status, 200u);
}

TEST_F(HostFixture, ConnectionsFromOneAddressAreBounded) {
  HostOptions options;
  options.max_connections_per_address = 2;
  Start(options);
  auto first = std::async(std::launch::async, [&] { return RawExchange(port_, "", 1500ms); });
  auto second = std::async(std::launch::async, [&] { return RawExchange(port_, "", 1500ms); });
  std::this_thread::sleep_for(300ms);
  auto third = RawExchange(port_, "", 1000ms);
  EXPECT_TRUE(third.closed);
  EXPECT_EQ(third.received, "");
  EXPECT_FALSE(first.get().closed);
  EXPECT_FALSE(second.get().closed);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(HttpCall(port_, "GET", "/").status, 200u);
}

// At 100 ms both /slow requests, one on an I/O thread and one on a change thread, are partway
// through their 300 ms; Shutdown lets both finish with 200 but closes the idle connection, and
// afterwards nothing is listening, so the call gets status 0.
TEST_F(HostFixture, ShutdownFinishesRequestsUnderWayAndClosesIdleOnes) {
  HostOptions options;
  options.threads = 2;
  options.change_threads = 2;
  Start(options);
  auto idle = std::async(std::launch::async, [&] { return RawExchange(port_, "", 10s); });
  auto slow = std::async(std::launch::async, [&] { return HttpCall(port_, "GET", "/slow"); });
  auto slow_change =
      std::async(std::launch::async, [&] { return HttpCall(port_, "POST", "/slow"); });
  std::this_thread::sleep_for(100ms);
  host_->Shutdown();
  runner_.join();
  EXPECT_EQ(slow.get().status, 200u);
  EXPECT_EQ(slow_change.get().status, 200u);
  EXPECT_TRUE(idle.get().closed);
  EXPECT_EQ(HttpCall(port_, "GET", "/").status, 0u);
}

// A change that waits (for its commit, say) does so on a change thread: the
// only I/O worker goes on serving, here the very request it waits for.
// Without change threads the worker is held and the wait times out.
TEST_F(HostFixture, AChangeThatWaitsHoldsNoWorker) {
  // Runs twice on one fixture: TearDown and reset end the first host, and released_ is cleared so
  // that the second run starts fresh.
  for (std::size_t change_threads : {std::size_t{0}, std::size_t{4}}) {
    HostOptions options;
    options.threads = 1;
    options.change_threads = change_threads;
    released_ = false;
    Start(options);
    auto waiting = std::async(std::launch::async, [&] { return HttpCall(port_, "POST", "/wait"); });
    std::this_thread::sleep_for(100ms);
    unsigned release = HttpCall(port_, "GET", "/release").status;
    // Without change threads, /release waits behind the held worker, so its status is not checked.
    if (change_threads > 0) {
      EXPECT_EQ(release, 200u);
    }
    EXPECT_EQ(waiting.get().body, change_threads > 0 ? "released" : "timed out") << change_threads;
    TearDown();
    host_.reset();
  }
}

TEST_F(HostFixture, EndlessChunkLinesAndTrailersAreClosedInBoundedMemory) {
  Start({});
  // One head ends in a chunk extension and the other in a trailer field, and both are then
  // extended without end.
  const std::string heads[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX: ",
  };
  for (const std::string& head : heads) {
    std::size_t before = ResidentBytes();
    net::io_context ioc;
    tcp::socket socket(ioc);
    Connect(socket, port_, 2s);
    ASSERT_EQ(SendSome(socket, head), head.size());
    const std::string flood(64 * 1024, 'a');
    std::size_t sent = 0;
    bool refused = false;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    // Up to 100 MiB in 64 KiB writes or 15 s; a send that gives 0 (closed or blocked past the 2 s
    // limit) counts as refused.
    while (sent < (100u << 20) && std::chrono::steady_clock::now() < deadline) {
      std::size_t n = SendSome(socket, flood);
      if (n == 0) {
        refused = true;
        break;
      }
      sent += n;
    }
    // What went out fills the socket buffers of both ends at most.
    EXPECT_TRUE(refused) << "the host took " << sent << " bytes of one chunk line";
    EXPECT_LT(sent, 32u << 20);
    // Resident memory may grow by less than 16 MiB while the flood is read.
    EXPECT_LT(ResidentBytes(), before + (16u << 20));
  }
  EXPECT_EQ(served_.load(), 0);
}

TEST_F(HostFixture, LegalChunkedBodiesAreRead) {
  Start({});
  std::string one_byte_chunks = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 500 one-byte chunks with extensions and then a trailer field give a 500-byte body.
  for (int i = 0; i < 500; ++i) one_byte_chunks += "1;ext=" + std::to_string(i) + "\r\nz\r\n";
  one_byte_chunks += "0\r\nX-Trailer: t\r\n\r\n";
  std::string large = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 0x1000 is 4096, so 16 chunks give a 65536-byte body.
  for (int i = 0; i < 16; ++i) large += "1000\r\n" + std::string(4096, 'b') + "\r\n";
  large += "0\r\n\r\n";
  std::string pipelined;
  for (int i = 1; i <= 3; ++i) {
    pipelined += "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 std::to_string(i) + "\r\n" + std::string(i, 'c') + "\r\n0\r\n\r\n";
  }
  struct Case {
    std::string bytes;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {one_byte_chunks, {"ok:500"}},
      {large, {"ok:65536"}},
      {pipelined, {"ok:1", "ok:2", "ok:3"}},
  };
  for (const Case& c : cases) {
    // A closing GET follows each case, so the exchange ends when the host closes the connection.
    auto answer =
        RawExchange(port_, c.bytes + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
    EXPECT_TRUE(answer.closed);
    std::size_t at = 0;
    for (const std::string& expected : c.answers) {
      // Searching from the previous match makes the answers count only in order.
      at = answer.received.find("\r\n\r\n" + expected, at);
      EXPECT_NE(at, std::string::npos) << expected << " in " << answer.received.substr(0, 300);
    }
  }
}

TEST_F(HostFixture, StreamedAnswersGoOutChunkedOrUntilCloseAndTellTheirLengthToHead) {
  Start({});
  auto chunked = RawExchange(port_, "GET /stream/25000 HTTP/1.1\r\nHost: x\r\n\r\n", 1000ms);
  // After the 1000 ms window the connection is still open: a chunked answer leaves it usable.
  EXPECT_FALSE(chunked.closed);  // kept alive
  EXPECT_NE(chunked.received.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  EXPECT_EQ(Dechunk(chunked.received), Pattern(25000));

  auto empty =
      RawExchange(port_, "GET /stream/0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
  EXPECT_TRUE(empty.closed);
  EXPECT_EQ(Dechunk(empty.received), "");

  // An HTTP/1.0 client gets no chunked coding; the body runs until the connection closes.
  auto old = RawExchange(port_, "GET /stream/2500 HTTP/1.0\r\nHost: x\r\n\r\n", 5s);
  EXPECT_TRUE(old.closed);
  EXPECT_EQ(old.received.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(old.received.substr(old.received.find("\r\n\r\n") + 4), Pattern(2500));

  // HEAD gets the length the streamed body would have, and no body.
  auto head =
      RawExchange(port_, "HEAD /stream/2500 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
  EXPECT_NE(head.received.find("Content-Length: 2500\r\n"), std::string::npos) << head.received;
  EXPECT_EQ(head.received.substr(head.received.find("\r\n\r\n") + 4), "");
}

TEST_F(HostFixture, ALongAnswerToASlowButSteadyReaderIsWrittenInBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine and slows the writer
  // several times over, so neither resident size nor pace means anything.
  GTEST_SKIP() << "resident-size bound not meaningful under AddressSanitizer";
#endif
  // The 500 ms write limit applies to each write, so a reader that is slow but steady is not cut
  // off.
  HostOptions options;
  options.write_timeout = 500ms;
  Start(options);
  const std::size_t total = 48u << 20;
  std::size_t before = ResidentBytes();
  net::io_context ioc;
  tcp::socket socket(ioc);
  // A small 64 KiB receive buffer keeps the host from pushing much of the answer ahead of the
  // reader.
  Connect(socket, port_, 5s, 64 * 1024);
  std::string request =
      "GET /stream/" + std::to_string(total) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(SendSome(socket, request), request.size());
  std::vector<char> chunk(1 << 20);
  std::size_t received = 0;
  std::size_t peak = 0;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  for (int reads = 0; std::chrono::steady_clock::now() < deadline; ++reads) {
    std::size_t n = ReceiveSome(socket, chunk);
    if (n == 0) break;
    received += n;
    // Resident size is sampled every 16 reads, which keeps /proc reads from slowing the reader.
    if (reads % 16 == 0) peak = std::max(peak, ResidentBytes());
    // Slower at first than the write limit allows for the whole answer (the
    // kernel reports room to the writer in steps of a third of its buffer).
    if (reads < 100) std::this_thread::sleep_for(10ms);
  }
  // Received bytes include headers and chunk framing, so more than `total` means the whole body
  // arrived.
  EXPECT_GT(received, total);
  EXPECT_LT(peak, before + (24u << 20));
}

TEST(RequestLogQuoting, EscapesWhatCouldBreakOrFakeALine) {
  struct Case {
    std::string text;
    std::string quoted;
    std::string path;
  };
  const Case cases[] = {
      {"/configsets/web", "\"/configsets/web\"", "/configsets/web"},
      {"/a b\"c\\", "\"/a b\\\"c\\\\\"", "\"/a b\\\"c\\\\\""},
      {"/x\n\r\t\x01\x7f", "\"/x\\n\\r\\t\\x01\\x7f\"", "\"/x\\n\\r\\t\\x01\\x7f\""},
      {"/\xC2\x85/\xC2\x9F", "\"/\\u0085/\\u009f\"", "\"/\\u0085/\\u009f\""},
      {"/\xE2\x80\xA8\xE2\x80\xA9", "\"/\\u2028\\u2029\"", "\"/\\u2028\\u2029\""},
      {"/\xFF\xC2", "\"/\\xff\\xc2\"", "\"/\\xff\\xc2\""},
      {"/caf\xC3\xA9\xC2\xA0", "\"/caf\xC3\xA9\xC2\xA0\"", "\"/caf\xC3\xA9\xC2\xA0\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteForLog(c.text), c.quoted);
    EXPECT_EQ(PathForLog(c.text + "?token=secret"), c.path);
  }
}

// Info lines close together share a write; none is held for long, none
// overtakes another, and a warning takes every waiting line out with it.
TEST(RequestLogLines, ComeOutInOrderSoonAndAtOnceBeforeAWarning) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // Flushes and reads the whole file from its start, so each call sees everything written so far.
  auto written = [out] {
    std::fflush(out);
    std::string text;
    std::rewind(out);
    for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
    return text;
  };
  auto count_of = [](const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  SetLogOutput(out);
  for (int i = 0; i < 5; ++i) WriteLogLine(LogLevel::kInfo, "first " + std::to_string(i));
  WriteLogLine(LogLevel::kWarning, "warned");
  std::string now = written();
  // The warning's write also took the five waiting info lines, so all six are there at once, in
  // order.
  EXPECT_EQ(count_of(now, "\n"), 6u) << now;
  EXPECT_LT(now.find("first 4"), now.find("warned")) << now;

  WriteLogLine(LogLevel::kInfo, "later");
  std::string text;
  // A lone info line must come out within 200 polls of 10 ms, 2 s in all.
  for (int i = 0; i < 200 && count_of(text, "later") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    text = written();
  }
  EXPECT_EQ(count_of(text, "later"), 1u) << "an info line is held back: " << text;
  // Sets the log back to stderr before closing the file, so no later line goes to a closed FILE.
  SetLogOutput(stderr);
  std::fclose(out);
}

// While one thread is stuck writing (a full pipe here), the lines that wait
// are its to take along: nothing else may spin on the log's lock meanwhile.
TEST(RequestLogLines, NothingSpinsWhileAWriteIsStuck) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  auto cpu_time = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  SetLogOutput(out);
  // The first info line starts the flusher's wait, and the second waits with it.
  WriteLogLine(LogLevel::kInfo, "first");
  WriteLogLine(LogLevel::kInfo, "waits for the flusher");
  // Larger than a pipe holds: the writer stays in its write until we read.
  std::thread stuck([] { WriteLogLine(LogLevel::kWarning, std::string(256 * 1024, 'w')); });
  // Before the flusher's turn comes (10 ms after the first line).
  std::this_thread::sleep_for(3ms);
  WriteLogLine(LogLevel::kInfo, "waits for the stuck writer");
  const auto before = cpu_time();
  std::this_thread::sleep_for(300ms);
  // Over 300 ms, less than 150 ms of process CPU time means no thread was spinning on the lock.
  const auto spent = cpu_time() - before;
  EXPECT_LT(spent, 150ms) << "CPU time while a write was stuck";
  std::string read_back;
  char chunk[65536];
  // Drains the pipe until the last line shows up or 20 s pass; poll waits up to 1 s at a time so a
  // silent pipe does not block the read.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (read_back.find("waits for the stuck writer") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd readable{fds[0], POLLIN, 0};
    if (poll(&readable, 1, 1000) <= 0) continue;
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    read_back.append(chunk, static_cast<std::size_t>(n));
  }
  // The stuck writer returns only once the pipe has been drained, so it is joined after reading.
  stuck.join();
  SetLogOutput(stderr);
  std::fclose(out);
  close(fds[0]);
  EXPECT_NE(read_back.find("waits for the flusher"), std::string::npos);
  EXPECT_NE(read_back.find("waits for the stuck writer"), std::string::npos);
}

TEST_F(HostFixture, TheRequestLineQuotesAPathThatCouldFakeALine) {
  Start({});
  ::testing::internal::CaptureStderr();
  // The path carries U+2028 and U+0085, which would otherwise break the line in some readers.
  RawExchange(port_,
              "GET /a\xE2\x80\xA8"
              "b\xC2\x85?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
              5s);
  RawExchange(port_, "GET /plain?q=secret HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5s);
  // Info lines may still be waiting to be written, so they are flushed before the captured stderr
  // is read.
  FlushLog();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("] GET \"/a\\u2028b\\u0085\" 200 "), std::string::npos) << log;
  EXPECT_NE(log.find("] GET /plain 200 "), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

}  // namespace
}  // namespace quelto::server
