// A READ COMMITTED transaction on one PostgreSQL connection that spends as
// few round trips as it can: BEGIN goes with its first statement, and the
// writes whose outcome nobody waits for (entity writes and removals, the
// nonce claim, versions, audit events) are held and go with the next read or
// with COMMIT, in the order they were made. A signed replace thus costs two
// round trips: the nonce claim, lock and read in one, the writes, version,
// audit event and COMMIT in the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "server/storage/entity_store.h"
#include "server/storage/postgres/pg_connection.h"
#include "server/storage/postgres/pg_version_vacuum.h"
#include "server/storage/property_codec.h"

namespace quelto::storage::postgres {

class PostgresTransaction final : public Transaction, public StatementRunner {
 public:
  // `claims` counts nonce claims across the store, to sweep expired ones
  // from time to time; `vacuum` hears of the versions committed.
  PostgresTransaction(Connection& c, std::atomic<unsigned>& claims, VersionVacuum& vacuum)
      : c_(c), claims_(claims), vacuum_(vacuum) {}
  PostgresTransaction(const PostgresTransaction&) = delete;
  PostgresTransaction& operator=(const PostgresTransaction&) = delete;

  Result<PropertyList> Get(const Key& key) override;
  Status Put(const Key& key, const PropertyList& properties) override;
  Status Delete(const Key& key) override;
  Result<std::size_t> Count(std::string_view kind, const std::vector<Filter>& filters) override;
  Status ClaimNonce(std::string_view nonce, std::int64_t now_unix,
                    std::int64_t expires_unix) override;
  Result<std::int64_t> AppendVersion(const VersionRecord& version, int keep) override;
  Status RecordVersion(const VersionRecord& version, int keep) override;
  Result<VersionRecord> GetVersion(std::string_view account, std::string_view name,
                                   std::int64_t number) override;
  Status AddAudit(const AuditEvent& event) override;
  Result<bool> ReplaceVersionRecord(const VersionRecord& version,
                                    std::string_view expected) override;

  // Sends the held statements, then `statements`, in one round trip (with
  // BEGIN ahead when it is the first); the rows of `statements` come back.
  // After a failure nothing more is sent and every call fails alike.
  Result<std::vector<Rows>> Run(const std::vector<Statement>& statements) override;
  // Holds `statement` to go with the next round trip (a read, Run or the
  // commit), like the transaction's own writes; its outcome shows there.
  void Queue(QueuedStatement statement) { Hold(std::move(statement)); }
  // Counts versions added by statements queued here.
  void AddedVersions(std::uint64_t count) { versions_ += count; }

  // What the transaction comes to, given what its function returned: COMMIT
  // when both went well (with the held statements), else the failure that
  // counts (a refused nonce first, then a conflict, which may be tried again,
  // then the function's own). On any failure the database's transaction is
  // rolled back.
  Status Finish(const Status& outcome);

 private:
  template <typename T>
  T Note(T outcome);
  void Hold(QueuedStatement statement, bool claims_nonce = false);
  // The key is the transaction's once the statements held or sent so far
  // have run.
  void Locks(const Key& key);
  Status Commit();

  Connection& c_;
  std::atomic<unsigned>& claims_;
  VersionVacuum& vacuum_;
  std::uint64_t versions_ = 0;  // added so far
  std::set<Key> locked_;
  // The index rows of what this transaction read or wrote at a key (empty:
  // nothing there), which only it can change while it holds the key.
  std::map<Key, IndexEntries> known_;
  std::vector<QueuedStatement> held_;
  std::optional<std::size_t> held_claim_;  // the place in held_ of the nonce claim
  bool begun_ = false;
  bool nonce_refused_ = false;
  std::optional<Error> aborted_;        // a statement failed: the database gave up
  std::optional<Error> first_failure_;  // also failures met before reaching the database
};

// A conflict with a concurrent transaction: the whole transaction may be
// tried again.
inline bool IsConflict(const Error& e) { return e.Is(ErrorCode::kConcurrentTransaction); }

// A short random pause before attempt `attempt` (from 1), so that the
// transactions that collided do not collide again in step.
void PauseBeforeAttempt(int attempt);

}  // namespace quelto::storage::postgres
