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

// A test run on each backend (skipped on PostgreSQL without a database), with
// a fresh location and `store_` opened on it; Open() opens another instance
// on the same data, as a second server would.
class StoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  explicit StoreTest(int pool_size = 4) : pool_size_(pool_size) {}

  void SetUp() override {
    if (GetParam() == Backend::kPostgres && PostgresUrl() == nullptr) {
      GTEST_SKIP() << "QUELTO_TEST_POSTGRES_URL is not set (run under scripts/with-postgres)";
    }
    store_ = Open();
    ASSERT_NE(store_, nullptr);
  }

  std::unique_ptr<EntityStore> Open() {
    auto store = OpenEntityStore(location_.url(), pool_size_);
    EXPECT_TRUE(store.ok()) << store.error().message();
    return store.ok() ? std::move(*store) : nullptr;
  }

  StoreLocation location_{GetParam()};
  // Names of this test alone: tests share one PostgreSQL database.
  std::string prefix_ = UniqueKindPrefix();
  std::unique_ptr<EntityStore> store_;

 private:
  int pool_size_;
};

}  // namespace quelto::storage::testing
