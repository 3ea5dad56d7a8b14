// The backends that the shared storage tests run on: SQLite in a temporary
// directory always, PostgreSQL when QUELTO_TEST_POSTGRES_URL names a
// database (as scripts/with-postgres arranges).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>

#include "server/storage/entity_store.h"
#include "support/temp_dir.h"

namespace quelto::storage {

// Readable failure messages for property lists.
inline void PrintTo(const Property& p, std::ostream* os) {
  *os << (p.type == Property::Type::kBytes ? "bytes " : "text ") << ::testing::PrintToString(p.name)
      << "=" << ::testing::PrintToString(p.value) << (p.indexed ? "" : " (unindexed)");
}

}  // namespace quelto::storage

namespace quelto::storage::testing {

enum class Backend { kSqlite, kPostgres };

inline std::string BackendName(Backend backend) {
  return backend == Backend::kSqlite ? "SQLite" : "PostgreSQL";
}

inline void PrintTo(Backend backend, std::ostream* os) { *os << BackendName(backend); }

inline const char* PostgresUrl() {
  const char* url = std::getenv("QUELTO_TEST_POSTGRES_URL");
  return url != nullptr && *url != '\0' ? url : nullptr;
}

// A kind prefix of its own per test, so tests running at the same time on
// one PostgreSQL database never see each other's entities.
inline std::string UniqueKindPrefix() {
  std::random_device random;
  return "t" + std::to_string(random()) + std::to_string(random()) + "_";
}

// Where a backend keeps its data for one test; the SQLite file lives in a
// temporary directory that goes away with the test.
class StoreLocation {
 public:
  explicit StoreLocation(Backend backend)
      : url_(backend == Backend::kSqlite ? "sqlite:" + dir_.Join("store.db")
                                         : std::string(PostgresUrl() ? PostgresUrl() : "")) {}
  const std::string& url() const { return url_; }
  const quelto::testing::TempDir& dir() const { return dir_; }

 private:
  quelto::testing::TempDir dir_;
  std::string url_;
};

}  // namespace quelto::storage::testing
