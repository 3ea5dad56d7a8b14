// SQL shared by the backends, which keep the same two tables.
#pragma once

#include <cstddef>
#include <string>

namespace quelto::storage {

// The equality query over `filters` conditions. Parameters: 1 is the kind,
// then a property/value pair per filter. `placeholder` is the backend's
// numbered-parameter sign ("$" for PostgreSQL, "?" for SQLite). The first
// filter drives the index scan; each further one probes the same entity's
// index rows by primary key.
std::string EqualityQuerySql(std::size_t filters, const std::string& placeholder);

}  // namespace quelto::storage
