// The layout of the SQLite database: its tables and indexes, its version
// (PRAGMA user_version) and the move of an older layout to the current one.
#pragma once

#include "model/result.h"
#include "server/storage/sqlite/sqlite_connection.h"

namespace quelto::storage::sqlite {

// Version 2 keeps entities and versions in rowid tables: their rows (a
// config set's sealed values, often past a kilobyte) stay on the table's
// pages instead of spilling to overflow pages, and versions are appended
// where the newest are. Version 1 kept both keyed by their names.
inline constexpr int kSchemaVersion = 2;

// Inside the caller's write transaction: creates the schema of a new
// database, or moves every table of an older layout to the current one
// (rows, audit ids and the audit id sequence kept), then sets the version.
// A database of a newer version than kSchemaVersion is refused and left
// as it is.
Status EnsureSchema(Connection& c);

}  // namespace quelto::storage::sqlite
