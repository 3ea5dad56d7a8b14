#include "server/storage/postgres/pg_change_group.h"

#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "server/storage/postgres/pg_entities.h"
#include "server/storage/store_errors.h"

namespace quelto::storage::postgres {
namespace {

// The text of the lock LockKeyStatement takes, for the pair of arrays $1
// (kinds) and $2 (names), in one order for every transaction.
constexpr const char* kLockAll =
    "SELECT pg_advisory_xact_lock(h) FROM (SELECT hashtextextended(encode(k, 'hex') || ':' || "
    "encode(n, 'hex'), 0) AS h FROM unnest($1::bytea[], $2::bytea[]) AS t(k, n) "
    "ORDER BY h OFFSET 0) AS ordered";
constexpr const char* kReadAll =
    "SELECT t.k, t.n, e.props FROM unnest($1::bytea[], $2::bytea[]) AS t(k, n) "
    "JOIN entity e ON e.kind = t.k AND e.name = t.n";
constexpr const char* kTryLock =
    "SELECT pg_try_advisory_xact_lock("
    "hashtextextended(encode($1, 'hex') || ':' || encode($2, 'hex'), 0))";
constexpr const char* kReadOne = "SELECT props FROM entity WHERE kind = $1 AND name = $2";

constexpr const char* kUpsertAll =
    "INSERT INTO entity(kind, name, props) "
    "SELECT k, n, p FROM unnest($1::bytea[], $2::bytea[], $3::bytea[]) AS t(k, n, p) "
    "ON CONFLICT (kind, name) DO UPDATE SET props = excluded.props";

// Each set's versions take the numbers after its newest, in the order of
// their ordinals; then each set prunes what falls out of the newest `keep`,
// and the whole range below about once in 64 statements of the set, as a
// single version does once in 64 (see AppendVersionStatement): when the
// span crosses a multiple of 64 times its length. Once for every span that
// crosses a multiple of 64, a hot set's long spans walked every dead entry
// of its pruned versions every other group, slower and slower until a
// vacuum. The prune does not see the rows this statement adds, so a
// version that would fall out at once is never added.
constexpr const char* kAddVersions =
    "WITH v AS (SELECT account, name, convert_from(ord, 'UTF8')::bigint AS ord, "
    "convert_from(time, 'UTF8')::bigint AS time, action, actor, state, hash, "
    "convert_from(key_count, 'UTF8')::bigint AS key_count, record "
    "FROM unnest($1::bytea[], $2::bytea[], $3::bytea[], $4::bytea[], $5::bytea[], $6::bytea[], "
    "$7::bytea[], $8::bytea[], $9::bytea[], $10::bytea[]) "
    "AS t(account, name, ord, time, action, actor, state, hash, key_count, record)), "
    "base AS (SELECT s.account, s.name, MAX(s.ord) AS added, "
    "(SELECT COALESCE(MAX(c.number), 0) FROM config_version c "
    "WHERE c.account = s.account AND c.name = s.name) AS n0 FROM v s GROUP BY s.account, s.name), "
    "added AS (INSERT INTO config_version(account, name, number, time, action, actor, state, "
    "hash, key_count, record) SELECT v.account, v.name, b.n0 + v.ord, v.time, v.action, "
    "v.actor, v.state, v.hash, v.key_count, v.record FROM v "
    "JOIN base b ON b.account = v.account AND b.name = v.name "
    "WHERE v.ord > b.added - convert_from($11, 'UTF8')::bigint RETURNING 1), "
    "pruned AS (DELETE FROM config_version c USING base b "
    "WHERE c.account = b.account AND c.name = b.name "
    "AND c.number <= b.n0 + b.added - convert_from($11, 'UTF8')::bigint "
    "AND c.number >= CASE WHEN (b.n0 + b.added) / (64 * b.added) > b.n0 / (64 * b.added) THEN 0 "
    "ELSE b.n0 + 1 - convert_from($11, 'UTF8')::bigint END) "
    "SELECT count(*) FROM added";

// Ids follow the order of the events, which is the changes' order.
constexpr const char* kAddAudit =
    "INSERT INTO audit_event(account, time, actor, action, target, remote, hash_before, "
    "hash_after, count, merge_key) "
    "SELECT account, convert_from(time, 'UTF8')::bigint, actor, action, target, remote, "
    "hash_before, hash_after, 1, NULL "
    "FROM unnest($1::bytea[], $2::bytea[], $3::bytea[], $4::bytea[], $5::bytea[], $6::bytea[], "
    "$7::bytea[], $8::bytea[]) WITH ORDINALITY "
    "AS t(account, time, actor, action, target, remote, hash_before, hash_after, o) ORDER BY o";

// Columns of one statement's rows, each sent as one array parameter.
class Columns {
 public:
  explicit Columns(std::size_t count) : values_(count) {}
  // Takes the row's values, in column order.
  void Add(std::vector<std::string> row) {
    for (std::size_t i = 0; i < row.size() && i < values_.size(); ++i) {
      values_[i].push_back(std::move(row[i]));
    }
  }
  bool empty() const { return values_.empty() || values_[0].empty(); }
  std::vector<std::string> Params() const {
    std::vector<std::string> params;
    for (const std::vector<std::string>& column : values_) {
      params.push_back(ByteaArray({column.begin(), column.end()}));
    }
    return params;
  }

