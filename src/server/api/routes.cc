/*
 * Lists each route's allowed methods, path pattern and handler. Router::Build keeps this order,
 * and the first route that matches answers.
 */
#include "server/api/routes.h"

#include "server/resources/config_set_handlers.h"
#include "server/resources/config_set_preview.h"
#include "server/resources/credentials_handler.h"
#include "server/resources/history_handlers.h"

namespace quelto::server {

// Each entry makes its own handler object, so the two credentials routes do not share one.
Routes ServiceRoutes() {
  // The UUID expression takes the version 4 layout: lowercase hex groups of 8, 4, 4, 4 and 12, the
  // third group starting with "4" and the fourth with 8, 9, a, b, A or B.
  return {
      {{"GET", "POST", "OPTIONS"}, "/credentials", std::make_shared<CredentialsHandler>()},
      {{"DELETE", "OPTIONS"},
       "/credentials/"
       "{uuid:[a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89aAbB][a-f0-9]{3}-[a-f0-9]{12}}",
       std::make_shared<CredentialsHandler>()},
      {{"POST", "GET", "OPTIONS"}, "/configsets", std::make_shared<ConfigSetsHandler>()},
      {{"GET", "DELETE", "OPTIONS"},
       "/configsets/{name:[a-zA-Z0-9-_]+}",
       std::make_shared<ConfigSetHandler>()},
      {{"POST", "OPTIONS"},
       "/configsets/{name:[a-zA-Z0-9-_]+}/locking",
       std::make_shared<ConfigSetLockingHandler>()},
      {{"GET", "OPTIONS"},
       "/configsets/{name:[a-zA-Z0-9-_]+}/versions",
       std::make_shared<ConfigSetVersionsHandler>()},
      {{"GET", "OPTIONS"},
       "/configsets/{name:[a-zA-Z0-9-_]+}/versions/{version:[0-9]+}",
       std::make_shared<ConfigSetVersionHandler>()},
      {{"POST", "OPTIONS"},
       "/configsets/{name:[a-zA-Z0-9-_]+}/versions/{version:[0-9]+}/restore",
       std::make_shared<ConfigSetRestoreHandler>()},
      {{"GET", "OPTIONS"}, "/audit", std::make_shared<AuditHandler>()},
      {{"POST", "OPTIONS"}, "/preview", std::make_shared<ConfigSetPreviewHandler>()},
  };
}

// Fails only when a pattern in the table does not compile.
Result<Router> NewServiceRouter(const Service& service) {
  return Router::Build(ServiceRoutes(), service);
}

}  // namespace quelto::server
