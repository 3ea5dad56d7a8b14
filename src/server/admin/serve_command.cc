#include "server/admin/serve_command.h"

#include <cstdio>
#include <string>

#include "server/admin/store_access.h"
#include "server/api/routes.h"
#include "server/host/http_host.h"
#include "server/host/request_log.h"

namespace quelto::server {

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "quelto-server: %s\n", message.c_str());
  return 1;
}

}  // namespace

int RunServe(const ServeOptions& options) {
  auto box = OpenSecretBox(options.store);
  if (!box.ok()) return Fail(box.error().message());
  auto store = OpenStore(options.store, options.threads);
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

  auto router = NewServiceRouter(service);
  if (!router.ok()) return Fail(router.error().message());

  HostOptions host_options;
  host_options.host = options.listen_host;
  host_options.port = options.listen_port;
  host_options.threads = options.threads;
  host_options.max_body = options.max_body;
  host_options.max_connections_per_address = options.max_connections_per_address;
  const Router& routes = *router;
  auto host = HttpHost::Listen(
      host_options, [&routes](RequestContext& ctx, Request& request, Response& response) {
        routes.Serve(ctx, request, response);
      });
  if (!host.ok()) return Fail(host.error().message());

  auto endpoint = (*host)->LocalEndpoint();
  std::string address = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                   : endpoint.address().to_string();
  WriteLogLine(LogLevel::kInfo,
               "quelto-server listening on " + address + ":" + std::to_string(endpoint.port()));
  (*host)->Run();
  WriteLogLine(LogLevel::kInfo, "quelto-server stopped");
  return 0;
}

}  // namespace quelto::server
