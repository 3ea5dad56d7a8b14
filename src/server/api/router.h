// Routes a request to the first route whose pattern matches the whole path
// and whose method list holds the method exactly; cleans unclean paths with
// a 301 and answers the plain 404 when nothing matches.
#pragma once

#include <string>
#include <vector>

#include "model/result.h"
#include "server/api/app_handler.h"
#include "server/api/path_pattern.h"
#include "server/host/http_message.h"
#include "server/host/request_context.h"

namespace quelto::server {

struct Route {
  std::vector<std::string> Methods;
  std::string Path;
  std::shared_ptr<RestHandler> Handler;
};

using Routes = std::vector<Route>;

class Router {
 public:
  // Fails when a path pattern does not compile. `service` outlives the
  // router.
  static Result<Router> Build(const Routes& routes, const Service& service);

  // Answers `r`; fills r.vars for the matched route. Returns the matched
  // route's path pattern, or "" when no route matched.
  std::string_view Serve(RequestContext& ctx, Request& r, Response& w) const;

 private:
  struct Entry {
    std::string path;
    std::vector<std::string> methods;
    PathPattern pattern;
    AppHandler handler;
  };
  std::vector<Entry> entries_;
};

}  // namespace quelto::server
