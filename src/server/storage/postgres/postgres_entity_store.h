// The shared-database backend: PostgreSQL through libpq.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "model/result.h"
#include "server/storage/entity_store.h"

namespace quelto::storage::postgres {

// Connects to `url` (any libpq connection URI), creates or migrates the
// schema (safe when several instances start at once) and keeps at most
// `pool_size` connections. A database that cannot be reached is kUnavailable,
// and so is one that leaves a connection attempt, a statement or a wait for a
// free connection unanswered for `answer_limit`: well inside a client's
// patience, so that a stalled database fails requests instead of holding them.
inline constexpr std::chrono::milliseconds kDefaultAnswerLimit{10'000};
Result<std::unique_ptr<EntityStore>> OpenStore(
    const std::string& url, int pool_size,
    std::chrono::milliseconds answer_limit = kDefaultAnswerLimit);

}  // namespace quelto::storage::postgres
