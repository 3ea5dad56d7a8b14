// Per-account limits on what an account may hold, checked inside the
// transaction that adds to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "model/result.h"
#include "server/storage/entity_store.h"

namespace quelto::server {

// Fails when the account already holds `limit` entities of `kind` (those
// whose AccountId is `account`) with "Too many WHAT: an account holds at
// most LIMIT". Reads the account's turn key of `kind` first, so creators in
// one account take turns and the count stays true until the commit.
Status CheckAccountLimit(storage::Transaction& tx, std::string_view kind, std::string_view what,
                         const std::string& account, std::size_t limit);

}  // namespace quelto::server
