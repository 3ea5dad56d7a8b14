// What the service counts for its operators: requests by route pattern,
// method and status with their latency, open connections, authentication
// failures by reason, store errors, and the build. Label values come from
// fixed sets (route patterns, reason names), never from request text, so
// the number of series stays bounded whatever callers send.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quelto::server {

class ServiceMetrics {
 public:
  // `open_connections` is read at each scrape.
  ServiceMetrics(std::string_view version, std::function<double()> open_connections);
  ~ServiceMetrics();
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // `route` is the matched route pattern; empty when no route matched.
  // Methods outside the HTTP set the service knows count as "other".
  void CountRequest(std::string_view route, std::string_view method, int status, double seconds);
  // `reason`: "api_key", "signature", "time", "id_token" or "other".
  void CountAuthFailure(std::string_view reason);
  void CountStoreError();

  // The current values in the Prometheus text format.
  std::string Text() const;

  struct Families;

 private:
  friend class MetricsListener;
  std::shared_ptr<Families> families_;
};

}  // namespace quelto::server
