// One client connection: reads requests one after the other, hands each to
// the application, writes the answer, and keeps the connection while both
// sides want it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory>
#include <optional>

#include "server/host/host_state.h"
#include "server/host/http_message.h"

namespace quelto::server {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, HttpHost::State& host);
  ~Connection();

  // Registers the connection and starts reading.
  void Start();
  // Closes the connection if it waits for a next request; a request under
  // way is answered first (the answer then closes the connection).
  void CloseIfIdle();

 private:
  void WaitForRequest();
  void ReadHeader();
  void OnHeader(boost::beast::error_code ec);
  void OnBody(boost::beast::error_code ec);
  void Serve(Request request, bool close_after);
  void WriteResponse();
  void OnWrite(boost::beast::error_code ec);
  // Answers a request that could not be read, then closes.
  void Refuse(int status);
  // Stops sending, reads what the client still sends for a moment (so that
  // it sees the answer rather than a reset), then closes.
  void LingeringClose();
  void Drain(boost::beast::error_code ec, std::size_t n);
  void Close();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  bool close_after_write_ = false;
  bool head_request_ = false;
  std::size_t drained_ = 0;
  bool idle_ = false;
  bool closed_ = false;
  HttpHost::State& host_;
};

}  // namespace quelto::server
