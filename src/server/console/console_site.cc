/*
 * Serves the console files compiled into the server under /console. Handles decides by path alone.
 * Serve sets the security headers first, so refusals carry them too, then answers by method, path
 * and entity tag. Files are found by a linear scan of the compiled table.
 */
#include "server/console/console_site.h"

#include "server/console/console_assets.h"

namespace quelto::server {

const char kConsoleContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

namespace {

constexpr std::string_view kPrefix = "/console";

void SetPageHeaders(Response& w) {
  w.set("Content-Security-Policy", kConsoleContentSecurityPolicy);
  w.set("X-Frame-Options", "DENY");
  w.set("X-Content-Type-Options", "nosniff");
  w.set("Referrer-Policy", "no-referrer");
  w.set("Cross-Origin-Opener-Policy", "same-origin");
}

void WritePlain(Response& w, http::status status, std::string_view text) {
  w.result(status);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set(http::field::cache_control, "no-store");
  w.body() = std::string(text);
}

const ConsoleAsset* Find(std::string_view path) {
  for (const ConsoleAsset& asset : ConsoleAssets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

// Whether the If-None-Match list names `etag` (or is "*").
bool Matches(std::string_view if_none_match, std::string_view etag) {
  while (!if_none_match.empty()) {
    std::size_t comma = if_none_match.find(',');
    std::string_view tag = if_none_match.substr(0, comma);
    while (!tag.empty() && tag.front() == ' ') tag.remove_prefix(1);
    while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
    // The weak prefix is dropped, so W/"x" matches the tag "x".
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
    if (comma == std::string_view::npos) break;
    if_none_match.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool ConsoleSite::Handles(const Request& request) {
  std::string_view target = request.message.target();
  std::string_view path = target.substr(0, target.find('?'));
  // "/consolex" is refused; only "/console" itself or a path under "/console/" is handled.
  if (!path.starts_with(kPrefix)) return false;
  return path.size() == kPrefix.size() || path[kPrefix.size()] == '/';
}

void ConsoleSite::Serve(const Request& request, Response& w) {
  SetPageHeaders(w);
  std::string_view target = request.message.target();
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view method = request.method();
  if (method != "GET" && method != "HEAD") {
    w.set(http::field::allow, "GET, HEAD");
    return WritePlain(w, http::status::method_not_allowed, "405 method not allowed\n");
  }
  if (path == kPrefix) {
    std::string location = "/console/";
    // The query string is carried over to the redirect target.
    if (question != std::string_view::npos) location.append(target.substr(question));
    w.set(http::field::location, location);
    return WritePlain(w, http::status::moved_permanently, "");
  }
  // Relies on Handles having passed: the path is "/console/..." here, so the slash is skipped;
  // "/console/" yields an empty name and serves index.html.
  std::string_view name = path.substr(kPrefix.size() + 1);
  if (name.empty()) name = "index.html";
  const ConsoleAsset* asset = Find(name);
  if (asset == nullptr) return WritePlain(w, http::status::not_found, "404 page not found\n");
  w.set(http::field::etag, asset->etag);
  // Always asked again; the tag makes the answer to an unchanged file empty.
  w.set(http::field::cache_control, "no-cache");
  if (Matches(request.Header("If-None-Match"), asset->etag)) {
    // The 304 keeps the ETag and Cache-Control but sends no body or content type.
    w.result(http::status::not_modified);
    return;
  }
  w.result(http::status::ok);
  w.set(http::field::content_type, asset->content_type);
  w.body() = std::string(asset->bytes);
}

}  // namespace quelto::server
