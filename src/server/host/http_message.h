// The request and answer types that the host hands to the application. The
// application never sees a socket.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <map>
#include <string>

namespace quelto::server {

namespace http = boost::beast::http;

// Produces a body piece by piece: appends the next piece to `out` and
// returns true while more may follow. Called on the connection's strand,
// only as fast as the client reads, so a long answer never sits whole in
// memory.
using BodySource = std::function<bool(std::string& out)>;

struct Response : http::response<http::string_body> {
  using http::response<http::string_body>::response;

  // When set, the body is what this source produces (body() is ignored) and
  // goes out chunked as it is produced.
  BodySource stream;
};

// The whole body of `response`: body(), or everything its source produces.
std::string DrainBody(Response& response);

struct Request {
  // Method text as sent (case kept), target, headers and body as read.
  http::request<http::string_body> message;
  // The body was longer than the configured limit and was not read.
  bool body_too_large = false;
  // Route variables of the matched route, by name.
  std::map<std::string, std::string> vars;
  // The peer's IP address as text; empty when unknown.
  std::string remote_address;

  std::string_view method() const { return message.method_string(); }
  std::string_view Header(std::string_view name) const {
    auto it = message.find(name);
    return it == message.end() ? std::string_view() : it->value();
  }
  std::string_view Var(const std::string& name) const {
    auto it = vars.find(name);
    return it == vars.end() ? std::string_view() : std::string_view(it->second);
  }
};

}  // namespace quelto::server
