// The connection's protocol over any stream: plain TCP, TLS over TCP, or an
// in-memory stream that drives the same code without sockets (the request
// path fuzz target). Only connection.cc and such drivers include this.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "model/http_status.h"
#include "server/host/connection.h"
#include "server/host/request_log.h"

namespace quelto::server {

namespace beast = boost::beast;
namespace net = boost::asio;

// What a connection does to the transport beneath any TLS layer: arm its
// time limit, stop sending, close. Specialized per transport; a driver of
// another stream type specializes it for that type.
template <class Transport>
struct TransportControl;

template <>
struct TransportControl<beast::tcp_stream> {
  static void Deadline(beast::tcp_stream& s, std::chrono::steady_clock::duration d) {
    s.expires_after(d);
  }
  static void StopSending(beast::tcp_stream& s) {
    beast::error_code ignored;
    s.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  }
  static void Close(beast::tcp_stream& s) {
    beast::error_code ignored;
    s.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    s.close();
  }
};

inline constexpr std::size_t kLingerBytes = 1 << 20;
inline constexpr std::chrono::seconds kLingerTime{2};
// Room beyond the header limit in the read buffer. The parser takes body
// bytes out as they come, so the buffer only ever holds a header, a chunk
// line or a trailer; one that does not fit is refused, not buffered.
inline constexpr std::size_t kReadBufferMargin = 8192;
// A streamed body goes out in pieces of about this size.
inline constexpr std::size_t kPieceBytes = 16384;

// Steady-clock ticks, for Connection::IdleSince.
std::int64_t SteadyTicks();

// The host's own answer to a request it could not read, e.g. "400 Bad
// Request" as plain text.
void WriteRefusal(Response& w, int status);

// IMF-fixdate, e.g. "Tue, 15 Dec 2026 10:00:00 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when);

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class StreamConnection : public Connection {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // `tls` is the context `stream` was made with (kept while it lives), or
  // null for a plain stream.
  StreamConnection(Stream stream, HttpHost::State& host, net::ip::address remote,
                   std::shared_ptr<net::ssl::context> tls)
      : Connection(host, std::move(remote)),
        tls_(std::move(tls)),
        stream_(std::move(stream)),
        buffer_(host.options.max_header_bytes + kReadBufferMargin) {}

  void Start() override {
    if constexpr (kTls) {
      net::dispatch(stream_.get_executor(), [self = Self()] {
        Transport::Deadline(self->Lowest(), self->host_.options.handshake_timeout);
        self->stream_.async_handshake(net::ssl::stream_base::server,
                                      [self](beast::error_code ec) { self->OnHandshake(ec); });
      });
    } else {
      net::dispatch(stream_.get_executor(),
                    beast::bind_front_handler(&StreamConnection::WaitForRequest, Self()));
    }
  }

  void CloseIfIdle() override {
    net::post(stream_.get_executor(), [self = Self()] {
      if (self->idle_) self->Close();
    });
  }

 private:
  using Next = void (StreamConnection::*)();

  std::shared_ptr<StreamConnection> Self() {
    return std::static_pointer_cast<StreamConnection>(shared_from_this());
  }
  auto& Lowest() { return beast::get_lowest_layer(stream_); }
  using Transport = TransportControl<
      std::remove_reference_t<decltype(beast::get_lowest_layer(std::declval<Stream&>()))>>;

  void OnHandshake(beast::error_code ec) {
    if (ec) {
      std::string reason = ec == beast::error::timeout ? "timed out" : ec.message();
      WriteLogLine(LogLevel::kInfo,
                   "TLS handshake with " + remote_text_ + " failed: " + reason);
      return Close();
    }
    WaitForRequest();
  }

  void WaitForRequest() {
    if (closed_) return;
    if (host_.stopping) return Close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(host_.options.max_header_bytes));
    // The body limit is set once the header is in: a Content-Length over it
    // is answered (413), not refused as unreadable.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (buffer_.size() > 0) return ReadHeader();  // a pipelined request is waiting
    // The wait ends with the first byte of the next request; from there the
    // header has its own limit. A new connection gets a short wait, so that
    // sockets that never send cannot hold the host for the idle time.
    idle_ = true;
    idle_since_.store(SteadyTicks());
    Transport::Deadline(
        Lowest(), served_any_ ? host_.options.idle_timeout : host_.options.first_byte_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = Self()](beast::error_code ec, std::size_t n) {
                              self->idle_ = false;
                              self->idle_since_.store(0);
                              if (ec || self->closed_) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    Transport::Deadline(Lowest(), host_.options.header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = Self()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  static bool ClientGone(beast::error_code ec) {
    return ec == beast::error::timeout || ec == http::error::end_of_stream ||
           ec == http::error::partial_message || ec == net::error::eof ||
           ec == net::error::connection_reset || ec == net::error::operation_aborted ||
           ec == net::ssl::error::stream_truncated;
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return Refuse(431);
    if (ClientGone(ec)) return Close();
    if (ec) return Refuse(400);
    auto& header = parser_->get();
    // A body is framed by chunked alone or by Content-Length: another
    // transfer coding, or chunked not last, is read differently by
    // different hops, and what one takes for body the next may take for a
    // request.
    auto coding = header.find(http::field::transfer_encoding);
    if (coding != header.end() && (header.count(http::field::transfer_encoding) > 1 ||
                                   !beast::iequals(coding->value(), "chunked"))) {
      return Refuse(400);
    }
    auto length = parser_->content_length();
    if (length && *length > host_.options.max_body) {
      Request request;
      request.message = parser_->release();
      request.body_too_large = true;
      return Serve(std::move(request), true);
    }
    if (parser_->is_done()) {
      Request request;
      request.message = parser_->release();
      return Serve(std::move(request), false);
    }
    parser_->body_limit(host_.options.max_body);
    auto expect = header.find(http::field::expect);
    if (expect != header.end() && beast::iequals(expect->value(), "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      Transport::Deadline(Lowest(), host_.options.write_timeout);
      net::async_write(stream_, net::buffer(kContinue, sizeof kContinue - 1),
                       [self = Self()](beast::error_code write_ec, std::size_t) {
                         if (write_ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    Transport::Deadline(Lowest(), host_.options.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = Self()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnBody(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      Request request;
      request.message = parser_->release();
      request.message.body().clear();
      request.body_too_large = true;
      return Serve(std::move(request), true);
    }
    if (ClientGone(ec)) return Close();
    // Includes a chunk line or trailer longer than the read buffer.
    if (ec) return Refuse(400);
    Request request;
    request.message = parser_->release();
    Serve(std::move(request), false);
  }

  void Serve(Request request, bool close_after) {
    served_any_ = true;
    auto started = std::chrono::steady_clock::now();
    request.remote_address = remote_text_;
    response_ = Response();
    response_.version(11);
    if (host_.changes && MayChange(request)) {
      // The connection reads nothing until the answer is written, so the
      // job owns response_ until its completion runs on the strand.
      auto work = net::prefer(stream_.get_executor(), net::execution::outstanding_work.tracked);
      auto served = std::make_shared<Served>(std::move(request), close_after, started);
      host_.changes->Submit([self = Self(), served, work] {
        self->host_.app(served->ctx, served->request, self->response_);
        net::post(work, [self, served] { self->Answer(*served); });
      });
      return;
    }
    Served served(std::move(request), close_after, started);
    host_.app(served.ctx, served.request, response_);
    Answer(served);
  }

  // A request being served, with what its last log line needs.
  struct Served {
    Served(Request r, bool close, std::chrono::steady_clock::time_point at)
        : request(std::move(r)), close_after(close), started(at) {}
    Request request;
    RequestContext ctx;
    bool close_after;
    std::chrono::steady_clock::time_point started;
  };

  static bool MayChange(const Request& request) {
    http::verb method = request.message.method();
    return method != http::verb::get && method != http::verb::head &&
           method != http::verb::options;
  }

  void Answer(Served& served) {
    const Request& request = served.request;
    close_after_write_ = served.close_after || !request.message.keep_alive() || host_.stopping;
    head_request_ = request.message.method() == http::verb::head;
    request_version_ = request.message.version();
    RequestSummary summary;
    summary.method = request.method();
    summary.target = request.message.target();
    summary.status = static_cast<int>(response_.result_int());
    summary.duration = std::chrono::steady_clock::now() - served.started;
    summary.remote = remote_text_;
    summary.account = served.ctx.account();
    served.ctx.log().Finished(summary);
    WriteResponse();
  }

  void Refuse(int status) {
    response_ = Response();
    response_.version(11);
    WriteRefusal(response_, status);
    close_after_write_ = true;
    head_request_ = false;
    WriteLogLine(LogLevel::kInfo,
                 "refused a request that could not be read: " + std::to_string(status));
    WriteResponse();
  }

  void WriteResponse() {
    response_.keep_alive(!close_after_write_);
    // Clients measure their clock's distance from ours by it (a signed
    // request dated too far off fails "Invalid time").
    if (response_.find(http::field::date) == response_.end()) {
      response_.set(http::field::date, HttpDate(std::chrono::system_clock::now()));
    }
    // The answer to HEAD tells the length of the body it does not carry.
    std::size_t head_length = response_.body().size();
    if (response_.stream && head_request_) {
      head_length = 0;
      for (bool more = true; more;) {
        std::string piece;
        more = response_.stream(piece);
        head_length += piece.size();
      }
      response_.stream = nullptr;
    }
    if (response_.stream) {
      response_.body().clear();
      chunked_ = request_version_ >= 11;
      if (chunked_) {
        response_.chunked(true);
      } else {
        // An HTTP/1.0 client reads such a body until the connection closes.
        close_after_write_ = true;
        response_.keep_alive(false);
        response_.erase(http::field::content_length);
      }
      std::ostringstream header;
      header << response_.base();
      pending_ = header.str();
      return WritePending(&StreamConnection::NextPiece);
    }
    response_.prepare_payload();
    if (head_request_) {
      response_.body().clear();
      response_.set(http::field::content_length, std::to_string(head_length));
      head_request_ = false;
    }
    serializer_.emplace(response_);
    WriteSerialized();
  }

  // The time limit restarts with every write that moves bytes, so a slow
  // reader that keeps reading is served, and one that stops is dropped.
  void WriteSerialized() {
    Transport::Deadline(Lowest(), host_.options.write_timeout);
    http::async_write_some(stream_, *serializer_,
                           [self = Self()](beast::error_code ec, std::size_t) {
                             if (ec) return self->Close();
                             if (!self->serializer_->is_done()) return self->WriteSerialized();
                             self->serializer_.reset();
                             self->OnWritten();
                           });
  }

  void NextPiece() {
    std::string piece;
    bool more = true;
    while (more && piece.size() < kPieceBytes) more = response_.stream(piece);
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    if (!chunked_) {
      pending_ = std::move(piece);
    } else if (!piece.empty()) {
      pending_ = size + piece + "\r\n";
    }
    if (more) return WritePending(&StreamConnection::NextPiece);
    if (chunked_) pending_ += "0\r\n\r\n";
    response_.stream = nullptr;
    WritePending(&StreamConnection::OnWritten);
  }

  void WritePending(Next next) {
    if (pending_offset_ >= pending_.size()) {
      pending_.clear();
      pending_offset_ = 0;
      return (this->*next)();
    }
    Transport::Deadline(Lowest(), host_.options.write_timeout);
    stream_.async_write_some(
        net::buffer(pending_.data() + pending_offset_, pending_.size() - pending_offset_),
        [self = Self(), next](beast::error_code ec, std::size_t n) {
          if (ec) return self->Close();
          self->pending_offset_ += n;
          self->WritePending(next);
        });
  }

  void OnWritten() {
    if (close_after_write_) return LingeringClose();
    WaitForRequest();
  }

  // Stops sending, reads what the client still sends for a moment (so that
  // it sees the answer rather than a reset), then closes.
  void LingeringClose() {
    if constexpr (kTls) {
      // Ends the TLS session properly, so that a client reading to the end
      // sees a complete answer.
      Transport::Deadline(Lowest(), kLingerTime);
      stream_.async_shutdown([self = Self()](beast::error_code) { self->Close(); });
      return;
    }
    Transport::StopSending(Lowest());
    Transport::Deadline(Lowest(), kLingerTime);
    Drain({}, 0);
  }

  void Drain(beast::error_code ec, std::size_t n) {
    drained_ += n;
    if (ec || drained_ > kLingerBytes) return Close();
    buffer_.clear();
    stream_.async_read_some(
        buffer_.prepare(4096),
        [self = Self()](beast::error_code e, std::size_t k) { self->Drain(e, k); });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    idle_since_.store(0);
    Transport::Close(Lowest());
  }

  std::shared_ptr<net::ssl::context> tls_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string pending_;
  std::size_t pending_offset_ = 0;
  unsigned request_version_ = 11;
  bool chunked_ = false;
  bool close_after_write_ = false;
  bool head_request_ = false;
  bool served_any_ = false;
  std::size_t drained_ = 0;
  bool idle_ = false;
  bool closed_ = false;
};

}  // namespace quelto::server
