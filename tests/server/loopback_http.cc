/*
 * Blocking test clients for a server on 127.0.0.1. HttpCall makes one full HTTP/1.1 exchange on a
 * fresh Beast connection and turns any transport failure into `error` with status 0. SignedCall
 * and BoundCall add the authentication headers from SignRequest and SignBinding, then hand off to
 * HttpCall. RefusedAfter polls SignedCall until the server answers 401. RawExchange skips HTTP
 * framing: it writes arbitrary bytes and collects whatever arrives before a deadline. Each call
 * builds its own io_context, so calls share no state.
 */
#include "loopback_http.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "model/request_binding.h"
#include "model/rfc3339.h"
#include "model/signature.h"

namespace quelto::server::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

std::string Describe(const HttpAnswer& answer) {
  // There is no separator between body and error. A transport failure reads like "0 Connection
  // refused", and an answered call like "401 {...}".
  return std::to_string(answer.status) + " " + answer.body + answer.error;
}

nlohmann::json JsonBody(const HttpAnswer& answer) {
  // With exceptions off, a body that is not JSON gives a discarded value instead of throwing.
  // Callers can test is_discarded().
  return nlohmann::json::parse(answer.body, nullptr, false);
}

HttpAnswer HttpCall(unsigned short port, const std::string& method, const std::string& target,
                    const std::string& body, const std::map<std::string, std::string>& headers) {
  HttpAnswer answer;
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  // The expiry is set once, so the 30 s covers connect, write and read together. A server that
  // hangs gives a timeout error instead of blocking the test.
  stream.expires_after(std::chrono::seconds(30));
  beast::error_code ec;
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    answer.error = ec.message();
    return answer;
  }
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  request.set(http::field::host, "127.0.0.1");
  // set replaces a field of the same name, so a caller's Host header overrides the default. Fields
  // are added in the map's key order.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  // Derives the framing fields, such as Content-Length, from the body just assigned.
  request.prepare_payload();
  http::write(stream, request, ec);
  if (ec) {
    answer.error = ec.message();
    return answer;
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 64 MiB, so large bodies are not rejected with a body-limit error.
  parser.body_limit(64 << 20);
  http::read(stream, buffer, parser, ec);
  if (ec) {
    answer.error = ec.message();
    return answer;
  }
  auto& response = parser.get();
  answer.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    // Names are lower-cased so tests can look up "content-type" whatever casing the server used. A
    // repeated field keeps its last value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers[name] = std::string(field.value());
  }
  answer.body = response.body();
  // The shutdown error is ignored because the answer is already complete.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return answer;
}

HttpAnswer SignedCall(unsigned short port, const Credentials& credential, const std::string& method,
                      const std::string& target, const std::string& body,
                      std::map<std::string, std::string> headers) {
  // The signature is computed from method, body, key, secret and the current UTC time. The target
  // is not among its inputs here.
  auto signature = SignRequest(method, body, credential.ApiKey, credential.Secret, NowUtc());
  if (!signature.ok()) {
    HttpAnswer failed;
    failed.error = signature.error().message();
    return failed;
  }
  // operator[] overwrites any caller header with the same name.
  headers[std::string(kKeyHeader)] = signature->key;
  headers[std::string(kTimeHeader)] = signature->time;
  headers[std::string(kSignatureHeader)] = signature->signature;
  return HttpCall(port, method, target, body, headers);
}

std::optional<std::chrono::milliseconds> RefusedAfter(unsigned short port,
                                                      const Credentials& credential,
                                                      std::chrono::steady_clock::time_point since,
                                                      std::chrono::milliseconds limit) {
  // 1000 attempts, each sleeping at least 20 ms, cap the loop at about 20 s plus call time, even
  // when `limit` is larger.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    HttpAnswer answer = SignedCall(port, credential, "GET", "/configsets");
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - since);
    // `elapsed` is taken after the answer arrives, so it includes the call's own duration. The 401
    // is checked before the limit, so a refusal on the call that crosses `limit` still counts.
    if (answer.status == 401) return elapsed;
    if (elapsed > limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

HttpAnswer BoundCall(unsigned short port, const Credentials& credential, const std::string& method,
                     const std::string& target, const std::string& body, const std::string& nonce) {
  // A single answer with status 0 serves both signing failures below.
  HttpAnswer failed;
  failed.error = "cannot sign";
  auto signature = SignRequest(method, body, credential.ApiKey, credential.Secret, NowUtc());
  if (!signature.ok()) return failed;
  // An empty nonce draws a fresh one, while a given nonce is sent as is, so passing the same one
  // twice repeats it.
  std::string used = nonce.empty() ? NewNonce().value() : nonce;
  BoundRequest bound{signature->time, method, "127.0.0.1", target, credential.ApiKey, used, body};
  auto binding = SignBinding(bound, credential.Secret);
  if (!binding.ok()) return failed;
  return HttpCall(port, method, target, body,
                  {{std::string(kKeyHeader), signature->key},
                   {std::string(kTimeHeader), signature->time},
                   {std::string(kSignatureHeader), signature->signature},
                   {std::string(kNonceHeader), used},
                   {std::string(kBindingSignatureHeader), *binding}});
}

RawAnswer RawExchange(unsigned short port, const std::string& bytes,
                      std::chrono::milliseconds wait) {
  RawAnswer answer;
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    // A failed connect is reported as closed with nothing received.
    answer.closed = true;
    return answer;
  }
  // A write error is ignored; the read below still reports what the server did.
  if (!bytes.empty()) net::write(socket, net::buffer(bytes), ec);
  // Reads until the peer closes; the deadline ends the reading otherwise.
  char chunk[4096];
  // The handler re-arms itself through its own std::function, keeping one read pending. `chunk`
  // and `on_read` are locals, so every handler must finish before the function returns.
  std::function<void(beast::error_code, std::size_t)> on_read = [&](beast::error_code read_ec,
                                                                    std::size_t n) {
    // Bytes are appended before the error check, so data delivered with the final completion is
    // kept.
    answer.received.append(chunk, n);
    if (read_ec) {
      // EOF or reset means the peer closed. operation_aborted only comes from the cancel below,
      // after `wait` ran out, so it leaves `closed` false.
      answer.closed = read_ec != net::error::operation_aborted;
      return;
    }
    socket.async_read_some(net::buffer(chunk), on_read);
  };
  socket.async_read_some(net::buffer(chunk), on_read);
  // run_for returns when `wait` passes, or earlier once the read chain has ended with an error and
  // no work remains.
  ioc.run_for(wait);
  // If the io_context has not stopped, a read is still pending. It is cancelled and then drained
  // by run(), so its handler runs before the locals it captures go away.
  if (!ioc.stopped()) {
    socket.cancel(ec);
    ioc.run();
  }
  return answer;
}

}  // namespace quelto::server::testing