 private:
  std::vector<std::vector<std::string>> values_;
};

}  // namespace

// A change's view of its group: reads see what the changes before it left
// and its own writes; writes wait aside until the change has succeeded.
class ChangeView final : public Transaction {
 public:
  explicit ChangeView(ChangeGroup& group) : group_(group) {}

  bool set_aside() const { return set_aside_; }
  const std::optional<Error>& broken() const { return broken_; }
  const std::optional<Error>& unreadable() const { return unreadable_; }

  Result<PropertyList> Get(const Key& key) override {
    if (!IsCompleteKey(key)) return NoSuchEntityError();
    if (auto written = writes_.find(key); written != writes_.end()) {
      if (!written->second) return NoSuchEntityError();
      return *written->second;
    }
    ChangeGroup::Entry* entry = Hold(key);
    if (entry == nullptr) return Stopped();
    if (entry->unreadable) {
      // As on a transaction of its own, such a read fails the change even
      // when its function goes on.
      if (!unreadable_) unreadable_ = entry->unreadable;
      return *entry->unreadable;
    }
    if (!entry->now) return NoSuchEntityError();
    return *entry->now;
  }

  Status Put(const Key& key, const PropertyList& properties) override {
    if (!IsCompleteKey(key)) return InvalidKeyError();
    if (Hold(key) == nullptr) return Stopped();
    writes_[key] = properties;
    return {};
  }

  Status Delete(const Key& key) override {
    if (!IsCompleteKey(key)) return Status::Ok();
    if (Hold(key) == nullptr) return Stopped();
    writes_[key] = std::nullopt;
    return {};
  }

  // The database counts what the changes before this one wrote once they
  // go with the count; this one's own writes it could not count.
  Result<std::size_t> Count(std::string_view kind, const std::vector<Filter>& filters) override {
    if (Wrote()) return SetAside();
    group_.QueueKept();
    Result<std::size_t> counted = group_.tx_.Count(kind, filters);
    if (!counted.ok()) return Break(counted.error());
    return counted;
  }

  Status ClaimNonce(std::string_view, std::int64_t, std::int64_t) override { return SetAside(); }

  Result<std::int64_t> AppendVersion(const VersionRecord&, int) override { return SetAside(); }

  Status RecordVersion(const VersionRecord& version, int keep) override {
    if (keep < 1) return StoreError("a version store must keep at least one version");
    versions_.push_back({version, keep});
    return {};
  }

