#include "server/api/routes.h"

#include "server/resources/config_set_handlers.h"
#include "server/resources/credentials_handler.h"

namespace quelto::server {

Routes ServiceRoutes() {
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
  };
}

Result<Router> NewServiceRouter(const Service& service) {
  return Router::Build(ServiceRoutes(), service);
}

}  // namespace quelto::server
