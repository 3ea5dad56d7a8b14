// What the listener and its connections share.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "server/host/change_workers.h"
#include "server/host/http_host.h"

namespace quelto::server {

class Connection;
class Listener;

struct HttpHost::State {
  HostOptions options;
  Application app;
  std::atomic<std::size_t> open_connections{0};
  std::atomic<bool> stopping{false};

  // Open connections, so that a stop can close the idle ones and a full
  // host the oldest idle one; and their count per client address. A
  // connection leaves both when it is destroyed.
  std::mutex connections_mutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  std::map<boost::asio::ip::address, std::size_t> per_address;

  // The TLS context for new connections; null for plain HTTP.
  std::mutex tls_mutex;
  std::shared_ptr<boost::asio::ssl::context> tls;

  boost::asio::io_context ioc;  // destroyed before the members above
  std::shared_ptr<Listener> listener;
  std::unique_ptr<boost::asio::signal_set> signals;
  std::unique_ptr<boost::asio::signal_set> reload_signal;  // SIGHUP, with TLS only
  // Null when every request is served on the I/O workers. Joined before
  // the context goes: its jobs post their answers there.
  std::unique_ptr<ChangeWorkers> changes;
};

}  // namespace quelto::server
