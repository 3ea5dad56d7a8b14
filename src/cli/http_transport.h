// One HTTP exchange over libcurl, redirects included.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/service_client.h"
#include "model/result.h"

namespace quelto::cli {

struct HttpReply {
  long code = 0;
  std::string status;  // "404 Not Found"
  std::string body;
};

// Prepares a request for one hop: called just before each send with the
// method, address and body of that hop; returns the headers to send.
using HopSigner = std::function<Result<HttpRequest>(HttpRequest hop, std::string_view body)>;

// Sends `request` with `body` and follows redirects (301/302/303 turn a POST
// into a GET without body; 307/308 resend both). `sign` runs for each hop
// whose scheme, host and port are those of `request.url`; other hops carry
// no header of `request`. An https to http redirect fails.
Result<HttpReply> Exchange(const HttpRequest& request, std::string_view body, const HopSigner& sign,
                           const TransportLimits& limits);

// The origin of an absolute URL as "scheme://host:port", lower case, port
// always written; an error when the URL does not parse.
Result<std::string> UrlOrigin(const std::string& url);

}  // namespace quelto::cli
