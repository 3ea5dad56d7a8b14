// Failure values shared by the entity store backends, so both report the
// same codes and texts.
#pragma once

#include <string_view>

#include "model/result.h"
#include "server/storage/entity_store.h"

namespace quelto::storage {

// A transaction runs its function at most this many times.
inline constexpr int kTransactionAttempts = 3;

// "datastore: no such entity"
Error NoSuchEntityError();
// "datastore: concurrent transaction"
Error ConcurrentTransactionError();
// kInvalidEntityKey, "datastore: invalid key"
Error InvalidKeyError();
// kUnavailable, "datastore: database unavailable: DETAIL"
Error UnavailableError(std::string_view detail);
// kGeneric, "datastore: DETAIL"
Error StoreError(std::string_view detail);

// A key with an empty kind or name names no entity: nothing is ever stored
// under it, reading it finds nothing and removing it removes nothing.
inline bool IsCompleteKey(const Key& key) { return !key.kind.empty() && !key.name.empty(); }

}  // namespace quelto::storage
