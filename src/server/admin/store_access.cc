/*
 * Resolves the sealing key file and opens the key and the entity store for serve and the admin
 * commands.
 */
#include "server/admin/store_access.h"

namespace quelto::server {

namespace {

// True only for a store URL starting with "sqlite:"; only then may FromKeyFile create a key file
// that is absent.
bool IsSqlite(std::string_view url) { return url.rfind("sqlite:", 0) == 0; }

}  // namespace

Result<std::string> SecretKeyPath(const StoreOptions& options) {
  if (!options.secret_key_file.empty()) return options.secret_key_file;
  // Without the option the default path comes from the store URL; when it has none, the error
  // names both ways to give a key.
  std::optional<std::string> path = storage::DefaultSecretKeyPath(options.store);
  if (!path) {
    return Error(
        "a secret key file is required for this store: pass --secret-key-file PATH or set "
        "QUELTO_SECRET_KEY_FILE (a 32-byte key in base64, e.g. from `openssl rand -base64 32`)");
  }
  return *path;
}

Result<storage::SecretBox> OpenSecretBox(const StoreOptions& options) {
  Result<std::string> path = SecretKeyPath(options);
  if (!path.ok()) return path.error();
  return storage::SecretBox::FromKeyFile(*path, IsSqlite(options.store));
}

Result<std::unique_ptr<storage::EntityStore>> OpenStore(const StoreOptions& options,
                                                        int pool_size) {
  return storage::OpenEntityStore(options.store, pool_size);
}

}  // namespace quelto::server
