/*
 * Runs one concurrency level of the load generator. RunLevel resolves every port and creates one
 * LoadConnection per connection, using TLS when a CA file is given. It runs the io_context on the
 * requested threads until every connection has closed, then merges the tallies into a LevelResult
 * with sorted latencies. Each connection loops through connect, an optional handshake, write and
 * read, and counts only answers to requests sent after the warm-up. LevelClock is the only shared
 * state: its deadlines end the loops, and its atomic counters hand out request numbers and cap
 * measured sends.
 */
#include "load_run.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <type_traits>
#include <memory>
#include <thread>

namespace quelto::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Applied to each connect and to each request's write and read together. When it expires, the
// operation fails and the connection reconnects.
constexpr auto kRequestTimeout = std::chrono::seconds(10);
// Caps the error samples kept per connection and also per merged level.
constexpr std::size_t kMaxErrorSamples = 5;

// What every connection of a level shares. Counters are atomic because
// connections may run on several generator threads.
struct LevelClock {
  // This is the start time plus the warm-up. stop_at is this time plus the measured seconds.
  Clock::time_point measure_from;
  Clock::time_point stop_at;
  std::uint64_t max_requests = 0;
  bool prefill = false;  // request n is write n of the prefill, whatever the connection
  // A sequence number shared by all connections and passed to the workload, which picks the
  // request from it.
  std::atomic<std::uint64_t> next_request{0};
  // Incremented before the comparison in SendNext, so it can pass max_requests by the number of
  // connections that then stop.
  std::atomic<std::uint64_t> measured_sent{0};
};

// Written only by its own connection's handlers, which share one strand, so no atomics are needed.
// It is read only after every run thread has joined.
struct ConnectionTally {
  std::uint64_t reads = 0, writes = 0, errors = 0, reconnects = 0;
  Clock::time_point last_answer{};
  // Microseconds held in 32 bits cover about 71 minutes, far beyond kRequestTimeout.
  std::vector<std::uint32_t> latencies_us;
  std::vector<std::string> error_samples;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection of a level, over plain TCP or TLS (the same requests, so
// the two compare side by side).
template <typename Stream>
class LoadConnection : public std::enable_shared_from_this<LoadConnection<Stream>> {
 public:
  // The options, workload and clock are held by reference. They are RunLevel's arguments and
  // locals, which outlive ioc.run.
  LoadConnection(net::io_context& ioc, net::ssl::context* tls, const LoadOptions& options,
                 std::size_t index, tcp::endpoint endpoint, const Workload& workload,
                 LevelClock& clock)
      : ioc_(ioc),
        tls_(tls),
        options_(options),
        index_(index),
        stream_(MakeStream()),
        endpoint_(endpoint),
        workload_(workload),
        clock_(clock) {}

  ConnectionTally& tally() { return tally_; }

  void Start() { Connect(); }

 private:
  std::unique_ptr<Stream> MakeStream() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // Each stream gets its own strand, so one connection's handlers never run at the same time.
      auto stream = std::make_unique<Stream>(net::make_strand(ioc_), *tls_);
      // Name the server for the certificate's host check; "localhost" is
      // what the benchmark certificate carries.
      SSL_set_tlsext_host_name(stream->native_handle(), "localhost");
      // This adds a host-name check on top of the chain check that verify_peer sets in RunLevel.
      stream->set_verify_callback(net::ssl::host_name_verification("localhost"));
      return stream;
    } else {
      return std::make_unique<Stream>(net::make_strand(ioc_));
    }
  }

  // The tcp_stream under TLS, or the plain stream itself. Timeouts and socket calls go to this
  // layer.
  auto& Lowest() { return beast::get_lowest_layer(*stream_); }

