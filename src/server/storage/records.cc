/*
 * Connects records to the store. Each helper turns a record into a key and a property list, or the
 * reverse, and forwards to either a store or a transaction through shared templates, so both paths
 * check the key the same way.
 */
#include "server/storage/records.h"

namespace quelto::storage {

Result<Key> RequireKey(const CloudDataStorer& record) {
  std::optional<Key> key = record.IndexKey();
  if (!key) return Error(ErrorCode::kInvalidEntityKey, "datastore: invalid key");
  return *key;
}

namespace {

template <typename Target>
Status PutInto(Target& target, const CloudDataStorer& record) {
  // The key is checked before Save, so a record with empty key fields is never serialised.
  Result<Key> key = RequireKey(record);
  if (!key.ok()) return key.error();
  Result<PropertyList> properties = record.Save();
  if (!properties.ok()) return properties.error();
  return target.Put(*key, *properties);
}

template <typename Source>
Status GetFrom(Source& source, const std::optional<Key>& key, CloudDataStorer& record) {
  // The key comes from the caller rather than the record, and a missing key fails before the store
  // is touched.
  if (!key) return Error(ErrorCode::kInvalidEntityKey, "datastore: invalid key");
  Result<PropertyList> properties = source.Get(*key);
  if (!properties.ok()) return properties.error();
  return record.Load(*properties);
}

}  // namespace

Status Put(EntityStore& store, const CloudDataStorer& record) { return PutInto(store, record); }
Status Put(Transaction& tx, const CloudDataStorer& record) { return PutInto(tx, record); }

Status Get(EntityStore& store, const std::optional<Key>& key, CloudDataStorer& record) {
  return GetFrom(store, key, record);
}
Status Get(Transaction& tx, const std::optional<Key>& key, CloudDataStorer& record) {
  return GetFrom(tx, key, record);
}

Status Delete(EntityStore& store, const CloudDataStorer& record) {
  Result<Key> key = RequireKey(record);
  if (!key.ok()) return key.error();
  return store.Delete(*key);
}

}  // namespace quelto::storage
