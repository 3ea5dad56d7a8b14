#include "server/host/connection.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <limits>

#include "server/api/error_body.h"
#include "server/host/request_log.h"

namespace quelto::server {

namespace beast = boost::beast;
namespace net = boost::asio;

namespace {

constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::seconds kLingerTime{2};

// The path of a request target, for the log: the query may carry anything.
std::string_view LoggedPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::string Duration(std::chrono::steady_clock::duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.3fms", ms);
  return text;
}

}  // namespace

Connection::Connection(net::ip::tcp::socket socket, HttpHost::State& host)
    : stream_(std::move(socket)), host_(host) {
  host_.open_connections.fetch_add(1);
}

Connection::~Connection() {
  {
    std::lock_guard<std::mutex> lock(host_.connections_mutex);
    host_.connections.erase(this);
  }
  host_.open_connections.fetch_sub(1);
}

void Connection::Start() {
  {
    std::lock_guard<std::mutex> lock(host_.connections_mutex);
    host_.connections.emplace(this, weak_from_this());
  }
  net::dispatch(stream_.get_executor(),
                beast::bind_front_handler(&Connection::WaitForRequest, shared_from_this()));
}

void Connection::CloseIfIdle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->idle_) self->Close();
  });
}

void Connection::WaitForRequest() {
  if (closed_) return;
  if (host_.stopping) return Close();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(host_.options.max_header_bytes));
  // The body limit is set once the header is in: a Content-Length over it
  // is answered (413), not refused as unreadable.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (buffer_.size() > 0) return ReadHeader();  // a pipelined request is waiting
  // The idle wait ends with the first byte of the next request; from there
  // the header has its own, shorter limit.
  idle_ = true;
  stream_.expires_after(host_.options.idle_timeout);
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->idle_ = false;
                            if (ec || self->closed_) return self->Close();
                            self->buffer_.commit(n);
                            self->ReadHeader();
                          });
}

void Connection::ReadHeader() {
  stream_.expires_after(host_.options.header_timeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(beast::error_code ec) {
  if (ec == http::error::header_limit) return Refuse(431);
  if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted) {
    return Close();
  }
  if (ec) return Refuse(400);
  auto& header = parser_->get();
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
  auto read_body = [self = shared_from_this()] {
    self->stream_.expires_after(self->host_.options.body_timeout);
    http::async_read(self->stream_, self->buffer_, *self->parser_,
                     [self](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  };
  auto expect = header.find(http::field::expect);
  if (expect != header.end() && beast::iequals(expect->value(), "100-continue")) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(host_.options.write_timeout);
    net::async_write(stream_, net::buffer(kContinue, sizeof kContinue - 1),
                     [self = shared_from_this(), read_body](beast::error_code ec, std::size_t) {
                       if (ec) return self->Close();
                       read_body();
                     });
    return;
  }
  read_body();
}

void Connection::OnBody(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    Request request;
    request.message = parser_->release();
    request.message.body().clear();
    request.body_too_large = true;
    return Serve(std::move(request), true);
  }
  if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
      ec == http::error::partial_message || ec == net::error::eof ||
      ec == net::error::connection_reset || ec == net::error::operation_aborted) {
    return Close();
  }
  if (ec) return Refuse(400);
  Request request;
  request.message = parser_->release();
  Serve(std::move(request), false);
}

void Connection::Serve(Request request, bool close_after) {
  auto started = std::chrono::steady_clock::now();
  RequestContext ctx;
  response_ = Response();
  response_.version(11);
  host_.app(ctx, request, response_);
  close_after_write_ = close_after || !request.message.keep_alive() || host_.stopping;
  head_request_ = request.message.method() == http::verb::head;
  int status = static_cast<int>(response_.result_int());
  std::string line =
      std::string(request.method()) + " " + std::string(LoggedPath(request.message.target())) +
      " " + std::to_string(status) + " " + Duration(std::chrono::steady_clock::now() - started);
  if (status >= 500) {
    ctx.log().Error(line);
  } else {
    ctx.log().Info(line);
  }
  WriteResponse();
}

void Connection::Refuse(int status) {
  response_ = Response();
  response_.version(11);
  WritePlainStatus(response_, status);
  close_after_write_ = true;
  WriteLogLine(LogLevel::kInfo,
               "refused a request that could not be read: " + std::to_string(status));
  WriteResponse();
}

void Connection::WriteResponse() {
  response_.keep_alive(!close_after_write_);
  response_.prepare_payload();
  if (head_request_) {
    // The answer to HEAD tells the length of the body it does not carry.
    std::size_t length = response_.body().size();
    response_.body().clear();
    response_.set(http::field::content_length, std::to_string(length));
    head_request_ = false;
  }
  stream_.expires_after(host_.options.write_timeout);
  http::async_write(
      stream_, response_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWrite(ec); });
}

void Connection::OnWrite(beast::error_code ec) {
  if (ec) return Close();
  if (close_after_write_) return LingeringClose();
  WaitForRequest();
}

void Connection::LingeringClose() {
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kLingerTime);
  Drain({}, 0);
}

void Connection::Drain(beast::error_code ec, std::size_t n) {
  drained_ += n;
  if (ec || drained_ > kLingerBytes) return Close();
  buffer_.clear();
  stream_.async_read_some(
      buffer_.prepare(16384),
      [self = shared_from_this()](beast::error_code e, std::size_t k) { self->Drain(e, k); });
}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ignored;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace quelto::server
