// Talking HTTPS to a server on 127.0.0.1 from tests: a keep-alive TLS
// session that verifies the server against a CA file.
#pragma once

#include <memory>
#include <string>

#include "loopback_http.h"

namespace quelto::server::testing {

class TlsSession {
 public:
  // Connects and handshakes, checking the chain against `ca_file` and the
  // certificate against `host_name`; error() says why when that failed.
  TlsSession(unsigned short port, const std::string& ca_file,
             const std::string& host_name = "localhost");
  ~TlsSession();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The common name of the certificate the server presented.
  const std::string& peer_name() const { return peer_name_; }

  // One exchange on the session (status 0 and `error` when it failed).
  HttpAnswer Call(const std::string& method, const std::string& target,
                  const std::string& body = "");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string error_;
  std::string peer_name_;
};

}  // namespace quelto::server::testing
