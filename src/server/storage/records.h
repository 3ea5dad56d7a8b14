// Storable records on top of the entity store: a record gives its key and
// decides its stored form.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "model/result.h"
#include "server/storage/entity_store.h"

namespace quelto::storage {

class CloudDataStorer {
 public:
  virtual ~CloudDataStorer() = default;
  // The record's key, or nothing when its key fields are empty.
  virtual std::optional<Key> IndexKey() const = 0;
  virtual Result<PropertyList> Save() const = 0;
  // Fills the record. kFieldMismatch (naming the property) when a stored
  // property finds no field of a fitting type; the other fields are filled.
  virtual Status Load(const PropertyList& properties) = 0;
};

// A record's key, or the invalid-key failure.
Result<Key> RequireKey(const CloudDataStorer& record);

// Each works on a store or inside a transaction. No key: kInvalidEntityKey.
Status Put(EntityStore& store, const CloudDataStorer& record);
Status Put(Transaction& tx, const CloudDataStorer& record);
Status Get(EntityStore& store, const std::optional<Key>& key, CloudDataStorer& record);
Status Get(Transaction& tx, const std::optional<Key>& key, CloudDataStorer& record);
Status Delete(EntityStore& store, const CloudDataStorer& record);

// Loads every match into a copy of `blank` appended to `output`. A field
// mismatch does not stop the loading and is the outcome at the end; any
// other failure stops it, keeping what was appended.
template <typename T>
Status Query(EntityStore& store, std::string_view kind, const std::vector<Filter>& filters,
             std::vector<T>& output, const T& blank = T()) {
  auto entities = store.Query(kind, filters);
  if (!entities.ok()) return entities.error();
  Status outcome;
  for (const Entity& entity : *entities) {
    T record = blank;
    Status loaded = record.Load(entity.properties);
    if (!loaded.ok() && !loaded.error().Is(ErrorCode::kFieldMismatch)) return loaded;
    output.push_back(std::move(record));
    if (!loaded.ok()) outcome = loaded;
  }
  return outcome;
}

}  // namespace quelto::storage
