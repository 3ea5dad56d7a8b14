/*
 * Builds the store's error values, each with its own code and a text starting with "datastore:",
 * and encodes times as bytes that sort in numeric order.
 */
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

Error ReusedNonceError() { return Error(ErrorCode::kReusedNonce, "datastore: nonce already used"); }

std::string SortableTime(std::int64_t unix_seconds) {
  // Negative times clamp to 0, so they all sort together as the earliest.
  std::uint64_t value = unix_seconds < 0 ? 0 : static_cast<std::uint64_t>(unix_seconds);
  std::string out(8, '\0');
  // Fills the bytes from the last one backwards, lowest byte first: 258 becomes 00 00 00 00 00 00
  // 01 02, so comparing the bytes gives the same order as comparing the numbers.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

Error StoreError(std::string_view detail) {
  return Error(ErrorCode::kStoreFailure, "datastore: " + std::string(detail));
}

}  // namespace quelto::storage
