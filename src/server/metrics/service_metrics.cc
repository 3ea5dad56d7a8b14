/*
 * Keeps the service's Prometheus metrics: requests and latency by route, authentication failures
 * by reason, store errors, build information, and an open-connections gauge read only when
 * scraped. All families live in one shared Families object, so a listener can hold them
 * independently of the ServiceMetrics. The connections gauge is not in the registry, so anything
 * exposing the metrics must register or collect it alongside, as Text does.
 */
#include "server/metrics/service_metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "server/metrics/service_metrics_internal.h"

namespace quelto::server {
namespace {

// A gauge whose value is read when it is scraped.
class ReadAtScrape : public prometheus::Collectable {
 public:
  ReadAtScrape(std::string name, std::string help, std::function<double()> read)
      : name_(std::move(name)), help_(std::move(help)), read_(std::move(read)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = name_;
    family.help = help_;
    family.type = prometheus::MetricType::Gauge;
    prometheus::ClientMetric metric;
    // With no read function the gauge reports 0 instead of calling an empty std::function, which
    // would throw.
    metric.gauge.value = read_ ? read_() : 0;
    family.metric.push_back(metric);
    return {family};
  }

 private:
  std::string name_;
  std::string help_;
  std::function<double()> read_;
};

std::string MethodLabel(std::string_view method) {
  // Any method outside this list shares the single "other" label, which bounds the number of
  // request series.
  for (std::string_view known : {"GET", "POST", "DELETE", "PUT", "OPTIONS", "HEAD", "PATCH"}) {
    if (method == known) return std::string(method);
  }
  return "other";
}

}  // namespace

// The store-errors counter is added with no labels at construction, so it exists as one series
// from the start and CountStoreError increments it directly.
ServiceMetrics::Families::Families(std::string_view version,
                                   std::function<double()> open_connections)
    : registry(std::make_shared<prometheus::Registry>()),
      requests(prometheus::BuildCounter()
                   .Name("quelto_http_requests_total")
                   .Help("Requests answered, by route pattern, method and status")
                   .Register(*registry)),
      latency(prometheus::BuildHistogram()
                  .Name("quelto_http_request_duration_seconds")
                  .Help("Time from a whole request read to its answer ready, by route pattern")
                  .Register(*registry)),
      auth_failures(prometheus::BuildCounter()
                        .Name("quelto_auth_failures_total")
                        .Help("Requests refused because the caller was not authenticated, by "
                              "reason")
                        .Register(*registry)),
      store_errors(prometheus::BuildCounter()
                       .Name("quelto_store_errors_total")
                       .Help("Requests that failed because the store failed")
                       .Register(*registry)
                       .Add({})),
      connections(std::make_shared<ReadAtScrape>(
          "quelto_http_open_connections", "Client connections open now",
          std::move(open_connections))) {
  prometheus::BuildGauge()
      .Name("quelto_build_info")
      .Help("Always 1; the labels say which build runs")
      .Register(*registry)
      .Add({{"version", std::string(version)}})
      .Set(1);
  // Every known reason gets its series up front so it is exported at 0 before its first failure; a
  // reason outside this list still gets a new series when counted.
  for (const char* reason : {"api_key", "signature", "time", "id_token", "other"}) {
    auth_failures.Add({{"reason", reason}});
  }
}

ServiceMetrics::ServiceMetrics(std::string_view version, std::function<double()> open_connections)
    : families_(std::make_shared<Families>(version, std::move(open_connections))) {}

ServiceMetrics::~ServiceMetrics() = default;

void ServiceMetrics::CountRequest(std::string_view route, std::string_view method, int status,
                                  double seconds) {
  // An empty route is labelled "none" in both the counter and the histogram.
  const std::string pattern = route.empty() ? "none" : std::string(route);
  families_->requests
      .Add({{"route", pattern}, {"method", MethodLabel(method)}, {"status", std::to_string(status)}})
      .Increment();
  // Bounds in seconds from 0.5 ms to 10 s; an observation above 10 s falls only in the implicit
  // +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  // Latency is labelled by route alone, so every method and status of one route shares a
  // histogram.
  families_->latency.Add({{"route", pattern}}, kBuckets).Observe(seconds);
}

void ServiceMetrics::CountAuthFailure(std::string_view reason) {
  families_->auth_failures.Add({{"reason", std::string(reason)}}).Increment();
}

void ServiceMetrics::CountStoreError() { families_->store_errors.Increment(); }

// Collects the registry, appends the connections gauge, then writes every family in the Prometheus
// text format.
std::string ServiceMetrics::Text() const {
  std::vector<prometheus::MetricFamily> all = families_->registry->Collect();
  for (auto& family : families_->connections->Collect()) all.push_back(std::move(family));
  return prometheus::TextSerializer().Serialize(all);
}

}  // namespace quelto::server
