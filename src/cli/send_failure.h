// Why a request could not be sent, in the words the operating system and the
// network use for it ("connection refused", "no such host").
#pragma once

#include <curl/curl.h>

#include <string>

namespace quelto::cli {

struct SendFailure {
  CURLcode code = CURLE_OK;
  long os_errno = 0;         // CURLINFO_OS_ERRNO: 0 when no system call failed
  std::string curl_text;     // libcurl's error buffer, possibly empty
  std::string host;          // as the URL names it
  std::string address;       // "ip:port" last tried, "[v6]:port", or the URL's host:port
  bool connected = false;    // the connection was made before the failure
};

// The cause to write after `Get "URL": `, for example
// "dial tcp 127.0.0.1:8080: connect: connection refused".
std::string SendFailureCause(const SendFailure& failure);

}  // namespace quelto::cli
