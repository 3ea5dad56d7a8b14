// The offline copies of config sets kept for --fallback: one file per
// endpoint, API key and set name under ~/.quelto/cache, sealed with
// AES-256-GCM under a key derived (HKDF-SHA-256) from the API secret, so a
// copy opens only for the credential and address that fetched it, and only
// under the name it was fetched as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/config_map.h"
#include "model/result.h"

namespace quelto::cli {

// What a cached copy is bound to: it opens only for the same three.
struct CacheBinding {
  std::string endpoint;  // the service base address
  std::string api_key;
  std::string name;  // the config set, as typed
};

struct CachedSet {
  ConfigMap set;
  std::int64_t fetched_at = 0;  // seconds since the epoch
};

// `dir`/<hex SHA-256 of the binding>: the file name tells nothing of the
// set, and no endpoint or name can steer it elsewhere.
std::string CacheFilePath(const std::string& dir, const CacheBinding& binding);

// Writes the sealed copy atomically (a temporary file in `dir`, synced, then
// renamed over the old copy). `dir` is created 0700 (its parent too, when
// missing), an existing one narrowed to 0700; it must be a directory of this
// user, not a symbolic link. The file is 0600. Fails, leaving any older copy
// as it was, when `secret` is empty or anything cannot be written.
Status StoreCachedSet(const std::string& dir, const CacheBinding& binding, std::string_view secret,
                      const ConfigMap& set, std::int64_t now);

// The copy for `binding`: nullopt when there is none; an error when something
// is there but does not open (another secret or binding, changed bytes, not a
// regular file).
Result<std::optional<CachedSet>> LoadCachedSet(const std::string& dir, const CacheBinding& binding,
                                               std::string_view secret);

// Removes the copy for `binding`; not an error when there is none.
Status DropCachedSet(const std::string& dir, const CacheBinding& binding);

}  // namespace quelto::cli
