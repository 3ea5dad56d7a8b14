/*
 * Picks the backend by the URL's scheme: "sqlite:" is stripped and the rest is passed as the
 * database path, while PostgreSQL URLs are passed whole.
 */
#include "server/storage/entity_store.h"

#include <string>

#include "server/storage/postgres/postgres_entity_store.h"
#include "server/storage/sqlite/sqlite_entity_store.h"
#include "server/storage/store_errors.h"

namespace quelto::storage {

Result<std::unique_ptr<EntityStore>> OpenEntityStore(std::string_view url, int pool_size) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (url.starts_with(kSqlite)) {
    return sqlite::OpenStore(std::string(url.substr(kSqlite.size())), pool_size);
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    return postgres::OpenStore(std::string(url), pool_size);
  }
  // Only the scheme is named: the rest may hold a password.
  std::string_view scheme = url.substr(0, url.find(':'));
  return StoreError("unsupported store \"" + std::string(scheme) +
                    "\" (use sqlite:PATH or postgresql://...)");
}

}  // namespace quelto::storage
