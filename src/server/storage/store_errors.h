// Failure values shared by the entity store backends, so both report the
// same codes and texts.
#pragma once

#include <string_view>

#include "model/result.h"

namespace quelto::storage {

// A transaction runs its function at most this many times.
inline constexpr int kTransactionAttempts = 3;

// "datastore: no such entity"
Error NoSuchEntityError();
// "datastore: concurrent transaction"
Error ConcurrentTransactionError();
// kUnavailable, "datastore: database unavailable: DETAIL"
Error UnavailableError(std::string_view detail);
// kGeneric, "datastore: DETAIL"
Error StoreError(std::string_view detail);

}  // namespace quelto::storage
