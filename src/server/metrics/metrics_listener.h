// The separate listener that serves GET /metrics in the Prometheus text
// format. It is off unless asked for, so metrics are never public by
// accident; it shares nothing with the service's own listener.
#pragma once

#include <memory>
#include <string>

#include "model/result.h"
#include "server/metrics/service_metrics.h"

namespace prometheus {
class Exposer;
}

namespace quelto::server {

class MetricsListener {
 public:
  // Serves on `host`:`port` (IPv6 hosts without brackets; empty: every
  // address) until destroyed; fails with a message naming the address.
  static Result<std::unique_ptr<MetricsListener>> Start(const std::string& host,
                                                        unsigned short port,
                                                        const ServiceMetrics& metrics);
  ~MetricsListener();

  // The bound port (the actual one when 0 was asked for).
  unsigned short port() const { return port_; }

 private:
  MetricsListener() = default;
  std::shared_ptr<const void> metrics_;  // the exposer holds only weak references
  std::unique_ptr<prometheus::Exposer> exposer_;
  unsigned short port_ = 0;
};

}  // namespace quelto::server
