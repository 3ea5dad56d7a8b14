// Entities, their index rows and request nonces in the PostgreSQL database:
// the statements that write them, for a transaction to send along with
// others, and the reads that need an answer at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "model/result.h"
#include "server/storage/entity_store.h"
#include "server/storage/postgres/pg_connection.h"
#include "server/storage/property_codec.h"

namespace quelto::storage::postgres {

// Every key that a transaction reads or writes stays locked until the
// transaction ends, so writers of one key take turns instead of failing
// (two-phase locking over keys; the interface has no reads but by key inside
// a transaction). The lock is a statement of its own ahead of the read or
// write: under READ COMMITTED the statement after it takes its snapshot once
// the lock is granted and so sees the last committed row, whereas a read in
// the locking statement itself would use a snapshot from before the wait.
// Keys that hash alike merely take turns too.
QueuedStatement LockKeyStatement(const Key& key);

// The entity row before its index rows. `key` must be complete. `stored`,
// when given, are the index rows of what the key holds now (empty: nothing);
// when they equal those of `properties`, no index statement is needed.
std::vector<QueuedStatement> WriteEntityStatements(const Key& key, const PropertyList& properties,
                                                   const IndexEntries* stored = nullptr);
// The index rows' part of WriteEntityStatements: none when `stored` equals
// the index rows of `properties`.
std::vector<QueuedStatement> IndexStatements(const Key& key, const PropertyList& properties,
                                             const IndexEntries* stored);
// Removing an absent entity changes nothing. `key` must be complete.
std::vector<QueuedStatement> RemoveEntityStatements(const Key& key);

// Claims `nonce` until `expires_unix`, first removing expired records when
// `sweep`. The last statement returns a row only when it claimed the nonce:
// as new, or over an expired record. A concurrent claim of the same nonce
// waits on the primary key until the first one's transaction ends.
std::vector<QueuedStatement> ClaimNonceStatements(std::string_view nonce, std::int64_t now_unix,
                                                  std::int64_t expires_unix, bool sweep);

// kNoSuchEntity when nothing is stored at `key` (or it is incomplete); locks
// the key first when `lock`.
Result<PropertyList> ReadEntity(StatementRunner& runner, const Key& key, bool lock);

Result<std::size_t> CountEntities(StatementRunner& runner, std::string_view kind,
                                  const std::vector<Filter>& filters);

}  // namespace quelto::storage::postgres
