// Sealing what an older release stored in the clear: the values of every
// config set and every kept version, walked in batches while servers may be
// writing the same records.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "model/result.h"
#include "server/storage/entity_store.h"
#include "server/storage/secret_box.h"

namespace quelto::server {

struct SealingTally {
  std::size_t config_sets = 0;  // sets whose values were sealed now
  std::size_t versions = 0;     // versions whose values were sealed now
  // Keys of sets left as they are because they name no account id or name
  // to bind their values to.
  std::vector<std::string> skipped;
};

// Seals, `batch` records to a transaction, every stored value that is not
// sealed yet; values already sealed are not touched, so a second run
// changes nothing. Each set is read again inside its transaction, which a
// concurrent writer of that set waits for, and a version's record is
// replaced only while it still holds what was read: nothing newer is ever
// overwritten.
Result<SealingTally> SealUnsealedValues(storage::EntityStore& store, const storage::SecretBox& box,
                                        std::size_t batch = 100);

}  // namespace quelto::server
