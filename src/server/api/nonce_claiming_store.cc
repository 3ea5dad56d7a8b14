#include "server/api/nonce_claiming_store.h"

namespace quelto::server {

Status NonceClaimingStore::Put(const storage::Key& key, const storage::PropertyList& properties) {
  return RunInTransaction([&](storage::Transaction& tx) { return tx.Put(key, properties); });
}

Status NonceClaimingStore::Delete(const storage::Key& key) {
  return RunInTransaction([&](storage::Transaction& tx) { return tx.Delete(key); });
}

Status NonceClaimingStore::RunInTransaction(
    const std::function<Status(storage::Transaction&)>& fn) {
  if (claimed_) return inner_.RunInTransaction(fn);
  Status done = inner_.RunInTransaction([&](storage::Transaction& tx) -> Status {
    Status claimed = tx.ClaimNonce(nonce_, now_, expires_);
    if (!claimed.ok()) return claimed;
    return fn(tx);
  });
  if (done.ok()) claimed_ = true;
  return done;
}

}  // namespace quelto::server
