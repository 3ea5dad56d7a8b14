/*
 * Sends one request through libcurl and follows redirects itself, hop by hop. Exchange takes the
 * origin of the first URL. For each hop it attaches the request's headers and runs the signer only
 * when that hop has the same origin, and passes SendOnce the time left before one overall
 * deadline. It then decides from the reply code and the Location libcurl reports whether to
 * continue. SendOnce uses a fresh easy handle per hop and collects the body and last status line
 * through the OnBody and OnHeader callbacks. Errors name the method and URL of the hop concerned.
 */
#include "cli/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include "cli/ascii_text.h"
#include "cli/send_failure.h"
#include "cli/version.h"
#include "model/http_status.h"

namespace quelto::cli {
namespace {

// A reply body larger than this is refused rather than held in memory.
constexpr size_t kMaxReplyBytes = 64 << 20;

// One deleter for three libcurl handle kinds, so each unique_ptr frees its handle with the
// matching cleanup call.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Received {
  std::string body;
  bool too_large = false;
  std::string status_line;  // the last status line (interim ones are replaced)
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  size_t n = size * count;
  // The check runs before appending, so the body never passes 64 << 20 = 67108864 bytes. Returning
  // 0 instead of n makes libcurl abort the transfer.
  if (received->body.size() + n > kMaxReplyBytes) {
    received->too_large = true;
    return 0;
  }
  received->body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* received = static_cast<Received*>(user);
  std::string_view line(data, size * count);
  // Only status lines are kept. Each new "HTTP/" line overwrites the last, so after a 1xx interim
  // reply the final status wins.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    received->status_line = std::string(line);
  }
  return size * count;
}

// "404 Not Found" from "HTTP/1.1 404 Not Found"; HTTP/2 carries no reason
// phrase, so the standard one stands in.
std::string StatusText(long code, const std::string& status_line) {
  // For "HTTP/1.1 404 Not Found" the first blank is at 8 and the second at 12, giving "404 Not
  // Found". "HTTP/2 404" has no second blank and falls through to ReasonPhrase. An unknown code
  // gives just the number.
  size_t first = status_line.find(' ');
  if (first != std::string::npos) {
    size_t second = status_line.find(' ', first + 1);
    if (second != std::string::npos && second + 1 < status_line.size()) {
      return std::to_string(code) + " " + status_line.substr(second + 1);
    }
  }
  std::string text = std::to_string(code);
  if (std::string_view reason = ReasonPhrase(static_cast<int>(code)); !reason.empty()) {
    text += " ";
    text += reason;
  }
  return text;
}

// Go-style "Get", "Post".
std::string MethodTitle(const std::string& method) {
  std::string title = method;
  // The first letter is kept and the rest lowered: "DELETE" gives "Delete".
  for (size_t i = 1; i < title.size(); ++i) {
    title[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[i])));
  }
  return title;
}

Error TransportError(const HttpRequest& hop, const std::string& cause) {
  return Error(MethodTitle(hop.method) + " \"" + hop.url + "\": " + cause);
}

std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  // A failed lookup or a missing part gives "" rather than an error.
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// What libcurl knows about a failed transfer: the system's error, the
// address last tried, whether a connection was made.
SendFailure FailureOf(CURL* h, CURLcode rc, const char* error_text) {
  SendFailure f;
  f.code = rc;
  f.curl_text = error_text;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &f.os_errno);
  curl_off_t connect_micros = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_micros);
  // A connect time of zero is taken to mean no connection was completed.
  f.connected = connect_micros > 0;
  char* url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  std::string port;
  if (parsed && url != nullptr && curl_url_set(parsed.get(), CURLUPART_URL, url, 0) == CURLUE_OK) {
    f.host = UrlPart(parsed.get(), CURLUPART_HOST, 0);
    port = UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  char* ip = nullptr;
  long ip_port = 0;
  if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0' &&
      curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &ip_port) == CURLE_OK && ip_port > 0) {
    const std::string text(ip);
    f.address = (text.find(':') != std::string::npos ? "[" + text + "]" : text) + ":" +
                std::to_string(ip_port);
  } else {
    // Without a peer IP, host and port come from the effective URL. CURLU_DEFAULT_PORT fills in
    // 443 for an https URL that has no port.
    f.address = f.host + ":" + port;  // the host keeps the brackets of an IPv6 literal
  }
  return f;
}

