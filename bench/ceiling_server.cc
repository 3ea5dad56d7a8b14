// ceiling-server: the throughput ceiling for the service benchmark. It has
// the service's threading model (N threads on one io_context, one
// keep-alive session per connection) and answers every request at once with
// a constant JSON body, so it measures what HTTP handling alone costs.
//
//   ceiling-server --listen 127.0.0.1:PORT --body-file BODY [--threads N]
//
// Runs until SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// Each async handler captures shared_from_this, so a session lives while a read or write is
// pending and is destroyed once Close queues nothing more.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Holds a reference, not a copy, so main's body string must outlive every session; it does,
  // since main returns only after every run thread has joined.
  Session(tcp::socket socket, const std::string& body) : stream_(std::move(socket)), body_(body) {}

  void Start() {
    // The socket's executor is the strand Listener made, so one session's handlers never run at
    // the same time. shared_from_this requires an owning shared_ptr, which Listener's make_shared
    // provides.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

 private:
  void Read() {
    // Only the message is reset. buffer_ is kept, since it may already hold bytes of a following
    // request.
    request_ = {};
    // This also limits an idle keep-alive client: with no request within 30 seconds, the read
    // fails and the session closes.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       self->Answer();
                     });
  }

  void Answer() {
    // Echoes the request's version, for example 11 for HTTP/1.1.
    response_ = {http::status::ok, request_.version()};
    response_.set(http::field::content_type, "application/json");
    // Follows the client: "Connection: close", or HTTP/1.0 without keep-alive, gets a closing
    // response and the session ends after the write.
    response_.keep_alive(request_.keep_alive());
    // Copies the constant body each time. prepare_payload then sets Content-Length from its size.
    response_.body() = body_;
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || !self->response_.keep_alive()) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ignored;
    // Only the send side is shut down. Since no handler is queued afterwards, the session's last
    // reference drops and the stream's destructor closes the socket.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  const std::string& body_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(net::io_context& ioc, tcp::acceptor acceptor, const std::string& body)
      : ioc_(ioc), acceptor_(std::move(acceptor)), body_(body) {}

  void Accept() {
    // Each accepted socket gets its own strand, so sessions spread over the threads while each one
    // stays serial.
    acceptor_.async_accept(net::make_strand(ioc_),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                             if (!ec) {
                               // Turns off Nagle's delay, so small responses go out at once.
                               s.set_option(tcp::no_delay(true));
                               std::make_shared<Session>(std::move(s), self->body_)->Start();
                             }
                             // Accepting resumes after an error too. After Stop closes the
                             // acceptor, the aborted accept finds it closed and the loop ends.
                             if (self->acceptor_.is_open()) self->Accept();
                           });
  }

  void Stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  net::io_context& ioc_;
  tcp::acceptor acceptor_;
  const std::string& body_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8081";
  std::string body_file;
  // hardware_concurrency may return 0, which the clamp below raises to 1.
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  // Reads flags in pairs; a last flag without a value is not read.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--listen")
      listen = argv[i + 1];
    else if (flag == "--body-file")
      body_file = argv[i + 1];
    else if (flag == "--threads")
      threads = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "ceiling-server: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (threads < 1) threads = 1;
  // Binary mode serves the file's bytes unchanged.
  std::ifstream in(body_file, std::ios::binary);
  if (body_file.empty() || !in) {
    std::fprintf(stderr, "ceiling-server: --body-file must name a readable file\n");
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string body = text.str();

  // The last colon splits host from port: "::1:9000" gives host "::1" and port 9000.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "ceiling-server: --listen must be HOST:PORT\n");
    return 2;
  }
  net::io_context ioc(threads);
  beast::error_code ec;
  auto address = net::ip::make_address(listen.substr(0, colon), ec);
  if (ec) {
    std::fprintf(stderr, "ceiling-server: bad address %s\n", listen.c_str());
    return 2;
  }
  tcp::endpoint endpoint(address,
                         static_cast<unsigned short>(std::atoi(listen.c_str() + colon + 1)));
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while old connections linger in TIME_WAIT.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // Each step runs only if the previous one succeeded; the first error is reported and exits with
  // 1, where usage errors exit with 2.
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "ceiling-server: listen %s: %s\n", listen.c_str(), ec.message().c_str());
    return 1;
  }
  auto listener = std::make_shared<Listener>(ioc, std::move(acceptor), body);
  listener->Accept();

  net::signal_set signals(ioc, SIGINT, SIGTERM);
  // Captures by reference, since listener and ioc live until run returns. ioc.stop makes every run
  // call return and abandons the open sessions.
  signals.async_wait([&](beast::error_code, int) {
    listener->Stop();
    ioc.stop();
  });
  std::vector<std::thread> pool;
  // The main thread is one of the N, so N - 1 extra threads start.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return 0;
}
