/*
 * Downloads a JSON object of certificate texts keyed by key ID and works out how long it may be
 * kept. googlePublicKeys runs one libcurl transfer per hop under a single total deadline. It
 * passes every URL through checkCertificateUrl before use and follows redirects itself. The onBody
 * and onHeader callbacks fill a per-hop Exchange. parseCertificateDocument turns the body into PEM
 * texts, and cacheMaxAge turns the joined Cache-Control values into a keep time.
 */
#include "server/auth/certificate_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "model/json_text.h"

namespace quelto::server {
namespace {

using std::chrono::steady_clock;

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The end also drops CR and LF, because libcurl hands header lines to the callback with their
  // line ending.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Accepts "localhost" in any case, a bracketed IPv6 literal equal to ::1, or an IPv4 literal whose
// first octet is 127. Any other name is refused, even one that resolves to loopback.
bool isLoopbackHost(std::string host) {
  if (lowerAscii(host) == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
           std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

void initCurlOnce() {
  static std::once_flag once;
  // curl_global_init must run before any transfer; call_once runs it on the first call and makes
  // concurrent callers wait until it finishes.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  std::string body;
  std::string cache_control;  // every Cache-Control value, comma-joined
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  // Returning anything other than the full byte count makes libcurl abort the transfer.
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  std::string_view line(data, size * count);
  constexpr std::string_view kName = "cache-control:";
  // Header names compare without case. Cache-Control lines join with commas: "no-cache" and
  // "max-age=60" on two lines read as "no-cache,max-age=60".
  if (line.size() >= kName.size() && lowerAscii(line.substr(0, kName.size())) == kName) {
    auto& joined = static_cast<Exchange*>(user)->cache_control;
    if (!joined.empty()) joined += ',';
    joined += trimBlanks(line.substr(kName.size()));
  }
  return size * count;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Failures after the answer's head has arrived are body read failures: the
// bytes read so far are used.
bool isBodyReadFailure(CURLcode code) {
  return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR ||
         code == CURLE_OPERATION_TIMEDOUT || code == CURLE_BAD_CONTENT_ENCODING;
}

Error fetchError(const std::string& url, std::string_view reason) {
  return Error("Get \"" + url + "\": " + std::string(reason));
}

}  // namespace

Status checkCertificateUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return Error("out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Error("certificate URL \"" + url + "\" is not valid: " + curl_url_strerror(rc));
  }
  auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(parsed.get(), which, &value, 0) == CURLUE_OK && value != nullptr) out = value;
    curl_free(value);
    return out;
  };
  const std::string scheme = lowerAscii(part(CURLUPART_SCHEME));
  if (scheme == "https") return Status::Ok();
  if (scheme == "http") {
    const std::string host = part(CURLUPART_HOST);
    if (isLoopbackHost(host)) return Status::Ok();
    return Error("certificate URL \"" + url + "\" refused: http is allowed only for loopback " +
                 "hosts (127.0.0.0/8, ::1, localhost); use https");
  }
  return Error("certificate URL \"" + url + "\" refused: only https (or http to a loopback " +
               "host) is allowed");
}

std::optional<std::chrono::seconds> cacheMaxAge(std::string_view cache_control) {
  // Largest delta-seconds a cache must be able to use; bigger values count as it.
  constexpr long long kMaxDelta = 2147483648LL;
  std::optional<std::chrono::seconds> found;
  while (!cache_control.empty()) {
    size_t comma = cache_control.find(',');
    std::string_view directive = trimBlanks(cache_control.substr(0, comma));
    cache_control =
        comma == std::string_view::npos ? std::string_view() : cache_control.substr(comma + 1);
    constexpr std::string_view kMaxAge = "max-age";
    // The directive must be longer than "max-age" and start with it in any case. "max-agex=5" then
    // fails the "=" test, and "s-maxage" is not read.
    if (directive.size() <= kMaxAge.size() ||
        lowerAscii(directive.substr(0, kMaxAge.size())) != kMaxAge) {
      continue;
    }
    std::string_view value = trimBlanks(directive.substr(kMaxAge.size()));
    if (value.empty() || value.front() != '=') continue;
    value = trimBlanks(value.substr(1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;  // a malformed max-age makes the answer unusable for keeping
    }
    long long seconds = 0;
    for (char c : value) {
      // Clamping inside the loop keeps seconds * 10 small however many digits follow. A later
      // max-age replaces an earlier one: "public, max-age=3600" gives 3600 s, and "max-age=0"
      // gives nullopt.
      seconds = std::min(kMaxDelta, seconds * 10 + (c - '0'));
    }
    found = std::chrono::seconds(seconds);
  }
  if (found && found->count() <= 0) return std::nullopt;
  return found;
}

// Fails when the document is not an object or any value is not a text; one bad entry fails the
// whole set.
Result<CertificateSet> parseCertificateDocument(std::string_view body) {
  Result<nlohmann::json> parsed = json::ParseDocument(body);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) {
    return Error("json: certificate document is not an object of texts");
  }
  CertificateSet certificates;
  for (const auto& [kid, value] : parsed->items()) {
    if (!value.is_string()) {
      return Error("json: certificate \"" + kid + "\" is not a text");
    }
    const std::string& raw = value.get_ref<const std::string&>();
    std::string pem;
    pem.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      // A two-character backslash-n left after JSON decoding becomes a line feed. Then every
      // double quote is removed before the text is stored under its key ID.
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
        pem += '\n';
        ++i;
      } else {
        pem += raw[i];
      }
    }
    pem.erase(std::remove(pem.begin(), pem.end(), '"'), pem.end());
    certificates[kid] = std::move(pem);
  }
  return certificates;
}

Result<CertificateDocument> googlePublicKeys(const std::string& cert_url) {
  initCurlOnce();
  // One deadline covers every hop, so each hop's timeouts come from the time that remains.
  const auto deadline = steady_clock::now() + kCertificateTotalTimeout;
  std::string url = cert_url;
  for (int redirects = 0;; ++redirects) {
    if (Status allowed = checkCertificateUrl(url); !allowed.ok()) return allowed.error();
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (remaining.count() <= 0) return fetchError(url, "timeout fetching certificates");

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                               &curl_easy_cleanup);
    if (!handle) return fetchError(url, "cannot start a transfer");
    Exchange exchange;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when transfers run
    // on several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked here instead
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The connect timeout is the smaller of the remaining time and kCertificateConnectTimeout, so
    // connecting never outlasts the deadline.
    curl_easy_setopt(
        h, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::min<long long>(
            remaining.count(), std::chrono::milliseconds(kCertificateConnectTimeout).count())));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);

    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The transfer fails unless a status arrived and the error is a body read failure; in that
    // case the partial body goes on to parsing.
    if (code != CURLE_OK && !(status > 0 && isBodyReadFailure(code))) {
      return fetchError(url, error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
    }
    char* location = nullptr;
    // A redirect is followed only when the transfer completed and libcurl found a Location.
    // redirects counts from 0, so at most kCertificateMaxRedirects redirects are followed before a
    // further one fails.
    if (code == CURLE_OK && isRedirect(status) &&
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      if (redirects == kCertificateMaxRedirects) {
        return fetchError(
            location, "stopped after " + std::to_string(kCertificateMaxRedirects) + " redirects");
      }
      url = location;
      continue;
    }

    Result<CertificateSet> certificates = parseCertificateDocument(exchange.body);
    if (!certificates.ok()) return certificates.error();
    // The keep time comes only from the last hop's headers.
    return CertificateDocument{std::move(certificates.value()),
                               cacheMaxAge(exchange.cache_control)};
  }
}

}  // namespace quelto::server
