/*
 * Builds, signs and sends the client's HTTP requests and turns replies into results. The request
 * constructors join the base URL with a path, and NewEnvRequest also percent-escapes the set name.
 * signRequest adds the key, time and signature headers plus a binding signature over the exact
 * host and target that libcurl will send. sendSigned hands Exchange a signer bound to the
 * credentials, and replyBody maps a status of 400 or more to an error. doRequest chains
 * sendSigned, replyBody and DecodeConfigMap.
 */
#include "cli/service_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <optional>

#include "cli/api_error.h"
#include "cli/http_transport.h"
#include "cli/terminal_text.h"
#include "model/base64.h"
#include "model/request_binding.h"
#include "model/rfc3339.h"
#include "model/signature.h"

namespace quelto::cli {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes that stand in a path as they are: unreserved, sub-delimiters, ":",
// "@", "/" and the "%" of an escape.
bool KeepsInPath(unsigned char c) {
  // Only ASCII letters and digits; bytes of 0x80 and above are escaped.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "%" is kept so that an existing escape passes through unchanged; NewEnvRequest has already
  // checked that two hex digits follow it.
  return std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

Error ParseError(const std::string& url, const std::string& reason) {
  return Error("parse \"" + url + "\": " + reason);
}

// The Host header and request target that libcurl sends for `url`, read
// with libcurl's own URL parser.
struct HostAndTarget {
  std::string host;
  std::string target;
};

Result<HostAndTarget> ReadHostAndTarget(const std::string& url) {
  // The deleter frees the handle on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return ParseError(url, "cannot read the address");
  }
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    // A part the URL lacks yields nullopt; a returned value is copied and then freed with
    // curl_free.
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || value == nullptr) {
      return std::nullopt;
    }
    std::string text(value);
    curl_free(value);
    return text;
  };
  std::optional<std::string> host = part(CURLUPART_HOST);
  if (!host) return ParseError(url, "no host");
  HostAndTarget out;
  out.host = *host;
  if (std::optional<std::string> port = part(CURLUPART_PORT)) out.host += ":" + *port;
  out.target = part(CURLUPART_PATH).value_or("/");
  if (out.target.empty()) out.target = "/";
  if (std::optional<std::string> query = part(CURLUPART_QUERY)) out.target += "?" + *query;
  return out;
}

}  // namespace

void HttpRequest::SetHeader(std::string_view name, std::string value) {
  for (auto& [key, existing] : headers) {
    // Names compare without regard to case; the first match keeps its position and its original
    // spelling and takes the new value.
    if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) {
      existing = std::move(value);
      return;
    }
  }
  // A new name goes to the end, after the existing headers.
  headers.emplace_back(std::string(name), std::move(value));
}

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return &value;
  }
  return nullptr;
}

HttpRequest NewServiceRequest(std::string_view base_url, std::string method, std::string path) {
  // Plain concatenation; the path is not escaped here.
  return HttpRequest{std::move(method), std::string(base_url) + path, {}};
}

HttpRequest NewImportRequest(std::string_view base_url) {
  return HttpRequest{"POST", std::string(base_url) + "/configsets", {}};
}

Result<HttpRequest> NewEnvRequest(std::string_view base_url, std::string_view name) {
  // The unescaped URL appears only in error messages, so they show what the user typed.
  const std::string typed = std::string(base_url) + "/configsets/" + std::string(name);
  std::string path;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Control bytes and DEL are refused rather than escaped.
    if (c < 0x20 || c == 0x7f) return ParseError(typed, "invalid control character in URL");
    if (c == '%') {
      // A "%" needs two hex digits after it: "a%2" fails with escape "%2", and "a%zz" fails with
      // "%zz".
      if (i + 2 >= name.size() || !IsHex(name[i + 1]) || !IsHex(name[i + 2])) {
        return ParseError(
            typed, "invalid URL escape \"" +
                       std::string(name.substr(i, std::min<size_t>(3, name.size() - i))) + "\"");
      }
    }
    // Other bytes become upper-case escapes: a space (0x20) gives "%20" and byte 0xC3 gives "%C3".
    if (KeepsInPath(c)) {
      path.push_back(static_cast<char>(c));
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 15];
    }
  }
  HttpRequest request{"GET", std::string(base_url) + "/configsets/" + path, {}};
  // UrlOrigin serves only as a validity check here; its value is discarded.
  if (Result<std::string> origin = UrlOrigin(request.url); !origin.ok()) {
    return ParseError(typed, origin.error().message());
  }
  return request;
}