  void Connect() {
    // Recorded so that, with new_connection_each, a request's latency also covers its connect and
    // handshake.
    connect_started_ = Clock::now();
    Lowest().expires_after(kRequestTimeout);
    Lowest().async_connect(endpoint_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) {
        // Failures during the warm-up are not counted, but Fail still retries them until stop_at.
        return self->Fail("connect: " + ec.message(), Clock::now() >= self->clock_.measure_from);
      }
      self->Lowest().socket().set_option(tcp::no_delay(true));
      self->Handshake();
    });
  }

  void Handshake() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_->async_handshake(net::ssl::stream_base::client,
                               [self = this->shared_from_this()](beast::error_code ec) {
                                 if (ec) {
                                   return self->Fail("handshake: " + ec.message(),
                                                     Clock::now() >= self->clock_.measure_from);
                                 }
                                 self->SendNext();
                               });
    } else {
      SendNext();
    }
  }

  void SendNext() {
    Clock::time_point now = Clock::now();
    // Past stop_at the connection closes and queues no more work. When every connection has done
    // so, ioc.run returns.
    if (now >= clock_.stop_at) return Close();
    measured_ = now >= clock_.measure_from;
    // The cap applies only to measured sends, so warm-up sends are unlimited. With max_requests
    // 1000, the 1001st measured attempt sees 1000 and closes, and every later attempt closes too.
    // The prefill sets warmup 0, so exactly PrefillRequests writes are sent.
    if (measured_ && clock_.measured_sent.fetch_add(1) >= clock_.max_requests) return Close();
    std::uint64_t n = clock_.next_request.fetch_add(1);
    // During the prefill every request is a write, and each number n across all connections is
    // written once.
    is_write_ = clock_.prefill || workload_.IsWrite(n);
    auto request = clock_.prefill ? workload_.BuildPrefill(n) : workload_.Build(n, index_);
    // A request that cannot be built counts like a transport failure and leads to a reconnect.
    if (!request.ok()) return Fail("sign: " + request.error().message(), measured_);
    request_ = std::move(*request);
    // Sets Connection: close, so the server ends the connection after answering.
    if (options_.new_connection_each) request_.keep_alive(false);
    // Cleared so that the read parses into an empty message.
    response_ = {};
    // With a new connection per request, the set-up is part of its time.
    sent_at_ = options_.new_connection_each ? connect_started_ : now;
    Lowest().expires_after(kRequestTimeout);
    http::async_write(*stream_, request_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Fail("write: " + ec.message(), self->measured_);
                        self->Receive();
                      });
  }

  void Receive() {
    http::async_read(*stream_, buffer_, response_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->Fail("read: " + ec.message(), self->measured_);
                       self->Answered();
                     });
  }

  void Answered() {
    Clock::time_point now = Clock::now();
    if (measured_) {
      // A non-200 answer counts as an error and is sampled as its status plus at most 200 body
      // bytes, without trailing line breaks.
      if (response_.result() != http::status::ok) {
        std::string body = response_.body().substr(0, 200);
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        Count(std::to_string(response_.result_int()) + " " + body);
      } else {
        (is_write_ ? tally_.writes : tally_.reads)++;
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - sent_at_).count();
        tally_.latencies_us.push_back(static_cast<std::uint32_t>(us));
        tally_.last_answer = now;
      }
    }
    // A planned reconnect, so it is not counted in reconnects.
    if (options_.new_connection_each) return Reconnect();
    // The server asked to close, so this counts as a reconnect.
    if (!response_.keep_alive()) {
      ++tally_.reconnects;
      return Reconnect();
    }
    SendNext();
  }

  void Fail(const std::string& what, bool measured) {
    if (measured) Count(what);
    // Past stop_at there is no retry; the connection simply closes.
    if (Clock::now() >= clock_.stop_at) return Close();
    ++tally_.reconnects;
    Reconnect();
  }

  void Count(std::string what) {
    ++tally_.errors;
    if (tally_.error_samples.size() < kMaxErrorSamples) {
      tally_.error_samples.push_back(std::move(what));
    }
  }

  void Reconnect() {
    Close();
    // A TLS stream cannot be reused after its session ended: make a new one.
    stream_ = MakeStream();
    // Drops any leftover bytes from the old connection, so they are not parsed as the next
    // response.
    buffer_.clear();
    Connect();
  }

  void Close() {
    beast::error_code ignored;
    // Errors are ignored because the socket may already be closed or may never have connected.
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }

  net::io_context& ioc_;
  net::ssl::context* tls_;
  const LoadOptions& options_;
  std::size_t index_;
  std::unique_ptr<Stream> stream_;
  tcp::endpoint endpoint_;
  const Workload& workload_;
  LevelClock& clock_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  Clock::time_point sent_at_;
  Clock::time_point connect_started_;
  bool measured_ = false;
  bool is_write_ = false;
  ConnectionTally tally_;
};

}  // namespace

