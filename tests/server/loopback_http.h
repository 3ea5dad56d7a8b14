// Talking HTTP to a server on 127.0.0.1 from tests: whole exchanges with a
// Beast client, and raw bytes for malformed or slow clients.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "server/auth/credentials.h"

namespace quelto::server::testing {

struct HttpAnswer {
  unsigned status = 0;                         // 0: no answer (connection failed or closed)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;
};

// Status, body and error, for failure messages.
std::string Describe(const HttpAnswer& answer);

// The answer's body as JSON; discarded when it is not JSON.
nlohmann::json JsonBody(const HttpAnswer& answer);

HttpAnswer HttpCall(unsigned short port, const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {});

// The call signed as `credential` (its clear secret), with `headers` added.
HttpAnswer SignedCall(unsigned short port, const Credentials& credential, const std::string& method,
                      const std::string& target, const std::string& body = "",
                      std::map<std::string, std::string> headers = {});

// The call with both signatures of `credential` and `nonce` (a fresh one
// when empty); its Host header is "127.0.0.1".
HttpAnswer BoundCall(unsigned short port, const Credentials& credential, const std::string& method,
                     const std::string& target, const std::string& body = "",
                     const std::string& nonce = "");

// How long after `since` a signed GET /configsets as `credential` was first
// refused with 401 by the server at `port`, asking every 20 ms; nullopt when
// it was still accepted once `limit` had passed.
std::optional<std::chrono::milliseconds> RefusedAfter(unsigned short port,
                                                      const Credentials& credential,
                                                      std::chrono::steady_clock::time_point since,
                                                      std::chrono::milliseconds limit);

// Sends `bytes` and returns everything received until the server closes
// the connection or `wait` passes (then `closed` is false).
struct RawAnswer {
  std::string received;
  bool closed = false;
};
RawAnswer RawExchange(unsigned short port, const std::string& bytes,
                      std::chrono::milliseconds wait);

}  // namespace quelto::server::testing
