/*
 * Sends each write through a transaction whose first step claims the nonce, until one such
 * transaction has committed; after that, writes go to the inner store unchanged.
 */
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
  Status done = inner_.RunInTransaction(Claiming(fn));
  // A failed attempt leaves claimed_ false, so the next write again starts with the claim.
  if (done.ok()) claimed_ = true;
  return done;
}

Status NonceClaimingStore::RunChange(const storage::Key& key,
                                     const std::function<Status(storage::Transaction&)>& fn) {
  if (claimed_) return inner_.RunChange(key, fn);
  Status done = inner_.RunChange(key, Claiming(fn));
  if (done.ok()) claimed_ = true;
  return done;
}

std::function<Status(storage::Transaction&)> NonceClaimingStore::Claiming(
    const std::function<Status(storage::Transaction&)>& fn) const {
  // `fn` is captured by reference, so the returned function must not be kept beyond the call it is
  // passed to.
  return [this, &fn](storage::Transaction& tx) -> Status {
    Status claimed = tx.ClaimNonce(nonce_, now_, expires_);
    if (!claimed.ok()) return claimed;
    return fn(tx);
  };
}

}  // namespace quelto::server
