// What the host serves for quelto-server: /healthz, the web console when it
// is enabled, and the service's routes, each request counted in the metrics.
#pragma once

#include "server/api/health_check.h"
#include "server/api/router.h"
#include "server/host/http_host.h"
#include "server/metrics/service_metrics.h"

namespace quelto::server {

// `routes`, `health` and `metrics` (null: nothing is counted) outlive the
// application.
Application ServiceApplication(const Router& routes, HealthCheck& health, ServiceMetrics* metrics,
                               bool console);

}  // namespace quelto::server
