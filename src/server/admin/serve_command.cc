/*
 * Starts the service: opens the sealing key and the store, wires them with the request caches and
 * limits into one Service, builds the router, the health check and the optional metrics, then
 * listens and runs the host until it stops. Each start-up step that fails ends the function at
 * once with status 1 and one message on standard error through Fail. Everything the Service and
 * the application point to lives on this function's stack, so it stays valid for the whole of Run,
 * which returns only when serving ends.
 */
#include "server/admin/serve_command.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "server/admin/audit_retention.h"
#include "server/admin/service_application.h"
#include "server/admin/store_access.h"
#include "server/api/health_check.h"
#include "server/api/routes.h"
#include "server/host/freed_memory.h"
#include "server/host/http_host.h"
#include "server/host/periodic_task.h"
#include "server/host/request_log.h"
#include "server/metrics/metrics_listener.h"
#include "server/metrics/service_metrics.h"
#include "server/resources/config_set_answers.h"

namespace quelto::server {

namespace {

// Prints one "quelto-server: ..." line to standard error and returns 1, so that a caller can
// return its result as the exit status.
int Fail(const std::string& message) {
  std::fprintf(stderr, "quelto-server: %s\n", message.c_str());
  return 1;
}

}  // namespace

std::string PlainHttpWarning(const boost::asio::ip::address& address) {
  if (address.is_loopback()) return "";
  return "serving plain HTTP on " + address.to_string() +
         ", which is not a loopback address: config values and API secrets would cross the "
         "network in the clear; a TLS front or --tls-cert/--tls-key is expected";
}

int RunServe(const ServeOptions& options) {
  // Set before any log line is written, so that every logged line of this run uses the chosen
  // format.
  if (options.json_log) SetLogFormat(LogFormat::kJson);
  // The key is read before the store is opened, so a missing or unreadable key fails start-up
  // before any store connection is made.
  auto box = OpenSecretBox(options.store);
  if (!box.ok()) return Fail(box.error().message());
  auto store = OpenStore(options.store, options.store_connections);
  if (!store.ok()) return Fail(store.error().message());
  std::unique_ptr<CertificateSource> certificates = NewCachedCertificateSource(options.cert_url);

  Service service;
  service.store = store->get();
  service.secrets = &*box;
  service.certificates = certificates.get();
  service.web_token.cert_url = options.cert_url;
  service.web_token.project_id = options.project_id;
  service.web_token.issuer_prefix = options.issuer_prefix;
  service.allowed_origins = options.allowed_origins;
  service.max_body = options.max_body;
  service.max_sets_per_account = options.max_sets_per_account;
  service.max_credentials_per_account = options.max_credentials_per_account;
  // The nonce, credential and answer caches belong to this run; every request reaches the same
  // ones through the Service's pointers.
  NonceCache nonces;
  service.nonces = &nonces;
  CredentialCache credentials;
  service.credentials = &credentials;
  ConfigSetAnswers answers;
  service.answers = &answers;
  service.require_request_binding = options.require_request_binding;

  // Read at each scrape; set once the host listens, before metrics are served.
  const HttpHost* listening = nullptr;
  std::unique_ptr<ServiceMetrics> metrics;
  if (options.metrics) {
    // The gauge reads `listening` by reference at each scrape and gives 0 while it is still null.
    metrics = std::make_unique<ServiceMetrics>(QUELTO_VERSION, [&listening] {
      return listening == nullptr ? 0.0 : static_cast<double>(listening->OpenConnections());
    });
    service.metrics = metrics.get();
  }
  service.keep_versions = options.keep_versions;
  service.keep_audit_days = options.keep_audit_days;
  // Both objects live until RunServe returns, which is after the host has stopped.
  AuditRetention retention(**store, options.keep_audit_days);
  PeriodicTask freed_memory(std::chrono::seconds(10), ReturnFreedMemory);

  auto router = NewServiceRouter(service);
  if (!router.ok()) return Fail(router.error().message());
  HealthCheck health(*service.store);

  HostOptions host_options;
  host_options.host = options.listen_host;
  host_options.port = options.listen_port;
  host_options.threads = options.threads;
  host_options.change_threads = static_cast<std::size_t>(options.write_threads);
  host_options.max_body = options.max_body;
  host_options.max_connections_per_address = options.max_connections_per_address;
  host_options.tls_cert_file = options.tls_cert;
  host_options.tls_key_file = options.tls_key;
  // The application holds the router, the health check and the metrics by reference or pointer,
  // all of them locals declared above the host, so they outlive it.
  auto host = HttpHost::Listen(host_options,
                               ServiceApplication(*router, health, metrics.get(), options.console));
  if (!host.ok()) return Fail(host.error().message());
  // Set only now, before the metrics listener starts, so that no scrape sees a host that has not
  // yet bound its port.
  listening = host->get();
  std::unique_ptr<MetricsListener> metrics_listener;
  if (metrics) {
    auto started = MetricsListener::Start(options.metrics_host, options.metrics_port, *metrics);
    if (!started.ok()) return Fail(started.error().message());
    metrics_listener = std::move(*started);
    WriteLogLine(LogLevel::kInfo, "metrics on " + options.metrics_host + ":" +
                                      std::to_string(metrics_listener->port()) + "/metrics");
  }

  auto endpoint = (*host)->LocalEndpoint();
  std::string address = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                   : endpoint.address().to_string();
  WriteLogLine(LogLevel::kInfo, "quelto-server listening on " + address + ":" +
                                    std::to_string(endpoint.port()) +
                                    (options.tls_cert.empty() ? "" : " (HTTPS)"));
  if (options.console) {
    WriteLogLine(LogLevel::kInfo, std::string("web console at ") +
                                      (options.tls_cert.empty() ? "http://" : "https://") +
                                      address + ":" + std::to_string(endpoint.port()) +
                                      "/console/");
  }
  if (options.tls_cert.empty()) {
    std::string warning = PlainHttpWarning(endpoint.address());
    if (!warning.empty()) WriteLogLine(LogLevel::kWarning, warning);
  }
  // Whoever waits for the address reads it now, not with the next batch.
  FlushLog();
  (*host)->Run();
  WriteLogLine(LogLevel::kInfo, "quelto-server stopped");
  // Flushed again so that the "stopped" line is written before the process exits.
  FlushLog();
  return 0;
}

}  // namespace quelto::server
