// The prometheus-cpp side of ServiceMetrics, shared with its listener.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "server/metrics/service_metrics.h"

namespace quelto::server {

// Holds the prometheus-cpp registry that ServiceMetrics counts into, and the families registered
// in it. The family and counter references are owned by `registry`, so this struct must keep the
// registry alive for as long as they are used. `connections` is a further collectable, held by
// shared pointer.
struct ServiceMetrics::Families {
  Families(std::string_view version, std::function<double()> open_connections);

  std::shared_ptr<prometheus::Registry> registry;
  prometheus::Family<prometheus::Counter>& requests;
  prometheus::Family<prometheus::Histogram>& latency;
  prometheus::Family<prometheus::Counter>& auth_failures;
  prometheus::Counter& store_errors;
  std::shared_ptr<prometheus::Collectable> connections;
};

}  // namespace quelto::server
