/*
 * Listen binds the acceptor and builds the shared state, which holds the optional TLS context, the
 * change workers and the signal sets. Run starts the accept loop, arms the signal waits and runs
 * the io_context on the calling thread plus extra threads. The Listener admits each socket under
 * the connections mutex, enforcing the per-address and total limits and evicting the longest-idle
 * connection when the host is full. Shutdown acts once: it closes the acceptor and the signal
 * waits and asks each open connection to close when idle.
 */
#include "server/host/http_host.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <thread>
#include <vector>

#include "server/host/connection.h"
#include "server/host/host_state.h"
#include "server/host/request_log.h"
#include "server/host/tls_context.h"

namespace quelto::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Accepts connections until the acceptor is closed.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(HttpHost::State& host, tcp::acceptor acceptor)
      : host_(host), acceptor_(std::move(acceptor)), retry_(host.ioc) {}

  // Each accepted socket gets its own strand, so one connection's handlers run one at a time while
  // connections spread over all threads.
  void Accept() {
    acceptor_.async_accept(
        net::make_strand(host_.ioc),
        [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
          self->OnAccept(ec, std::move(socket));
        });
  }

  // Posted because Shutdown may call this from any thread; closing aborts the pending accept, and
  // cancelling the timer stops a pending retry.
  void Stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

  tcp::endpoint LocalEndpoint() const {
    boost::system::error_code ignored;
    return acceptor_.local_endpoint(ignored);
  }

 private:
  void OnAccept(boost::system::error_code ec, tcp::socket socket) {
    // A socket accepted just as the acceptor closed is dropped, and not calling Accept ends the
    // loop.
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a moment rather than spin.
      WriteLogLine(LogLevel::kError, "accept: " + ec.message());
      // A failed accept retries after 100 ms; a cancelled wait does not re-arm.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([self = shared_from_this()](boost::system::error_code wait_ec) {
        if (!wait_ec) self->Accept();
      });
      return;
    }
    Admit(std::move(socket));
    Accept();
  }

  void Admit(tcp::socket socket) {
    boost::system::error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec || host_.stopping) {
      socket.close(ec);
      return;
    }
    std::shared_ptr<Connection> evicted;  // released after the lock: it may be the last owner
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard<std::mutex> lock(host_.connections_mutex);
      // operator[] inserts a zero count for a new address, so each rejection below erases an entry
      // it left at zero.
      std::size_t& from_address = host_.per_address[remote.address()];
      // Example: with a limit of 2 and two connections open from one address, the third sees 2 >=
      // 2 and is closed.
      if (from_address >= host_.options.max_connections_per_address) {
        if (from_address == 0) host_.per_address.erase(remote.address());
        socket.close(ec);
        return;
      }
      // When the host is full, the connection with the smallest nonzero IdleSince, the one waiting
      // longest for a request, is chosen; 0 marks a connection busy reading or serving, which is
      // never picked.
      if (host_.open_connections.load() >= host_.options.max_connections) {
        Connection* oldest = nullptr;
        for (auto& [raw, weak] : host_.connections) {
          std::int64_t since = raw->IdleSince();
          if (since != 0 && (oldest == nullptr || since < oldest->IdleSince())) oldest = raw;
        }
        if (oldest != nullptr) {
          oldest->ForgetIdle();  // so that the next newcomer picks another
          evicted = host_.connections[oldest].lock();
        }
        // If no connection is idle, or the chosen one's weak pointer has expired, the newcomer is
        // refused.
        if (!evicted) {
          if (from_address == 0) host_.per_address.erase(remote.address());
          socket.close(ec);
          return;
        }
      }
      // Copied under its own lock so a concurrent ReloadTls cannot swap it mid-read; the new
      // connection holds this context.
      std::shared_ptr<net::ssl::context> tls;
      {
        std::lock_guard<std::mutex> tls_lock(host_.tls_mutex);
        tls = host_.tls;
      }
      connection = tls ? NewTlsConnection(std::move(socket), host_, remote.address(), tls)
                       : NewPlainConnection(std::move(socket), host_, remote.address());
      // The count grows only after the connection exists, so an early return above never leaves it
      // raised.
      ++from_address;
      host_.connections.emplace(connection.get(), connection);
    }
    // Should it have left its wait meanwhile, it finishes its request and
    // the host is over its bound by one for that time.
    if (evicted) evicted->CloseIfIdle();
    connection->Start();
  }

  HttpHost::State& host_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
};

