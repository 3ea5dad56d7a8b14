#include "server/storage/store_errors.h"

#include <string>

namespace quelto::storage {

Error NoSuchEntityError() { return Error(ErrorCode::kNoSuchEntity, "datastore: no such entity"); }

Error ConcurrentTransactionError() {
  return Error(ErrorCode::kConcurrentTransaction, "datastore: concurrent transaction");
}

Error InvalidKeyError() { return Error(ErrorCode::kInvalidEntityKey, "datastore: invalid key"); }

Error UnavailableError(std::string_view detail) {
  return Error(ErrorCode::kUnavailable, "datastore: database unavailable: " + std::string(detail));
}

Error StoreError(std::string_view detail) {
  return Error(ErrorCode::kGeneric, "datastore: " + std::string(detail));
}

}  // namespace quelto::storage
