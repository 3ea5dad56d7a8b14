// The cause written after `Get "URL": ` when a request cannot be sent: the
// system's own words, the address tried, libcurl's reason for TLS.
#include "cli/send_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace quelto::cli {
namespace {

// Each case pairs a SendFailure, built from a libcurl code, a saved errno, libcurl's own error
// text, the host, the address tried and a trailing flag, with the exact cause text expected after
// the request prefix.
TEST(SendFailureCause, NamesTheAddressAndTheSystemsCause) {
  struct Case {
    SendFailure failure;
    std::string cause;
  };
  // The two CURLE_OPERATION_TIMEDOUT rows show the flag choosing the wording: with false the
  // timeout reads as a dial-time "connect: connection timed out", and with true libcurl's text
  // follows "timeout: ". A failed lookup names the host rather than the address. Certificate
  // failures gain "tls: failed to verify certificate: " and other TLS errors gain "tls: ". In the
  // remaining rows, EPIPE's "broken pipe" is appended to "Send failure" because libcurl's text
  // lacks a reason. "Recv failure" already carries one, so nothing is added there. An empty text
  // falls back to a fixed description of the code.
  const Case cases[] = {
      {{CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect to 127.0.0.1 port 8080 after 0 ms: "
                                             "Couldn't connect to server",
        "127.0.0.1", "127.0.0.1:8080", false},
       "dial tcp 127.0.0.1:8080: connect: connection refused"},
      {{CURLE_COULDNT_CONNECT, EHOSTUNREACH, "", "svc.example", "192.0.2.7:443", false},
       "dial tcp 192.0.2.7:443: connect: no route to host"},
      {{CURLE_COULDNT_CONNECT, ENETUNREACH, "", "svc.example", "[2001:db8::1]:443", false},
       "dial tcp [2001:db8::1]:443: connect: network is unreachable"},
      {{CURLE_COULDNT_CONNECT, ETIMEDOUT, "", "svc.example", "192.0.2.7:443", false},
       "dial tcp 192.0.2.7:443: connect: connection timed out"},
      {{CURLE_OPERATION_TIMEDOUT, 0, "Connection timed out after 300 milliseconds", "svc.example",
        "192.0.2.7:443", false},
       "dial tcp 192.0.2.7:443: connect: connection timed out"},
      {{CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out after 300 milliseconds with 0 bytes received",
        "127.0.0.1", "127.0.0.1:8080", true},
       "timeout: Operation timed out after 300 milliseconds with 0 bytes received"},
      {{CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: nosuch.invalid", "nosuch.invalid",
        "nosuch.invalid:80", false},
       "dial tcp: lookup nosuch.invalid: no such host"},
      {{CURLE_PEER_FAILED_VERIFICATION, 0, "SSL certificate problem: self-signed certificate",
        "127.0.0.1", "127.0.0.1:8443", true},
       "tls: failed to verify certificate: SSL certificate problem: self-signed certificate"},
      {{CURLE_SSL_CONNECT_ERROR, ECONNRESET, "OpenSSL SSL_connect: Connection reset by peer",
        "127.0.0.1", "127.0.0.1:8443", true},
       "tls: OpenSSL SSL_connect: Connection reset by peer"},
      // Anything else: libcurl's text, with the system's words when it left them out.
      {{CURLE_RECV_ERROR, ECONNRESET, "Recv failure: Connection reset by peer", "127.0.0.1",
        "127.0.0.1:8080", true},
       "Recv failure: Connection reset by peer"},
      {{CURLE_SEND_ERROR, EPIPE, "Send failure", "127.0.0.1", "127.0.0.1:8080", true},
       "Send failure: broken pipe"},
      {{CURLE_GOT_NOTHING, 0, "", "127.0.0.1", "127.0.0.1:8080", true}, "Server returned nothing (no headers, no data)"},
  };
  // EXPECT_EQ rather than ASSERT_EQ keeps the loop going, so one run reports every mismatching row
  // and not just the first.
  for (const Case& c : cases) EXPECT_EQ(SendFailureCause(c.failure), c.cause);
}

}  // namespace
}  // namespace quelto::cli