Result<std::unique_ptr<HttpHost>> HttpHost::Listen(const HostOptions& options, Application app) {
  auto state = std::make_shared<State>();
  state->options = options;
  state->app = std::move(app);
  boost::system::error_code ec;
  net::ip::address address = net::ip::make_address(options.host, ec);
  if (ec) return Error("invalid listen address \"" + options.host + "\": " + ec.message());
  tcp::endpoint endpoint(address, options.port);
  tcp::acceptor acceptor(state->ioc);
  std::string where = options.host + ":" + std::to_string(options.port);
  if (acceptor.open(endpoint.protocol(), ec)) return Error("listen " + where + ": " + ec.message());
  if (acceptor.set_option(net::socket_base::reuse_address(true), ec)) {
    return Error("listen " + where + ": " + ec.message());
  }
  if (acceptor.bind(endpoint, ec)) return Error("listen " + where + ": " + ec.message());
  if (acceptor.listen(net::socket_base::max_listen_connections, ec)) {
    return Error("listen " + where + ": " + ec.message());
  }
  if (!options.tls_cert_file.empty() || !options.tls_key_file.empty()) {
    auto tls = LoadTlsContext(options.tls_cert_file, options.tls_key_file);
    if (!tls.ok()) return tls.error();
    state->tls = std::move(*tls);
  }
  state->listener = std::make_shared<Listener>(*state, std::move(acceptor));
  if (options.change_threads > 0) {
    state->changes = std::make_unique<ChangeWorkers>(options.change_threads);
  }
  if (options.handle_signals) {
    state->signals = std::make_unique<net::signal_set>(state->ioc, SIGINT, SIGTERM);
    if (state->tls) state->reload_signal = std::make_unique<net::signal_set>(state->ioc, SIGHUP);
  }
  return std::unique_ptr<HttpHost>(new HttpHost(std::move(state)));
}

HttpHost::~HttpHost() {
  // Handlers still queued hold connections that point into the state.
  state_->ioc.stop();
  state_->changes.reset();
  state_->signals.reset();
  state_->reload_signal.reset();
  state_->listener.reset();
}

tcp::endpoint HttpHost::LocalEndpoint() const { return state_->listener->LocalEndpoint(); }

std::size_t HttpHost::OpenConnections() const { return state_->open_connections.load(); }

void HttpHost::Run() {
  state_->listener->Accept();
  if (state_->signals) {
    state_->signals->async_wait([this](boost::system::error_code ec, int) {
      if (!ec) Shutdown();
    });
  }
  if (state_->reload_signal) WaitForReload();
  // The calling thread is one worker: threads = 4 starts three extra threads, and 0 or less still
  // runs one.
  int count = state_->options.threads < 1 ? 1 : state_->options.threads;
  std::vector<std::thread> workers;
  for (int i = 1; i < count; ++i) workers.emplace_back([this] { state_->ioc.run(); });
  state_->ioc.run();
  for (std::thread& worker : workers) worker.join();
}

void HttpHost::Shutdown() {
  // Only the first call proceeds; a later call, or a signal after a manual Shutdown, returns here.
  if (state_->stopping.exchange(true)) return;
  state_->listener->Stop();
  if (state_->signals) {
    // The cancels run on an I/O thread through post; a cancelled wait gets an error, and its
    // handler then does nothing more.
    net::post(state_->ioc, [signals = state_->signals.get()] {
      boost::system::error_code ignored;
      signals->cancel(ignored);
    });
  }
  if (state_->reload_signal) {
    net::post(state_->ioc, [signal = state_->reload_signal.get()] {
      boost::system::error_code ignored;
      signal->cancel(ignored);
    });
  }
  // References are collected under the lock and used after it, so CloseIfIdle and any destruction
  // it causes run without the registry mutex held.
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(state_->connections_mutex);
    for (auto& [raw, weak] : state_->connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) connection->CloseIfIdle();
}

Status HttpHost::ReloadTls() {
  // The files are read outside the lock; only the pointer swap is guarded, and existing
  // connections keep their context.
  auto tls = LoadTlsContext(state_->options.tls_cert_file, state_->options.tls_key_file);
  if (!tls.ok()) return tls.error();
  std::lock_guard<std::mutex> lock(state_->tls_mutex);
  state_->tls = std::move(*tls);
  return {};
}

void HttpHost::WaitForReload() {
  state_->reload_signal->async_wait([this](boost::system::error_code ec, int) {
    // An error, such as the cancel posted by Shutdown, ends the loop; otherwise the wait is
    // re-armed after each reload.
    if (ec) return;
    Status reloaded = ReloadTls();
    if (reloaded.ok()) {
      WriteLogLine(LogLevel::kInfo, "TLS certificate and key read again from " +
                                        state_->options.tls_cert_file + " and " +
                                        state_->options.tls_key_file);
    } else {
      WriteLogLine(LogLevel::kError, "TLS reload failed, the previous certificate stays: " +
                                         reloaded.error().message());
    }
    WaitForReload();
  });
}

}  // namespace quelto::server
