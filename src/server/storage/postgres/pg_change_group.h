// Several callers' changes in one PostgreSQL transaction, written with one
// statement per kind of write for all of them. On a primary shared by every
// instance, the cost of a change is mostly the statements it sends; a group
// of N pays for about seven.
//
// The keys the changes name are locked in one order (so that groups never
// wait on each other in a cycle) and read in the transaction's first round
// trip. Each change then runs in turn on what the ones before it left, with
// its writes kept aside, and is dropped alone when its function fails. The
// kept writes of all go with COMMIT in the second round trip: one upsert of
// the entities, one insert of the versions (numbered per set in arrival
// order, the old ones pruned), one of the audit events.
//
// A change that needs what a group cannot give it in memory is set aside,
// untouched, to run on a transaction of its own: a nonce claim, a version
// number, a merged audit event, a version record replaced, a key that
// another transaction holds, or a count or version read after its own
// writes. Counts and version reads before them, and keys nobody else holds,
// cost it one round trip.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "model/result.h"
#include "server/storage/entity_store.h"
#include "server/storage/postgres/pg_transaction.h"
#include "server/storage/property_codec.h"

namespace quelto::storage::postgres {

class ChangeGroup {
 public:
  using Change = std::function<Status(Transaction&)>;
  enum class Fate {
    kKept,      // succeeded; its writes go with the commit
    kFailed,    // its function failed; nothing of it is kept
    kSetAside,  // to run again on a transaction of its own
    kBroken,    // the database transaction failed: the group as a whole did
  };

  // Works on `tx`, whose first round trip it starts.
  explicit ChangeGroup(PostgresTransaction& tx) : tx_(tx) {}
  ChangeGroup(const ChangeGroup&) = delete;
  ChangeGroup& operator=(const ChangeGroup&) = delete;

  // Locks and reads every complete key of `keys` (BEGIN goes with them).
  // A failure breaks the group.
  Status Open(const std::vector<Key>& keys);
  // Runs one change. `outcome` is its function's failure (kFailed) or the
  // transaction's (kBroken).
  Fate Run(const Change& change, Status& outcome);
  // Sends every kept write, then COMMIT; the transaction's outcome. A
  // broken group is rolled back instead and fails with what broke it.
  Status Commit();

 private:
  friend class ChangeView;

  // A key the transaction holds, and what the changes so far left there.
  struct Entry {
    std::optional<PropertyList> now;  // nothing: no entity
    std::optional<Error> unreadable;  // the stored row did not decode
    // What the database holds now, as far as it was sent: whether an entity
    // row is there, and its index rows (not known of a row that did not
    // decode).
    bool stored = false;
    std::optional<IndexEntries> stored_index = IndexEntries();
    bool changed = false;  // `now` differs from what was sent
  };
  struct KeptVersion {
    VersionRecord version;
    int keep;
  };

  // The entry of `key`, locking and reading it now when it is new. Null
  // when another transaction holds the key (the change must go aside) or
  // the read failed (`failure` says why).
  Entry* Hold(const Key& key, std::optional<Error>& failure);
  // Queues every kept write to go with the transaction's next round trip.
  void QueueKept();
  // The failure that breaks the group, noted for the caller.
  Fate Broken(const Error& error, Status& outcome);

  PostgresTransaction& tx_;
  std::map<Key, Entry> entries_;
  std::vector<KeptVersion> versions_;
  std::vector<AuditEvent> audit_;
  std::optional<Error> broken_;
};

}  // namespace quelto::storage::postgres