// Nearest-rank percentile over ascending samples. With 1000 samples, q 0.99 gives rank 990 and
// index 989. With 10 samples, q 0.999 gives ceil(9.99) = 10, which is index 9, the maximum. Empty
// input gives 0.
double PercentileMs(const std::vector<std::uint32_t>& sorted_us, double q) {
  if (sorted_us.empty()) return 0;
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted_us.size())));
  std::size_t index = std::min(sorted_us.size() - 1, rank == 0 ? 0 : rank - 1);
  return sorted_us[index] / 1000.0;
}

LevelResult RunLevel(const LoadOptions& options, const Workload& workload, int connections,
                     bool prefill) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  LevelResult result;
  result.connections = connections;
  std::vector<tcp::endpoint> endpoints;
  for (const std::string& port : options.ports) {
    // A port that does not resolve stops the level before any load is sent, and the level reports
    // one error. Only the first resolved endpoint is used.
    auto found = resolver.resolve(options.host, port, ec);
    if (ec || found.empty()) {
      result.errors = 1;
      result.error_samples.push_back("resolve " + port + ": " + ec.message());
      return result;
    }
    endpoints.push_back(found.begin()->endpoint());
  }

  LevelClock clock;
  clock.prefill = prefill;
  auto to_duration = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  // The warm-up starts now, since connections begin connecting as soon as they are created.
  Clock::time_point start = Clock::now();
  clock.measure_from = start + to_duration(options.warmup);
  clock.stop_at = clock.measure_from + to_duration(options.seconds);
  clock.max_requests = options.max_requests;

  std::optional<net::ssl::context> tls;
  if (!options.tls_ca.empty()) {
    tls.emplace(net::ssl::context::tls_client);
    tls->set_verify_mode(net::ssl::verify_peer);
    // With verify_peer, a server whose certificate does not chain to this CA fails its handshake.
    tls->load_verify_file(options.tls_ca, ec);
    if (ec) {
      result.errors = 1;
      result.error_samples.push_back("CA file: " + ec.message());
      return result;
    }
  }
  // Tallies of every connection, read once the level has run.
  std::vector<std::function<ConnectionTally&()>> all;
  // Each stored lambda holds its connection's shared_ptr, which keeps the connection alive after
  // run so its tally can be read.
  all.reserve(connections);
  for (std::size_t i = 0; i < static_cast<std::size_t>(connections); ++i) {
    // A prefill write goes to the first instance, whichever connection sends it.
    tcp::endpoint endpoint = endpoints[prefill ? 0 : i % endpoints.size()];
    // Without the prefill, connection i uses endpoints[i % n]: with 3 ports, connection 4 goes to
    // the second one.
    if (tls) {
      auto c = std::make_shared<LoadConnection<TlsStream>>(ioc, &*tls, options, i, endpoint,
                                                           workload, clock);
      c->Start();
      all.push_back([c]() -> ConnectionTally& { return c->tally(); });
    } else {
      auto c = std::make_shared<LoadConnection<PlainStream>>(ioc, nullptr, options, i, endpoint,
                                                             workload, clock);
      c->Start();
      all.push_back([c]() -> ConnectionTally& { return c->tally(); });
    }
  }
  std::vector<std::thread> threads;
  // The calling thread is one of options.threads, so threads - 1 extra threads are started.
  for (int i = 1; i < options.threads; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();

  // Starting at measure_from keeps the duration at or above zero. A level without any 200 answer
  // measures 0 seconds, and main then reports rps 0.
  Clock::time_point last = clock.measure_from;
  for (auto& tally_of : all) {
    ConnectionTally& t = tally_of();
    result.reads += t.reads;
    result.writes += t.writes;
    result.errors += t.errors;
    result.reconnects += t.reconnects;
    last = std::max(last, t.last_answer);
    result.latencies_us.insert(result.latencies_us.end(), t.latencies_us.begin(),
                               t.latencies_us.end());
    for (auto& s : t.error_samples) {
      if (result.error_samples.size() < kMaxErrorSamples) result.error_samples.push_back(s);
    }
  }
  std::sort(result.latencies_us.begin(), result.latencies_us.end());
  // The duration runs to the last successful answer rather than to stop_at. A level cut short by
  // max_requests is therefore measured over the time it actually ran.
  result.seconds = std::chrono::duration<double>(last - clock.measure_from).count();
  return result;
}

}  // namespace quelto::bench