  Result<VersionRecord> GetVersion(std::string_view account, std::string_view name,
                                   std::int64_t number) override {
    if (Wrote()) return SetAside();
    group_.QueueKept();
    Result<VersionRecord> found = group_.tx_.GetVersion(account, name, number);
    if (!found.ok() && !found.error().Is(ErrorCode::kNoSuchEntity)) return Break(found.error());
    return found;
  }

  Status AddAudit(const AuditEvent& event) override {
    if (!event.merge_key.empty()) return SetAside();
    audit_.push_back(event);
    return {};
  }

  Result<bool> ReplaceVersionRecord(const VersionRecord&, std::string_view) override {
    return SetAside();
  }

  // Hands what this change wrote to the group.
  void Keep() {
    for (auto& [key, value] : writes_) {
      ChangeGroup::Entry& entry = group_.entries_[key];
      entry.now = std::move(value);
      entry.unreadable.reset();
      entry.changed = true;
    }
    for (ChangeGroup::KeptVersion& v : versions_) group_.versions_.push_back(std::move(v));
    for (AuditEvent& e : audit_) group_.audit_.push_back(std::move(e));
  }

 private:
  bool Wrote() const { return !writes_.empty() || !versions_.empty() || !audit_.empty(); }

  ChangeGroup::Entry* Hold(const Key& key) {
    std::optional<Error> failure;
    ChangeGroup::Entry* entry = group_.Hold(key, failure);
    if (entry == nullptr) {
      if (failure) {
        broken_ = failure;
      } else {
        set_aside_ = true;
      }
    }
    return entry;
  }

  // What every call answers once the change cannot go on in the group.
  Error Stopped() const {
    if (broken_) return *broken_;
    return Error(ErrorCode::kUnavailable, "datastore: the change runs on its own transaction");
  }
  Error SetAside() {
    set_aside_ = true;
    return Stopped();
  }
  Error Break(const Error& error) {
    broken_ = error;
    return error;
  }

