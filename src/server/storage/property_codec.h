// The stored form of an entity's property list, shared by the backends: a
// compact versioned binary text that keeps each property's name, type
// (text or bytes), indexed flag and value, in order. Values may hold any
// bytes, NUL included.
#pragma once

#include <string>
#include <string_view>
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
// Whether two property lists give the same index rows (the same queryable
// names and values, in any order), so a write of one over the other can
// leave the index alone.
bool SameIndexEntries(const PropertyList& a, const PropertyList& b);

}  // namespace quelto::storage
