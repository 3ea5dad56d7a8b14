// The service's route table and its router.
#pragma once

#include "model/result.h"
#include "server/api/router.h"
#include "server/api/service.h"

namespace quelto::server {

// The five routes, each with a fresh resource handler.
Routes ServiceRoutes();

// The router over ServiceRoutes(); `service` outlives it.
Result<Router> NewServiceRouter(const Service& service);

}  // namespace quelto::server