Result<HttpReply> SendOnce(const HttpRequest& hop, std::string_view body, long timeout_ms,
                           const TransportLimits& limits, std::string& redirect_to) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return TransportError(hop, "cannot start the HTTP client");
  CURL* h = curl.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  Received received;

  curl_slist* list = nullptr;
  for (const auto& [name, value] : hop.headers) {
    // "Name:" would remove the header; "Name;" sends it with an empty value.
    list = curl_slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
  }
  // The body is sent without a content type, and at once.
  list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  // The list is freed only when SendOnce returns, after curl_easy_perform, because libcurl uses it
  // without copying.
  std::unique_ptr<curl_slist, CurlDeleter> headers(list);

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // A value of 2 makes libcurl check that the certificate names the host it connects to.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!limits.ca_file.empty()) {
    // The file replaces the system store rather than adding to it.
    curl_easy_setopt(h, CURLOPT_CAINFO, limits.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  // The connect timeout never exceeds the time left for the whole exchange.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(limits.connect_timeout_ms, timeout_ms));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  // libcurl copies string options, so the temporary may end after this call.
  curl_easy_setopt(h, CURLOPT_USERAGENT, ("Quelto-CLI/" + std::string(Version)).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &received);
  // GET sends no body. Every other method goes out as a POST with an explicit size, so the body
  // needs no terminating NUL. CUSTOMREQUEST then renames the method, such as PUT, while keeping
  // the body.
  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // Checked before `rc`, because OnBody's abort also makes the transfer fail, and the size message
  // says more.
  if (received.too_large) {
    return TransportError(hop,
                          "reply body larger than " + std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (rc != CURLE_OK) return TransportError(hop, SendFailureCause(FailureOf(h, rc, error_text)));
  HttpReply reply;
  // An HTTP error status is not a failure here; the caller judges the code.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.code);
  reply.status = StatusText(reply.code, received.status_line);
  reply.body = std::move(received.body);
  char* location = nullptr;
  // Cleared first so no earlier value survives. libcurl reports a Location target here even though
  // it does not follow it.
  redirect_to.clear();
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    redirect_to = location;
  }
  return reply;
}

// Only these five codes are followed. Others, such as 304, are returned as they are.
bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

Result<std::string> UrlOrigin(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (!parsed) return Error("out of memory");
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return AsciiLower(UrlPart(parsed.get(), CURLUPART_SCHEME, 0)) + "://" +
         AsciiLower(UrlPart(parsed.get(), CURLUPART_HOST, 0)) + ":" +
         UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

Result<HttpReply> Exchange(const HttpRequest& request, std::string_view body, const HopSigner& sign,
                           const TransportLimits& limits) {
  Result<std::string> origin = UrlOrigin(request.url);
  if (!origin.ok()) return TransportError(request, origin.error().message());
  // One deadline covers all hops together, not each hop separately.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.total_timeout_ms);

  HttpRequest hop{request.method, request.url, {}};
  std::string hop_body(body);
  for (int redirects = 0;; ++redirects) {
    Result<std::string> hop_origin = UrlOrigin(hop.url);
    if (!hop_origin.ok()) return TransportError(hop, hop_origin.error().message());
    HttpRequest to_send{hop.method, hop.url, {}};
    // Each hop is compared with the first URL's origin, so a redirect to another host goes out
    // unsigned and without the request's headers.
    if (*hop_origin == *origin) {
      // The request's own headers (an If-Match) go where its signature goes.
      to_send.headers = request.headers;
      Result<HttpRequest> signed_hop = sign(to_send, hop_body);
      if (!signed_hop.ok()) return signed_hop.error();
      to_send = std::move(*signed_hop);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return TransportError(hop, "timeout: the exchange took too long");
    std::string location;
    Result<HttpReply> reply =
        SendOnce(to_send, hop_body, static_cast<long>(left), limits, location);
    // A failure, a non-redirect code, or a redirect without Location (such as a 302 with no
    // Location header) is returned to the caller as it is.
    if (!reply.ok() || !IsRedirect(reply->code) || location.empty()) return reply;

    HttpRequest next = hop;
    next.url = location;
    // The check comes before following, so with max_redirects 3 the fourth redirect fails. The
    // error names the URL it would have gone to.
    if (redirects >= limits.max_redirects) {
      return TransportError(next,
                            "stopped after " + std::to_string(limits.max_redirects) + " redirects");
    }
    Result<std::string> next_origin = UrlOrigin(location);
    if (!next_origin.ok()) return TransportError(next, next_origin.error().message());
    // The check compares the current hop's scheme, not the first one's. Both origins are lower
    // case, so "HTTP:" is caught too.
    if (hop_origin->starts_with("https:") && next_origin->starts_with("http:")) {
      return TransportError(next, "refusing redirect from https to http");
    }
    long code = reply->code;
    // 301, 302 and 303 turn any method but GET and HEAD into a bodiless GET. 307 and 308 keep both
    // the method and the body.
    if ((code == 301 || code == 302 || code == 303) && next.method != "GET" &&
        next.method != "HEAD") {
      next.method = "GET";
      hop_body.clear();
    }
    hop = std::move(next);
  }
}

}  // namespace quelto::cli
