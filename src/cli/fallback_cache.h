// The offline copies of config sets kept for --fallback: one file per
// endpoint, API key and set name under ~/.quelto/cache, sealed with
// AES-256-GCM under a key derived (HKDF-SHA-256) from the API secret, so a
// copy opens only for the credential and address that fetched it.
#pragma once

#include <chrono>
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
  std::string name;  // the config set
};

struct CachedSet {
  ConfigMap set;
  std::int64_t fetched_at = 0;  // seconds since the epoch
};

// `dir`/<hex SHA-256 of the binding>: the name tells nothing of the set.
std::string CacheFilePath(const std::string& dir, const CacheBinding& binding);

// Writes the sealed copy atomically (temporary file, then rename); `dir` is
// created 0700 (an existing one narrowed), the file is 0600.
Status StoreCachedSet(const std::string& dir, const CacheBinding& binding,
                      std::string_view secret, const ConfigMap& set, std::int64_t now);

// The copy for `binding`: nullopt when there is none; an error when a file
// is there but does not open (another secret, changed bytes).
Result<std::optional<CachedSet>> LoadCachedSet(const std::string& dir,
                                               const CacheBinding& binding,
                                               std::string_view secret);

// Removes the copy for `binding`, if any.
void DropCachedSet(const std::string& dir, const CacheBinding& binding);

// "24h", "90m", "1h30m", "45s": a sum of whole numbers with units h, m, s.
Result<std::chrono::seconds> ParseDuration(std::string_view text);

// "2h5m", "3m", "12s": how old a copy is, for the warning line.
std::string FormatAge(std::int64_t seconds);

}  // namespace quelto::cli
