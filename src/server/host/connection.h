// One client connection: reads requests one after the other, hands each to
// the application, writes the answer, and keeps the connection while both
// sides want it.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "server/host/host_state.h"

namespace quelto::server {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Counts itself in the host's open connections until it is destroyed; the
  // caller registers it (see HttpHost::State::connections).
  Connection(HttpHost::State& host, boost::asio::ip::address remote);
  virtual ~Connection();

  // Starts reading (after the TLS handshake on a TLS connection).
  virtual void Start() = 0;
  // Closes the connection if it waits for a next request; a request under
  // way is answered first (the answer then closes the connection).
  virtual void CloseIfIdle() = 0;

  const boost::asio::ip::address& remote() const { return remote_; }
  // The remote address as text, made once: every request's log line has it.
  const std::string& remote_text() const { return remote_text_; }
  // Since when the connection waits for a request, in steady-clock ticks;
  // 0 while it reads, serves or answers one. Safe from any thread.
  std::int64_t IdleSince() const { return idle_since_.load(); }
  void ForgetIdle() { idle_since_.store(0); }

 protected:
  HttpHost::State& host_;
  const boost::asio::ip::address remote_;
  const std::string remote_text_;
  std::atomic<std::int64_t> idle_since_{0};
};

// A plain HTTP connection on an accepted socket.
std::shared_ptr<Connection> NewPlainConnection(boost::asio::ip::tcp::socket socket,
                                               HttpHost::State& host,
                                               boost::asio::ip::address remote);
// A TLS connection on an accepted socket; it starts with the handshake.
std::shared_ptr<Connection> NewTlsConnection(boost::asio::ip::tcp::socket socket,
                                             HttpHost::State& host, boost::asio::ip::address remote,
                                             std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace quelto::server
