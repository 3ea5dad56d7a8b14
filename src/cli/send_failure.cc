#include "cli/send_failure.h"

#include <cctype>
#include <cerrno>
#include <system_error>

namespace quelto::cli {
namespace {

// The system's text for `os_errno` as Go and most tools print it:
// "connection refused", "no route to host".
std::string OsWords(long os_errno) {
  std::string text = std::error_code(static_cast<int>(os_errno), std::generic_category()).message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string CurlText(const SendFailure& f) {
  return f.curl_text.empty() ? curl_easy_strerror(f.code) : f.curl_text;
}

}  // namespace

std::string SendFailureCause(const SendFailure& f) {
  const std::string dial = "dial tcp " + f.address + ": ";
  switch (f.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + f.host + ": no such host";
    case CURLE_COULDNT_CONNECT:
      if (f.os_errno != 0) return dial + "connect: " + OsWords(f.os_errno);
      return dial + CurlText(f);
    case CURLE_OPERATION_TIMEDOUT:
      // Before the connection was made, the limit cut the connect short.
      if (!f.connected) return dial + "connect: " + OsWords(ETIMEDOUT);
      return "timeout: " + CurlText(f);
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: " + CurlText(f);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "tls: " + CurlText(f);
    default:
      break;
  }
  std::string text = CurlText(f);
  // libcurl's own text sometimes leaves out what the system said.
  if (f.os_errno != 0) {
    const std::string words = OsWords(f.os_errno);
    if (text.find(words) == std::string::npos &&
        text.find(std::error_code(static_cast<int>(f.os_errno), std::generic_category())
                      .message()) == std::string::npos) {
      text += ": " + words;
    }
  }
  return text;
}

}  // namespace quelto::cli
