// The entity store: entities by kind and key name, equality queries on
// indexed text properties, and transactions. Backends (SQLite, PostgreSQL)
// live behind this interface and are named by nobody outside storage/.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"
#include "server/storage/history_records.h"

namespace quelto::storage {

// Kind and name compare byte for byte. A key with an empty kind or name
// names no entity: Put fails with kInvalidEntityKey, Get finds nothing,
// Delete removes nothing.
struct Key {
  std::string kind;
  std::string name;
  // Text form for logs, e.g. /configmap,"acct-web"
  std::string ToString() const;
  auto operator<=>(const Key&) const = default;
};

struct Property {
  enum class Type { kText, kBytes };
  std::string name;
  Type type = Type::kText;
  std::string value;
  bool indexed = true;
  bool operator==(const Property&) const = default;
};

using PropertyList = std::vector<Property>;

struct Entity {
  Key key;
  PropertyList properties;
};

// Every backend stores indexed text values up to this many bytes; a longer
// one may fail in a backend's own words (PostgreSQL's index rows are bounded),
// so callers refuse such values before they reach a store.
inline constexpr std::size_t kMaxIndexedTextBytes = 512;

// One equality condition: `property` = `value` on an indexed text property.
struct Filter {
  std::string property;
  std::string value;
};

// Reads and writes inside one transaction; they take effect together or not
// at all.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // kNoSuchEntity when nothing is stored at `key`.
  virtual Result<PropertyList> Get(const Key& key) = 0;
  // Creates or replaces the whole entity. A backend may hold a write back
  // until the transaction's next read or its commit, so a failure of the
  // write may come from either; a key is surely the transaction's (others
  // wait for it) once it has read the key.
  virtual Status Put(const Key& key, const PropertyList& properties) = 0;
  // Removing an absent entity succeeds. Held back like Put.
  virtual Status Delete(const Key& key) = 0;

  // How many entities of `kind` match all filters, counting this
  // transaction's own writes. Another transaction may add matches meanwhile
  // unless every writer of such entities first reads one common key inside
  // its transaction: writers that read one key take turns, so a count made
  // after that read stays true until the commit.
  virtual Result<std::size_t> Count(std::string_view kind, const std::vector<Filter>& filters) = 0;

  // Records `nonce` as used until `expires_unix` (seconds since 1970; the
  // caller's clock, `now_unix`, decides what has expired). kReusedNonce when
  // it was recorded before and had not expired at `now_unix`; the record
  // stands or falls with the transaction, so a change and the nonce that
  // asked for it commit together. Two transactions claiming one nonce take
  // turns: at most one of them commits it. Expired records are removed from
  // time to time. A backend may hold the claim back until the next read or
  // the commit: then that read fails with kReusedNonce, and so does the
  // transaction, whatever the function returned.
  virtual Status ClaimNonce(std::string_view nonce, std::int64_t now_unix,
                            std::int64_t expires_unix) = 0;

  // Records `version` (its number is ignored) as the next version of its
  // account id and name and returns that number; then keeps only the newest
  // `keep` (at least 1) of them. The transaction must have read or written
  // the set's entity first: that orders concurrent writers of one set, so
  // numbers never repeat or skip (a writer that skipped it is refused rather
  // than given a number twice).
  virtual Result<std::int64_t> AppendVersion(const VersionRecord& version, int keep) = 0;
  // AppendVersion for a caller that needs no number; a backend may hold it
  // back and send it with the commit, so a failure may come from the commit
  // instead.
  virtual Status RecordVersion(const VersionRecord& version, int keep) {
    Result<std::int64_t> number = AppendVersion(version, keep);
    return number.ok() ? Status::Ok() : Status(number.error());
  }
  // kNoSuchEntity when that version is not (or no longer) kept.
  virtual Result<VersionRecord> GetVersion(std::string_view account, std::string_view name,
                                           std::int64_t number) = 0;
  // Adds an audit event (or counts a repeat of a merged one). Like Put,
  // Delete and RecordVersion, it may be sent with the commit.
  virtual Status AddAudit(const AuditEvent& event) = 0;
  // Sets the record of the kept version `version` names (by account id, name
  // and number) to `version.record`, but only while it still holds
  // `expected`: false, and nothing changed, when it holds anything else or
  // is no longer kept. Nothing else of a version ever changes.
  virtual Result<bool> ReplaceVersionRecord(const VersionRecord& version,
                                            std::string_view expected) = 0;
};

