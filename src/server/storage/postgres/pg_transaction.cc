/*
 * Implements PostgresTransaction. Writes are held as statements and sent in one ExecuteInOrder
 * round trip together with the next read, Run or COMMIT, and BEGIN is put in front of the first.
 * Reads reuse the shared entity and history functions with *this as the StatementRunner, so every
 * held write reaches the database ahead of the read that follows it. The flags begun_, aborted_,
 * nonce_refused_ and first_failure_ carry what earlier round trips learned; most calls check them
 * first, and Finish weighs them to commit or roll back. locked_ and known_ remember which keys are
 * locked and what index rows they have, so that writes can be built as differences.
 */
#include "server/storage/postgres/pg_transaction.h"

#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "server/storage/postgres/pg_entities.h"
#include "server/storage/postgres/pg_history.h"
#include "server/storage/store_errors.h"

namespace quelto::storage::postgres {

// Keeps only the first failure that spoils the transaction and hands back `outcome` unchanged, so
// calls can be wrapped in it.
template <typename T>
T PostgresTransaction::Note(T outcome) {
  // No such entity and a reused nonce are answers, and an invalid key never
  // reaches the database: none spoils the transaction.
  if (!outcome.ok() && !outcome.error().Is(ErrorCode::kNoSuchEntity) &&
      !outcome.error().Is(ErrorCode::kInvalidEntityKey) &&
      !outcome.error().Is(ErrorCode::kReusedNonce) && !first_failure_) {
    first_failure_ = outcome.error();
  }
  return outcome;
}

// Records where the claim sits in held_: with two statements already held, held_claim_ becomes 2.
void PostgresTransaction::Hold(QueuedStatement statement, bool claims_nonce) {
  if (claims_nonce) held_claim_ = held_.size();
  held_.push_back(std::move(statement));
}

// A lock statement is queued only the first time a key is met; a repeat insert reports false.
void PostgresTransaction::Locks(const Key& key) {
  if (locked_.insert(key).second) Hold(LockKeyStatement(key));
}

Result<std::vector<Rows>> PostgresTransaction::Run(const std::vector<Statement>& statements) {
  if (nonce_refused_) return ReusedNonceError();
  if (aborted_) return *aborted_;
  if (held_.empty() && statements.empty()) return std::vector<Rows>();
  std::vector<Statement> steps;
  steps.reserve(held_.size() + statements.size() + 1);
  if (!begun_) steps.push_back({"BEGIN ISOLATION LEVEL READ COMMITTED", {}});
  std::optional<std::size_t> claim;
  // Offsets the claim by what precedes held_: with BEGIN at 0 and the claim at held index 1, its
  // rows are at index 2.
  if (held_claim_) claim = steps.size() + *held_claim_;
  for (const QueuedStatement& s : held_) steps.push_back(s.View());
  const std::size_t first = steps.size();
  steps.insert(steps.end(), statements.begin(), statements.end());

  Result<std::vector<Rows>> done = c_.ExecuteInOrder(steps);
  // Both are reset even on failure, because BEGIN was sent and held_ is spent; aborted_ then
  // refuses every later call.
  begun_ = true;
  held_.clear();
  held_claim_.reset();
  if (!done.ok()) {
    aborted_ = done.error();
    return Note(Result<std::vector<Rows>>(done.error()));
  }
  // A claim that returned no row means the nonce was already used, and from here on every call
  // answers ReusedNonceError.
  if (claim && (*done)[*claim].size() == 0) {
    nonce_refused_ = true;
    return ReusedNonceError();
  }
  std::vector<Rows> rows;
  // Only the rows of the caller's own statements go back, skipping BEGIN and the held statements.
  for (std::size_t i = first; i < done->size(); ++i) rows.push_back(std::move((*done)[i]));
  return rows;
}

// A lock is requested only for keys not yet locked. A successful or empty read of a complete key
// records its index rows, empty when the entity is absent, so a later Put diffs against them.
Result<PropertyList> PostgresTransaction::Get(const Key& key) {
  bool lock = !locked_.contains(key);
  Result<PropertyList> read = Note(ReadEntity(*this, key, lock));
  if ((read.ok() || read.error().Is(ErrorCode::kNoSuchEntity)) && IsCompleteKey(key)) {
    locked_.insert(key);
    known_[key] = read.ok() ? IndexEntriesOf(*read) : IndexEntries();
  }
  return read;
}

// Put passes the index rows already known for the key, or null when none are, so
// WriteEntityStatements can build the change; known_ is then updated to the new rows, so a second
// Put diffs against the first.
Status PostgresTransaction::Put(const Key& key, const PropertyList& properties) {
  if (!IsCompleteKey(key)) return InvalidKeyError();
  if (nonce_refused_) return ReusedNonceError();
  if (aborted_) return *aborted_;
  Locks(key);
  auto known = known_.find(key);
  for (QueuedStatement& s :
       WriteEntityStatements(key, properties, known == known_.end() ? nullptr : &known->second)) {
    Hold(std::move(s));
  }
  known_[key] = IndexEntriesOf(properties);
  return Status::Ok();
}

Status PostgresTransaction::Delete(const Key& key) {
  // An incomplete key names no stored entity, so deleting it succeeds without doing anything.
  if (!IsCompleteKey(key)) return Status::Ok();
  if (nonce_refused_) return ReusedNonceError();
  if (aborted_) return *aborted_;
  Locks(key);
  for (QueuedStatement& s : RemoveEntityStatements(key)) Hold(std::move(s));
  known_[key] = IndexEntries();
  return Status::Ok();
}

Result<std::size_t> PostgresTransaction::Count(std::string_view kind,
                                               const std::vector<Filter>& filters) {
  return Note(CountEntities(*this, kind, filters));
}

Status PostgresTransaction::ClaimNonce(std::string_view nonce, std::int64_t now_unix,
                                       std::int64_t expires_unix) {
  // One claim is held at a time: an earlier one is settled first.
  if (held_claim_) {
    Result<std::vector<Rows>> settled = Run({});
    if (!settled.ok()) return settled.error();
  }
  if (nonce_refused_) return ReusedNonceError();
  if (aborted_) return *aborted_;
  // fetch_add returns the earlier count, so the very first claim sweeps, and then every
  // kNonceSweepInterval-th claim across the store.
  bool sweep = claims_.fetch_add(1) % kNonceSweepInterval == 0;
  std::vector<QueuedStatement> steps = ClaimNonceStatements(nonce, now_unix, expires_unix, sweep);
  // Only the last statement of the claim is marked; Run checks that statement's rows for refusal.
  for (std::size_t i = 0; i < steps.size(); ++i) Hold(std::move(steps[i]), i + 1 == steps.size());
  return Status::Ok();
}

// Runs at once, because the caller needs the assigned number; a failed run still spoils the
// transaction through Note.
Result<std::int64_t> PostgresTransaction::AppendVersion(const VersionRecord& version, int keep) {
  Result<std::int64_t> number = Note(postgres::AppendVersion(*this, version, keep));
  if (number.ok()) ++versions_;
  return number;
}

Status PostgresTransaction::RecordVersion(const VersionRecord& version, int keep) {
  if (nonce_refused_) return ReusedNonceError();
  if (aborted_) return *aborted_;
  Result<QueuedStatement> step = AppendVersionStatement(version, keep);
  if (!step.ok()) return Note(Status(step.error()));
  Hold(std::move(*step));
  ++versions_;
  return Status::Ok();
}

Result<VersionRecord> PostgresTransaction::GetVersion(std::string_view account,
                                                      std::string_view name, std::int64_t number) {
  return Note(postgres::GetVersion(*this, account, name, number));
}

Status PostgresTransaction::AddAudit(const AuditEvent& event) {
  if (nonce_refused_) return ReusedNonceError();
  if (aborted_) return *aborted_;
  Hold(AddAuditStatement(event));
  return Status::Ok();
}

Result<bool> PostgresTransaction::ReplaceVersionRecord(const VersionRecord& version,
                                                       std::string_view expected) {
  return Note(postgres::ReplaceVersionRecord(*this, version, expected));
}

Status PostgresTransaction::Commit() {
  // Nothing sent and nothing held leaves nothing to commit.
  if (!begun_ && held_.empty()) return Status::Ok();
  // A refused claim must keep the writes held with it from committing, so
  // the claim is settled before COMMIT goes out.
  if (held_claim_) {
    Result<std::vector<Rows>> settled = Run({});
    if (!settled.ok()) return settled.error();
  }
  Result<std::vector<Rows>> done = Run(std::vector<Statement>{{"COMMIT", {}}});
  if (!done.ok()) return done.error();
  // A COMMIT of a transaction the server had already abandoned says ROLLBACK.
  if (done->back().CommandTag() != "COMMIT") return StoreError("the transaction was rolled back");
  // The vacuum hears of versions only once COMMIT has succeeded.
  if (versions_ > 0) vacuum_.Added(versions_);
  return Status::Ok();
}

Status PostgresTransaction::Finish(const Status& outcome) {
  Status done = outcome;
  if (outcome.ok()) {
    // The function went on after a failed statement: the database has
    // already abandoned the transaction, so nothing of it may commit.
    done = first_failure_ ? Status(*first_failure_) : Commit();
  } else if (held_claim_) {
    // A replayed request is refused as a replay, whatever else is wrong
    // with it.
    (void)Run({});
  }
  if (nonce_refused_) {
    done = ReusedNonceError();
  } else if (first_failure_ && IsConflict(*first_failure_)) {
    // A conflict is tried again even when the function swallowed it.
    done = *first_failure_;
  }
  // ROLLBACK is sent only if BEGIN went out; its own outcome is ignored, and the failure already
  // chosen is returned.
  if (!done.ok() && begun_) (void)c_.ExecuteConstant("ROLLBACK");
  return done;
}

// The generator is seeded once per thread. The pause is uniform from 0 to 2000 × attempt
// microseconds, so attempt 2 waits at most 4 ms.
void PauseBeforeAttempt(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int> micros(0, 2000 * attempt);
  std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
}

}  // namespace quelto::storage::postgres
