// The client's side of the service API: builds the two requests, signs them
// and sends them, and decodes the reply into a ConfigMap or an APIError.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/profiles.h"
#include "model/config_map.h"
#include "model/result.h"

namespace quelto::cli {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  // Replaces any earlier value of `name`.
  void SetHeader(std::string_view name, std::string value);
  // The value of `name`, or nullptr.
  const std::string* Header(std::string_view name) const;
};

struct TransportLimits {
  long connect_timeout_ms = 10'000;
  long total_timeout_ms = 60'000;  // the whole exchange, redirects included
  int max_redirects = 10;
  // PEM bundle of the authorities trusted for https instead of the system
  // store; empty: the system store. Verification is never off.
  std::string ca_file;
};

// An exchange that reached the service: its status and body.
struct ServiceReply {
  long code = 0;
  std::string status;  // "404 Not Found"
  std::string body;
};

// `method` base + `path`, `path` sent as given (callers check it first).
HttpRequest NewServiceRequest(std::string_view base_url, std::string method, std::string path);

// POST base + "/configsets".
HttpRequest NewImportRequest(std::string_view base_url);

// GET base + "/configsets/" + name, the name as typed. Fails before anything
// is sent when the address does not parse (a "%" that starts no valid
// escape, a control character). Characters that cannot stand in a path as
// they are, "?" and "#" among them, are percent-encoded so that the name
// cannot address a different resource.
Result<HttpRequest> NewEnvRequest(std::string_view base_url, std::string_view name);

// Sets X-Quelto-Key, X-Quelto-Signature and X-Quelto-Time, signed over the
// current UTC time, the method and `body`. Fails with the base64 error of a
// bad secret, setting nothing.
Result<HttpRequest> signRequest(HttpRequest req, std::string_view body, std::string_view apikey,
                                std::string_view secret);

// Signs and sends `r` with `body` (no body for GET) and decodes the reply:
// below 400 into `out` (first JSON value, unknown members ignored), from 400
// on into an APIError whose text is the error; a body that is not the
// service's error body gives the JSON reader's error and a second line
// "HTTP <status> from <address>". Transport failures name the method, the
// address and the cause. Control characters from the network are escaped in
// every message. Redirects are followed as a browser
// does, but the signature goes only to the origin of `r.url`, and an https
// to http redirect is refused.
Status doRequest(const HttpRequest& r, const apiCredentials& c, std::string_view body,
                 ConfigMap& out, const TransportLimits& limits = {});

// The exchange of doRequest without decoding: fails only when the service
// was not reached (the transport error text), whatever status it answered.
Result<ServiceReply> sendSigned(const HttpRequest& r, const apiCredentials& c,
                                std::string_view body, const TransportLimits& limits = {});

// The body of a reply below 400; from 400 on, the error doRequest gives for
// a request to `url`.
Result<std::string> replyBody(const ServiceReply& reply, std::string_view url);

}  // namespace quelto::cli
