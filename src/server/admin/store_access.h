// Opens the store and the sealing key that serve and the admin commands
// share.
#pragma once

#include <memory>
#include <optional>

#include "model/result.h"
#include "server/admin/command_line.h"
#include "server/storage/entity_store.h"
#include "server/storage/secret_box.h"

namespace quelto::server {

// The key file to use: the option, else quelto.key beside a SQLite
// database; PostgreSQL stores must be given one.
Result<std::string> SecretKeyPath(const StoreOptions& options);

// Reads the key file, creating it (mode 0600) for a SQLite store when it is
// absent.
Result<storage::SecretBox> OpenSecretBox(const StoreOptions& options);

Result<std::unique_ptr<storage::EntityStore>> OpenStore(const StoreOptions& options, int pool_size);

}  // namespace quelto::server
