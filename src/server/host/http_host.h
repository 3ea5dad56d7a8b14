// The HTTP/1.1 host: accepts connections on one address, reads requests with
// bounded header size and body size and with time limits, hands each request
// to the application on a pool of worker threads, and writes the answers.
//
// Limits: a new connection must send its first byte within
// `first_byte_timeout`, and may then sit idle for `idle_timeout` between
// requests; a request header must arrive whole within `header_timeout` of
// its first byte, its body within `body_timeout`; an answer fails when the
// client takes no bytes for `write_timeout`. At most `max_connections` are
// open: a new one beyond that closes the connection that has waited longest
// for a request, or is closed at once when none waits. At most
// `max_connections_per_address` come from one client address (more are
// closed at once). A TLS handshake must end within `handshake_timeout`.
// A request that may change something (any method but GET, HEAD and OPTIONS)
// is served on one of up to `change_threads` threads of its own when that is
// above 0, so that its wait for a durable commit holds no I/O worker.
// SIGINT and SIGTERM stop accepting, close idle connections, let requests
// under way finish, and end Run().
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "model/result.h"
#include "server/host/http_message.h"
#include "server/host/request_context.h"

namespace quelto::server {

struct HostOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8080;
  int threads = 1;
  std::size_t change_threads = 0;
  std::size_t max_body = 65536;
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_connections = 1024;
  std::size_t max_connections_per_address = 256;
  std::chrono::milliseconds first_byte_timeout{5'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds header_timeout{30'000};
  std::chrono::milliseconds body_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  bool handle_signals = true;
  // PEM files: when set, every connection speaks TLS (see tls_context.h);
  // with handle_signals, SIGHUP reads them again.
  std::string tls_cert_file;
  std::string tls_key_file;
};

// Serves one request; runs on a worker thread (or a change thread) and may
// block.
using Application = std::function<void(RequestContext& ctx, Request& request, Response& response)>;

class HttpHost {
 public:
  // Binds and listens; fails with a clear message when the address cannot be
  // used.
  static Result<std::unique_ptr<HttpHost>> Listen(const HostOptions& options, Application app);
  ~HttpHost();

  // The bound address (the actual port when 0 was asked for).
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // Client connections open now; safe from any thread.
  std::size_t OpenConnections() const;

  // Serves until a stop signal or Shutdown(), then returns once every
  // request under way has been answered.
  void Run();

  // Starts the graceful stop; safe from any thread.
  void Shutdown();

  // Reads the TLS certificate and key files again: new handshakes use them,
  // connections under way keep theirs. On failure the previous pair stays
  // and the error says why. Safe from any thread.
  Status ReloadTls();

  struct State;

 private:
  explicit HttpHost(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void WaitForReload();
  std::shared_ptr<State> state_;
};

}  // namespace quelto::server
