// The store a request that changes something works on when it carries a
// binding nonce: its first committed write claims the nonce in the same
// transaction, so across every instance on one store a nonce asks for at
// most one change. Reads pass straight through and write nothing.
#pragma once

#include <cstdint>
#include <string>

#include "server/storage/entity_store.h"

namespace quelto::server {

class NonceClaimingStore final : public storage::EntityStore {
 public:
  NonceClaimingStore(storage::EntityStore& inner, std::string nonce, std::int64_t now_unix,
                     std::int64_t expires_unix)
      : inner_(inner), nonce_(std::move(nonce)), now_(now_unix), expires_(expires_unix) {}

  Result<storage::PropertyList> Get(const storage::Key& key) override { return inner_.Get(key); }
  Result<std::vector<storage::Entity>> Query(std::string_view kind,
                                             const std::vector<storage::Filter>& filters) override {
    return inner_.Query(kind, filters);
  }
  Result<std::vector<storage::VersionRecord>> ListVersions(std::string_view account,
                                                           std::string_view name,
                                                           const storage::Page& page) override {
    return inner_.ListVersions(account, name, page);
  }
  Result<storage::VersionRecord> GetVersion(std::string_view account, std::string_view name,
                                            std::int64_t number) override {
    return inner_.GetVersion(account, name, number);
  }
  Result<std::vector<std::string>> ListKeyNames(std::string_view kind, std::string_view after,
                                                std::size_t limit) override {
    return inner_.ListKeyNames(kind, after, limit);
  }
  Result<std::vector<storage::VersionRecord>> ScanVersions(const storage::VersionCursor& after,
                                                           std::int64_t limit) override {
    return inner_.ScanVersions(after, limit);
  }
  Status ReleaseOverwrittenCopies() override { return inner_.ReleaseOverwrittenCopies(); }
  Result<std::vector<storage::AuditEvent>> ListAudit(std::string_view account, std::int64_t since,
                                                     const storage::Page& page) override {
    return inner_.ListAudit(account, since, page);
  }
  // Events on their own record what was tried, not a change: no nonce.
  Status AddAudit(const storage::AuditEvent& event) override { return inner_.AddAudit(event); }
  Status PruneAudit(std::int64_t before) override { return inner_.PruneAudit(before); }
  // Each runs as a transaction that claims the nonce first, until one has
  // committed; a reused nonce fails with kReusedNonce and changes nothing.
  Status Put(const storage::Key& key, const storage::PropertyList& properties) override;
  Status Delete(const storage::Key& key) override;
  Status RunInTransaction(const std::function<Status(storage::Transaction&)>& fn) override;
  Status RunChange(const storage::Key& key,
                   const std::function<Status(storage::Transaction&)>& fn) override;

 private:
  // `fn` after the claim, in the same transaction.
  std::function<Status(storage::Transaction&)> Claiming(
      const std::function<Status(storage::Transaction&)>& fn) const;

  storage::EntityStore& inner_;
  const std::string nonce_;
  const std::int64_t now_;
  const std::int64_t expires_;
  bool claimed_ = false;
};

}  // namespace quelto::server
