// The request and answer types that the host hands to the application. The
// application never sees a socket.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <map>
#include <string>

namespace quelto::server {

namespace http = boost::beast::http;

using Response = http::response<http::string_body>;

struct Request {
  // Method text as sent (case kept), target, headers and body as read.
  http::request<http::string_body> message;
  // The body was longer than the configured limit and was not read.
  bool body_too_large = false;
  // Route variables of the matched route, by name.
  std::map<std::string, std::string> vars;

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
