// The stored form of an entity's property list, shared by the backends: a
// compact versioned binary text that keeps each property's name, type
// (text or bytes), indexed flag and value, in order. Values may hold any
// bytes, NUL included.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/result.h"
#include "server/storage/entity_store.h"

namespace quelto::storage {

std::string EncodeProperties(const PropertyList& properties);
// Fails with "datastore: stored entity is corrupt" on anything that
// EncodeProperties did not write; never reads past `stored`.
Result<PropertyList> DecodeProperties(std::string_view stored);

// Whether a property takes part in equality queries: indexed and text.
bool IsQueryable(const Property& property);
// Whether `properties` satisfy every filter (some queryable property of the
// filter's name holds exactly the filter's value).
bool MatchesFilters(const PropertyList& properties, const std::vector<Filter>& filters);
// The index rows a property list gives: its queryable names and values,
// sorted, each once. A transaction keeps these of what it read or wrote at a
// key, not the whole list, to tell whether a write there must touch the
// index.
using IndexEntries = std::vector<std::pair<std::string, std::string>>;
IndexEntries IndexEntriesOf(const PropertyList& properties);
// Whether `properties` give exactly the index rows `stored`, so a write of
// them over it can leave the index alone.
bool SameIndexEntries(const IndexEntries& stored, const PropertyList& properties);

}  // namespace quelto::storage
