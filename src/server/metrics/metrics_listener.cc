/*
 * Starts the Prometheus exposer on its own address and keeps the metric families alive while it
 * runs. Start builds a host:port string, hands it to the exposer with two threads, registers the
 * registry and the open-connections gauge, and reads back the port actually bound.
 */
#include "server/metrics/metrics_listener.h"

#include <prometheus/exposer.h>

#include <exception>

#include "server/metrics/service_metrics_internal.h"

namespace quelto::server {

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const std::string& host,
                                                                unsigned short port,
                                                                const ServiceMetrics& metrics) {
  const bool v6 = host.find(':') != std::string::npos;
  // A host containing a colon is taken as IPv6 and bracketed: host "::1", port 9100 gives
  // "[::1]:9100"; an empty host gives just "9100".
  const std::string address =
      host.empty() ? std::to_string(port)
                   : (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  std::unique_ptr<MetricsListener> listener(new MetricsListener());
  listener->metrics_ = metrics.families_;
  try {
    listener->exposer_ = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", address, "num_threads", "2"});
  } catch (const std::exception& e) {
    return Error("metrics listener on " + address + ": " + e.what());
  }
  listener->exposer_->RegisterCollectable(metrics.families_->registry);
  listener->exposer_->RegisterCollectable(metrics.families_->connections);
  std::vector<int> ports = listener->exposer_->GetListeningPorts();
  // Falls back to the port asked for when the exposer reports no listening port.
  listener->port_ = ports.empty() ? port : static_cast<unsigned short>(ports.front());
  return listener;
}

MetricsListener::~MetricsListener() = default;

}  // namespace quelto::server
