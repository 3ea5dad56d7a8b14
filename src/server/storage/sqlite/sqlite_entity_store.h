// The embedded backend: one SQLite database file in WAL mode.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "model/result.h"
#include "server/storage/entity_store.h"

namespace quelto::storage::sqlite {

struct Options {
  // How long one statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{5000};
  // How long a caller waits for a free connection.
  std::chrono::milliseconds pool_wait{30000};
};

// Opens or creates the database at `path` (":memory:" keeps one private
// in-memory database) and its schema. `pool_size` bounds its connections.
Result<std::unique_ptr<EntityStore>> OpenStore(const std::string& path, int pool_size,
                                               const Options& options = {});

}  // namespace quelto::storage::sqlite
