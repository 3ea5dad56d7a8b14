// The pipeline of one route: CORS, preflight, body, authentication,
// dispatch to the resource handler, and the error answer.
#pragma once

#include <memory>

#include "server/api/app_context.h"
#include "server/api/rest_handler.h"
#include "server/host/http_message.h"
#include "server/host/request_context.h"

namespace quelto::server {

class AppHandler {
 public:
  AppHandler(std::shared_ptr<RestHandler> handler, const Service& service)
      : Handler(std::move(handler)), service_(&service) {}

  // Serves a request the router matched to this route.
  void ServeHTTP(RequestContext& ctx, Response& w, const Request& r) const;

  std::shared_ptr<RestHandler> Handler;

 private:
  Outcome dispatchMethod(AppContext& app_ctx, Response& w, const Request& r) const;
  Status readRequestBody(AppContext& app_ctx, const Request& r) const;
  void setCors(const AppContext& app_ctx, Response& w, const Request& r) const;

  const Service* service_;
};

AppHandler NewAppHandler(std::shared_ptr<RestHandler> handler, const Service& service);

// Caller authentication: the ID token in Authorization when it is present
// and not empty, else the API key and request signature.
Result<AuthenticatedUser> validateAuthToken(AppContext& app_ctx, const Request& r);

}  // namespace quelto::server
