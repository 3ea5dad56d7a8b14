/*
 * Picks the service address and its https trust from the command line, the environment, the
 * profile and a built-in default, using libcurl's URL parser to check addresses. ChooseEndpoint
 * takes the first non-empty address source and checks it with ParseServiceAddress. It then settles
 * allow_http from option, environment and profile, refuses plain http to a host that is not
 * loopback, and for https picks a CA file and checks that it can be read. The local `from` string
 * records which source gave each value, so that every error names it.
 */
#include "cli/service_endpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "cli/ascii_text.h"
#include "cli/environment_value.h"

namespace quelto::cli {
namespace {

// Lets ParsedUrl free the libcurl handle with curl_url_cleanup when it goes out of scope.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using ParsedUrl = std::unique_ptr<CURLU, UrlDeleter>;

// Copies libcurl's string into a std::string and frees libcurl's copy; an absent or unreadable
// part gives nullopt, so callers can test for presence.
std::optional<std::string> Part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

Result<ParsedUrl> Parse(std::string_view text) {
  ParsedUrl url(curl_url());
  if (!url) return Error("out of memory");
  // Unknown schemes parse, so that the error below can name the rule.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(),
                              CURLU_NON_SUPPORT_SCHEME);
  // The text is only the reason; InvalidAddress later adds the address and its source in front of
  // it.
  if (rc != CURLUE_OK) return Error("it does not read as https://host[:port][/path]");
  return url;
}

// Matches exactly, case included: with the lists used here "yes" or "tRUE" give nullopt, which the
// caller reports as invalid.
std::optional<bool> ReadSwitch(std::string_view text, std::initializer_list<const char*> on,
                               std::initializer_list<const char*> off) {
  for (const char* t : on) {
    if (text == t) return true;
  }
  for (const char* f : off) {
    if (text == f) return false;
  }
  return std::nullopt;
}

Error InvalidAddress(std::string_view address, const std::string& from, const Error& why) {
  return Error("invalid service address \"" + std::string(address) + "\" " + from + ": " +
               why.message());
}

// Opens and closes the file only to show it can be read now, so a bad path fails before any
// request is built; the message carries the source and the errno text.
Status CheckReadable(const std::string& path, const std::string& from) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("CA file " + path + " " + from + ": " + std::strerror(errno));
  ::close(fd);
  return Status::Ok();
}

}  // namespace

EndpointEnvironment EndpointEnvironmentFromProcess() {
  return EndpointEnvironment{EnvironmentValue("QUELTO_ENDPOINT"),
                             EnvironmentValue("QUELTO_CA_FILE"),
                             EnvironmentValue("QUELTO_ALLOW_HTTP")};
}

Result<std::string> ParseServiceAddress(std::string_view text) {
  Result<ParsedUrl> url = Parse(text);
  if (!url.ok()) return url.error();
  const std::string scheme = AsciiLower(Part(url->get(), CURLUPART_SCHEME).value_or(""));
  if (scheme != "https" && scheme != "http") return Error("the scheme must be https or http");
  if (Part(url->get(), CURLUPART_HOST).value_or("").empty()) return Error("the host is missing");
  if (Part(url->get(), CURLUPART_USER) || Part(url->get(), CURLUPART_PASSWORD)) {
    return Error("a user name or password has no place in it");
  }
  if (Part(url->get(), CURLUPART_QUERY)) return Error("a query has no place in it");
  if (Part(url->get(), CURLUPART_FRAGMENT)) return Error("a fragment has no place in it");
  // Checks the raw text as well, so any "?" or "#" is refused whatever libcurl reports as query
  // and fragment parts.
  if (text.find_first_of("?#") != std::string_view::npos) {
    return Error("a query or fragment has no place in it");
  }
  // Part gives an optional string, so the test is false when no port is given.
  if (Part(url->get(), CURLUPART_PORT) == "0") return Error("port 0 cannot be reached");
  std::string address(text);
  while (address.ends_with("/")) address.pop_back();
  return address;
}

bool IsLoopbackAddress(std::string_view url_text) {
  Result<ParsedUrl> url = Parse(url_text);
  if (!url.ok()) return false;
  std::string host = AsciiLower(Part(url->get(), CURLUPART_HOST).value_or(""));
  // Also accepts the fully qualified form with a trailing dot.
  if (host == "localhost" || host == "localhost.") return true;
  // A bracketed IPv6 literal counts only when it is exactly ::1.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    std::string inner = host.substr(1, host.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1 &&
           std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

Result<ServiceEndpoint> ChooseEndpoint(const EndpointOptions& options,
                                       const EndpointEnvironment& environment,
                                       const ProfileService& profile,
                                       std::string_view profile_name, std::string_view built_in) {
  // Starts from the built-in address; the first non-empty source below replaces it.
  std::string address(built_in);
  std::string from = "built in (QUELTO_SERVICE_URL)";
  if (!options.endpoint.empty()) {
    address = options.endpoint;
    from = "in --endpoint";
  } else if (!environment.endpoint.empty()) {
    address = environment.endpoint;
    from = "in QUELTO_ENDPOINT";
  } else if (!profile.endpoint.empty()) {
    address = profile.endpoint;
    from = "in the endpoint key of profile \"" + std::string(profile_name) + "\"";
  }
  Result<std::string> base_url = ParseServiceAddress(address);
  if (!base_url.ok()) return InvalidAddress(address, from, base_url.error());

  // Each later source is read only while allow_http is still false, so a "0" in the environment
  // does not stop the profile from turning it on.
  bool allow_http = options.allow_http;
  if (!allow_http && !environment.allow_http.empty()) {
    std::optional<bool> on = ReadSwitch(environment.allow_http, {"1", "true", "TRUE", "True"},
                                        {"0", "false", "FALSE", "False"});
    if (!on) {
      return Error("invalid QUELTO_ALLOW_HTTP \"" + environment.allow_http + "\": expected 1 or 0");
    }
    allow_http = *on;
  }
  if (!allow_http && !profile.allow_http.empty()) {
    std::optional<bool> on = ReadProfileSwitch(profile.allow_http);
    if (!on) {
      return Error("invalid allow_http \"" + profile.allow_http + "\" of profile \"" +
                   std::string(profile_name) + "\": expected true or false");
    }
    allow_http = *on;
  }

  ServiceEndpoint endpoint{*base_url, ""};
  if (AsciiLower(endpoint.base_url.substr(0, 5)) == "http:") {
    if (!allow_http && !IsLoopbackAddress(endpoint.base_url)) {
      return Error("refusing to send signed requests over plain http to " + endpoint.base_url +
                   ": it is not a loopback address, and config values would cross the network "
                   "in the clear; use https, or allow plain http with --allow-http, "
                   "QUELTO_ALLOW_HTTP=1 or \"allow_http: true\" in the profile");
    }
    // Plain http returns with no CA file, since one is only used for https.
    return endpoint;
  }
  // Same first-match order as the address; `from` now names the source of the CA file for the
  // error below.
  if (!options.ca_file.empty()) {
    endpoint.ca_file = options.ca_file;
    from = "in --ca-file";
  } else if (!environment.ca_file.empty()) {
    endpoint.ca_file = environment.ca_file;
    from = "in QUELTO_CA_FILE";
  } else if (!profile.ca_file.empty()) {
    endpoint.ca_file = profile.ca_file;
    from = "in the ca_file key of profile \"" + std::string(profile_name) + "\"";
  }
  if (!endpoint.ca_file.empty()) {
    if (Status readable = CheckReadable(endpoint.ca_file, from); !readable.ok()) return readable.error();
  }
  return endpoint;
}

}  // namespace quelto::cli
