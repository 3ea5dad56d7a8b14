#pragma once

#include <string_view>

#include "server/resources/stored_config_map.h"

namespace quelto::server {

// A stored record belongs to the request when its account id and name are
// the caller's and the request's; any other record under the same key is
// another account's.
inline bool OwnedBy(const StoredConfigMap& stored, std::string_view account,
                    std::string_view name) {
  return stored.map.account_id == account && stored.map.name == name;
}

inline Error NotFound() { return Error(ErrorCode::kNoSuchEntity, "Not found"); }

}  // namespace quelto::server
