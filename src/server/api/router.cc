/*
 * Builds the route table once and answers each request from it. The target is reduced to its path,
 * percent-decoded and cleaned, unclean paths are redirected, and the first route that allows the
 * method and matches the path handles the request.
 */
#include "server/api/router.h"

#include <algorithm>

#include "server/api/clean_path.h"
#include "server/api/error_body.h"

namespace quelto::server {

Result<Router> Router::Build(const Routes& routes, const Service& service) {
  Router router;
  for (const Route& route : routes) {
    auto pattern = PathPattern::Compile(route.Path);
    // The first pattern that fails to compile fails the whole build. Entries keep the table's
    // order, which decides which route wins.
    if (!pattern.ok()) return pattern.error();
    router.entries_.push_back(
        {route.Path, route.Methods, std::move(*pattern), NewAppHandler(route.Handler, service)});
  }
  return router;
}

std::string_view Router::Serve(RequestContext& ctx, Request& r, Response& w) const {
  std::string_view target = r.message.target();
  // Absolute-form targets ("http://host/path") address the path part.
  if (!target.empty() && target.front() != '/') {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) {
      WritePlainStatus(w, 400);
      return {};
    }
    std::size_t path_start = target.find('/', scheme + 3);
    target =
        path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  std::size_t question = target.find('?');
  std::string_view raw_path = target.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  std::string path;
  if (!DecodePercent(raw_path, path)) {
    WritePlainStatus(w, 400);
    return {};
  }
  std::string cleaned = CleanPath(path);
  // The redirect carries the original query, even an empty one after "?".
  if (cleaned != path) {
    std::string location = EscapePath(cleaned);
    if (question != std::string_view::npos) {
      location += '?';
      location.append(query);
    }
    w.result(http::status::moved_permanently);
    w.set(http::field::location, location);
    return {};
  }
  std::string_view method = r.method();
  // A method that no route allows falls through to the same 404 as an unknown path.
  for (const Entry& entry : entries_) {
    if (std::find(entry.methods.begin(), entry.methods.end(), method) == entry.methods.end()) {
      continue;
    }
    if (!entry.pattern.Match(path, &r.vars)) continue;
    entry.handler.ServeHTTP(ctx, w, r);
    // The view points into entries_ and lives as long as the router.
    return entry.path;
  }
  WriteNotFound(w);
  return {};
}

}  // namespace quelto::server