Result<HttpRequest> signRequest(HttpRequest req, std::string_view body, std::string_view apikey,
                                std::string_view secret) {
  // One instant, read just before sending, is both signed and sent.
  Result<SignatureHeaders> headers = SignRequest(req.method, body, apikey, secret, NowUtc());
  if (!headers.ok()) return headers.error();
  // The binding signature names this exact request; the Host header is set
  // here so that the signed text and the sent one cannot differ.
  Result<HostAndTarget> where = ReadHostAndTarget(req.url);
  if (!where.ok()) return where.error();
  Result<std::string> nonce = NewNonce();
  if (!nonce.ok()) return nonce.error();
  // The binding covers time, method, host, target, key, nonce and body, so changing any of them
  // after signing breaks it.
  BoundRequest bound{headers->time, req.method, where->host, where->target,
                     headers->key,  *nonce,     body};
  Result<std::string> binding = SignBinding(bound, secret);
  if (!binding.ok()) return binding.error();
  // Headers are set only after every signing step has succeeded, and Host comes from the same
  // parsed value that was signed.
  req.SetHeader("Host", where->host);
  req.SetHeader(kKeyHeader, std::move(headers->key));
  req.SetHeader(kSignatureHeader, std::move(headers->signature));
  req.SetHeader(kTimeHeader, std::move(headers->time));
  req.SetHeader(kNonceHeader, std::move(*nonce));
  req.SetHeader(kBindingSignatureHeader, std::move(*binding));
  return req;
}

Result<ServiceReply> sendSigned(const HttpRequest& r, const apiCredentials& c,
                                std::string_view body, const TransportLimits& limits) {
  // The credentials are captured by reference, so the signer is valid only during this call.
  auto sign = [&c](HttpRequest hop, std::string_view hop_body) {
    return signRequest(std::move(hop), hop_body, c.api_key, c.secret);
  };
  // Every text below may carry bytes from the network; they are escaped
  // before they can reach a terminal.
  Result<HttpReply> reply = Exchange(r, body, sign, limits);
  // Escaped line by line, so a multi-line transport message keeps its line breaks.
  if (!reply.ok()) return Error(EscapeControlsPerLine(reply.error().message()));
  return ServiceReply{reply->code, std::move(reply->status), std::move(reply->body)};
}

Result<std::string> replyBody(const ServiceReply& reply, std::string_view url) {
  // Any code below 400 counts as success, and its body is returned unread.
  if (reply.code < 400) return reply.body;
  Result<APIError> api_error = DecodeAPIError(reply.body, reply.status);
  if (!api_error.ok()) {
    // Not the service's answer (a proxy's error page, an empty 500): the
    // status and the address tell the user where it came from.
    return Error(EscapeControls(api_error.error().message()) + "\nHTTP " +
                 EscapeControls(reply.status) + " from " + EscapeControls(url));
  }
  // A decodable service error is returned as its own text, without the status or the address.
  return Error(api_error->Error());
}

Status doRequest(const HttpRequest& r, const apiCredentials& c, std::string_view body,
                 ConfigMap& out, const TransportLimits& limits) {
  Result<ServiceReply> reply = sendSigned(r, c, body, limits);
  if (!reply.ok()) return reply.error();
  Result<std::string> answer = replyBody(*reply, r.url);
  if (!answer.ok()) return answer.error();
  Status decoded = DecodeConfigMap(*answer, out, /*first_value_only=*/true);
  // The decoder's message may quote reply text, so it is escaped.
  if (!decoded.ok()) return Error(EscapeControls(decoded.message()));
  return decoded;
}

}  // namespace quelto::cli
