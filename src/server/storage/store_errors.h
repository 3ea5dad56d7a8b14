// Failure values shared by the entity store backends, so both report the
// same codes and texts.
#pragma once

#include <cstdint>
#include <string>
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
// kReusedNonce, "datastore: nonce already used"
Error ReusedNonceError();
// Eight bytes, big-endian: as bytes they sort as the (non-negative) numbers
// do, so both backends compare expiry times as plain bytes.
std::string SortableTime(std::int64_t unix_seconds);
// Expired nonces are swept on every this many-th claim of a store.
inline constexpr unsigned kNonceSweepInterval = 64;

// kStoreFailure, "datastore: DETAIL". The detail is the database's own text
// (it may name hosts, tables or values): for the log and the operator, never
// for an answer.
Error StoreError(std::string_view detail);

// A key with an empty kind or name names no entity: nothing is ever stored
// under it, reading it finds nothing and removing it removes nothing.
inline bool IsCompleteKey(const Key& key) { return !key.kind.empty() && !key.name.empty(); }

}  // namespace quelto::storage
