#include "loopback_https.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace quelto::server::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

struct TlsSession::Impl {
  net::io_context ioc;
  net::ssl::context ctx{net::ssl::context::tls_client};
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream;
  // The buffer persists between calls because a read can pull in bytes past one response, and
  // those belong to the next.
  beast::flat_buffer buffer;

  // Runs one operation to its end; every operation has a time limit.
  template <typename Start>
  beast::error_code Run(Start start) {
    beast::error_code result;
    // The deadline is re-armed for every operation, giving each step its own 10 s.
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(10));
    // Only the error code is kept; byte counts are dropped.
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // The previous run() left the io_context stopped, and without restart() the next run() would
    // return at once.
    ioc.restart();
    ioc.run();
    return result;
  }
};

TlsSession::TlsSession(unsigned short port, const std::string& ca_file,
                       const std::string& host_name)
    : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  // With verify_peer, the handshake fails unless the server's chain leads to a CA from `ca_file`.
  impl_->ctx.set_verify_mode(net::ssl::verify_peer);
  impl_->ctx.load_verify_file(ca_file, ec);
  if (ec) {
    error_ = "CA file: " + ec.message();
    return;
  }
  // The stream exists only once the CA file has loaded. On that failure it stays null, and Call
  // returns early because ok() is false.
  impl_->stream = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(impl_->ioc, impl_->ctx);
  SSL* ssl = impl_->stream->native_handle();
  // Sends the name as SNI. SSL_set1_host makes certificate verification also check the
  // certificate's name against `host_name`, so a mismatch fails the handshake.
  SSL_set_tlsext_host_name(ssl, host_name.c_str());
  SSL_set1_host(ssl, host_name.c_str());
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  ec = impl_->Run([&](auto handler) {
    beast::get_lowest_layer(*impl_->stream).async_connect(endpoint, handler);
  });
  if (!ec) {
    ec = impl_->Run([&](auto handler) {
      impl_->stream->async_handshake(net::ssl::stream_base::client, handler);
    });
  }
  if (ec) {
    error_ = ec.message();
    return;
  }
  // The get1 call returns a new reference, released by X509_free. If there is no certificate,
  // peer_name_ stays empty.
  if (X509* peer = SSL_get1_peer_certificate(ssl)) {
    char name[256] = "";
    // A longer common name is cut to fit the 256-byte buffer.
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
    peer_name_ = name;
    X509_free(peer);
  }
}

TlsSession::~TlsSession() = default;

HttpAnswer TlsSession::Call(const std::string& method, const std::string& target,
                            const std::string& body) {
  HttpAnswer answer;
  if (!ok()) {
    answer.error = error_;
    return answer;
  }
  http::request<http::string_body> request;
  request.method_string(method);
  request.target(target);
  request.version(11);
  // Host is always "localhost", whatever `host_name` was given.
  request.set(http::field::host, "localhost");
  request.body() = body;
  request.prepare_payload();
  beast::error_code ec =
      impl_->Run([&](auto handler) { http::async_write(*impl_->stream, request, handler); });
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  // The read is skipped when the write failed, and the write's error is reported.
  if (!ec) {
    ec = impl_->Run(
        [&](auto handler) { http::async_read(*impl_->stream, impl_->buffer, parser, handler); });
  }
  if (ec) {
    answer.error = ec.message();
    return answer;
  }
  auto& response = parser.get();
  answer.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers[name] = std::string(field.value());
  }
  answer.body = response.body();
  // No shutdown here, so the connection stays open for the next Call.
  return answer;
}

}  // namespace quelto::server::testing