class EntityStore {
 public:
  virtual ~EntityStore() = default;

  // kNoSuchEntity when nothing is stored at `key`; other failures keep their
  // own code (kUnavailable when the backend cannot be reached).
  virtual Result<PropertyList> Get(const Key& key) = 0;
  // Creates or replaces the whole entity; acknowledged writes are durable.
  virtual Status Put(const Key& key, const PropertyList& properties) = 0;
  // Removing an absent entity succeeds.
  virtual Status Delete(const Key& key) = 0;
  // Every entity of `kind` matching all filters, served by an index. Order
  // is the store's.
  virtual Result<std::vector<Entity>> Query(std::string_view kind,
                                            const std::vector<Filter>& filters) = 0;
  // The key names of kind `kind` that sort after `after` (byte for byte), in
  // that order, at most `limit` of them: a walk over every entity of a kind
  // in bounded steps. Entities written meanwhile may or may not be seen.
  virtual Result<std::vector<std::string>> ListKeyNames(std::string_view kind,
                                                        std::string_view after,
                                                        std::size_t limit) = 0;
  // Runs `fn` in a transaction. A failure that `fn` returns aborts it and
  // comes back unchanged. A conflicting commit runs `fn` again from fresh
  // reads, at most three attempts in all; then kConcurrentTransaction.
  virtual Status RunInTransaction(const std::function<Status(Transaction&)>& fn) = 0;
  // RunInTransaction for a change whose first read is `key`: the backend
  // may lock and read it ahead, and may let the changes of several callers
  // share one database transaction. Each then runs in turn on what the ones
  // before it left, is undone alone when its `fn` fails, and returns once
  // the shared transaction has committed. `fn` may run more than once (a
  // retry, or again on a transaction of its own), always from fresh reads.
  virtual Status RunChange(const Key& key, const std::function<Status(Transaction&)>& fn) {
    (void)key;
    return RunInTransaction(fn);
  }

  // Lets go of the copies the backend may still hold of overwritten records,
  // where it can while others go on writing: SQLite moves its write-ahead
  // log into the database file (where overwritten bytes are zeroed) and
  // empties it; kUnavailable when a reader kept it from finishing, which a
  // later call may do. PostgreSQL never shows such copies in a dump and
  // reuses their space after VACUUM; nothing is done there.
  virtual Status ReleaseOverwrittenCopies() = 0;

  // The kept versions of one config set, newest first, without `record`.
  // Empty when there are none.
  virtual Result<std::vector<VersionRecord>> ListVersions(std::string_view account,
                                                          std::string_view name,
                                                          const Page& page) = 0;
  // kNoSuchEntity when that version is not (or no longer) kept.
  virtual Result<VersionRecord> GetVersion(std::string_view account, std::string_view name,
                                           std::int64_t number) = 0;
  // Kept versions of every config set, with their records, that come after
  // `after` in the walk's order (see VersionCursor); at most `limit`.
  virtual Result<std::vector<VersionRecord>> ScanVersions(const VersionCursor& after,
                                                          std::int64_t limit) = 0;
  // Adds an audit event on its own (or counts a repeat of a merged one).
  virtual Status AddAudit(const AuditEvent& event) = 0;
  // The account's audit events at or after `since`, newest first.
  virtual Result<std::vector<AuditEvent>> ListAudit(std::string_view account, std::int64_t since,
                                                    const Page& page) = 0;
  // Removes every audit event older than `before` (seconds since 1970).
  virtual Status PruneAudit(std::int64_t before) = 0;
};

// Opens "sqlite:PATH" or "postgresql://..." / "postgres://..." (any libpq
// URI), creating the schema when it is missing; any other text fails.
// `pool_size` bounds the connections a backend keeps (the service passes its
// worker thread count).
Result<std::unique_ptr<EntityStore>> OpenEntityStore(std::string_view url, int pool_size = 4);

}  // namespace quelto::storage
