/*
 * Builds the host's per-request function: the health check, then the console when enabled, then
 * the router, the first that handles the request wins.
 */
#include "server/admin/service_application.h"

#include <chrono>
#include <string_view>

#include "server/console/console_site.h"

namespace quelto::server {

Application ServiceApplication(const Router& routes, HealthCheck& health, ServiceMetrics* metrics,
                               bool console) {
  return [&routes, &health, metrics, console](RequestContext& ctx, Request& request,
                                              Response& response) {
    const auto started = std::chrono::steady_clock::now();
    std::string_view route;
    if (HealthCheck::Handles(request)) {
      health.Serve(request, response);
      route = "/healthz";
    } else if (console && ConsoleSite::Handles(request)) {
      ConsoleSite::Serve(request, response);
      route = "/console/";
    } else {
      // The health and console labels are fixed here; for every other request the label is what
      // the router's Serve returns.
      route = routes.Serve(ctx, request, response);
    }
    if (metrics != nullptr) {
      // Timed from before the branch is chosen to after the answer is written, in seconds.
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      metrics->CountRequest(route, request.method(), response.result_int(), took.count());
    }
  };
}

}  // namespace quelto::server