  ChangeGroup& group_;
  std::map<Key, std::optional<PropertyList>> writes_;
  std::vector<ChangeGroup::KeptVersion> versions_;
  std::vector<AuditEvent> audit_;
  bool set_aside_ = false;
  std::optional<Error> broken_;
  std::optional<Error> unreadable_;
};

Status ChangeGroup::Open(const std::vector<Key>& keys) {
  std::set<Key> unique;
  for (const Key& key : keys) {
    if (IsCompleteKey(key)) unique.insert(key);
  }
  if (unique.empty()) return {};
  std::vector<std::string_view> kinds, names;
  for (const Key& key : unique) {
    kinds.push_back(key.kind);
    names.push_back(key.name);
  }
  const std::string kind_array = ByteaArray(kinds);
  const std::string name_array = ByteaArray(names);
  Result<std::vector<Rows>> done =
      tx_.Run({{kLockAll, {kind_array, name_array}}, {kReadAll, {kind_array, name_array}}});
  if (!done.ok()) {
    broken_ = done.error();
    return done.error();
  }
  for (const Key& key : unique) entries_.emplace(key, Entry{});
  const Rows& rows = done->back();
  for (int i = 0; i < rows.size(); ++i) {
    Key key{std::string(rows.Value(i, 0)), std::string(rows.Value(i, 1))};
    auto entry = entries_.find(key);
    if (entry == entries_.end()) continue;
    entry->second.stored = true;
    Result<PropertyList> properties = DecodeProperties(rows.Value(i, 2));
    if (properties.ok()) {
      entry->second.stored_index = IndexEntriesOf(*properties);
      entry->second.now = std::move(*properties);
    } else {
      entry->second.unreadable = properties.error();
      entry->second.stored_index.reset();
    }
  }
  return {};
}

ChangeGroup::Entry* ChangeGroup::Hold(const Key& key, std::optional<Error>& failure) {
  if (auto found = entries_.find(key); found != entries_.end()) return &found->second;
  // Waiting here, holding the group's keys, could close a cycle with
  // another transaction: a key someone holds sends the change aside.
  Result<std::vector<Rows>> done =
      tx_.Run({{kTryLock, {key.kind, key.name}}, {kReadOne, {key.kind, key.name}}});
  if (!done.ok()) {
    failure = done.error();
    return nullptr;
  }
  const Rows& granted = (*done)[0];
  if (granted.size() != 1 || granted.Value(0, 0) != std::string_view("\x01", 1)) return nullptr;
  Entry entry;
  const Rows& read = (*done)[1];
  if (read.size() > 0) {
    entry.stored = true;
    Result<PropertyList> properties = DecodeProperties(read.Value(0, 0));
    if (properties.ok()) {
      entry.stored_index = IndexEntriesOf(*properties);
      entry.now = std::move(*properties);
    } else {
      entry.unreadable = properties.error();
      entry.stored_index.reset();
    }
  }
  return &entries_.emplace(key, std::move(entry)).first->second;
}

ChangeGroup::Fate ChangeGroup::Run(const Change& change, Status& outcome) {
  if (broken_) return Broken(*broken_, outcome);
  ChangeView view(*this);
  Status done = change(view);
  if (view.broken()) return Broken(*view.broken(), outcome);
  if (view.set_aside()) return Fate::kSetAside;
  if (!done.ok() || view.unreadable()) {
    outcome = done.ok() ? Status(*view.unreadable()) : done;
    return Fate::kFailed;
  }
  view.Keep();
  return Fate::kKept;
}

ChangeGroup::Fate ChangeGroup::Broken(const Error& error, Status& outcome) {
  broken_ = error;
  outcome = error;
  return Fate::kBroken;
}

void ChangeGroup::QueueKept() {
  Columns upserts(3);
  for (auto& [key, entry] : entries_) {
    if (!entry.changed) continue;
    if (entry.now) {
      upserts.Add({key.kind, key.name, EncodeProperties(*entry.now)});
      // Of a row that did not decode, every index row goes.
      const IndexEntries* stored = entry.stored_index ? &*entry.stored_index : nullptr;
      for (QueuedStatement& s : IndexStatements(key, *entry.now, stored)) tx_.Queue(std::move(s));
      entry.stored_index = IndexEntriesOf(*entry.now);
    } else if (entry.stored) {
      for (QueuedStatement& s : RemoveEntityStatements(key)) tx_.Queue(std::move(s));
      entry.stored_index = IndexEntries();
    }
    entry.stored = entry.now.has_value();
    entry.changed = false;
  }
  if (!upserts.empty()) tx_.Queue({kUpsertAll, upserts.Params()});

  // One statement per distinct `keep` (the service has one).
  std::map<int, Columns> versions;
  std::map<std::tuple<int, std::string, std::string>, int> ordinals;
  for (KeptVersion& kept : versions_) {
    const VersionRecord& v = kept.version;
    int ordinal = ++ordinals[{kept.keep, v.account, v.name}];
    versions.try_emplace(kept.keep, 10)
        .first->second.Add({v.account, v.name, std::to_string(ordinal), std::to_string(v.time),
                            v.action, v.actor, v.state, v.hash, std::to_string(v.key_count),
                            v.record});
  }
  for (auto& [keep, columns] : versions) {
    std::vector<std::string> params = columns.Params();
    params.push_back(std::to_string(keep));
    tx_.Queue({kAddVersions, std::move(params)});
  }
  tx_.AddedVersions(versions_.size());
  versions_.clear();

  Columns audit(8);
  for (const AuditEvent& e : audit_) {
    audit.Add({e.account, std::to_string(e.time), e.actor, e.action, e.target, e.remote,
               e.hash_before, e.hash_after});
  }
  if (!audit.empty()) tx_.Queue({kAddAudit, audit.Params()});
  audit_.clear();
}

Status ChangeGroup::Commit() {
  if (broken_) return tx_.Finish(*broken_);
  QueueKept();
  return tx_.Finish(Status::Ok());
}

}  // namespace quelto::storage::postgres
