// The shared-database backend: PostgreSQL through libpq.
#pragma once

#include <memory>
#include <string>

#include "model/result.h"
#include "server/storage/entity_store.h"

namespace quelto::storage::postgres {

// Connects to `url` (any libpq connection URI), creates or migrates the
// schema (safe when several instances start at once) and keeps at most
// `pool_size` connections. A database that cannot be reached is kUnavailable.
Result<std::unique_ptr<EntityStore>> OpenStore(const std::string& url, int pool_size);

}  // namespace quelto::storage::postgres
