// How env and exec fetch a config set, with the opt-in offline copy that
// carries them through a short outage of the service.
#pragma once

#include <string_view>
#include <vector>

#include "cli/app.h"
#include "cli/commands.h"
#include "model/config_map.h"
#include "model/result.h"

namespace quelto::cli {

// --fallback and --fallback-max-age, for the commands that fetch a set.
std::vector<Flag> FallbackFlags();

// Fetches config set `name` with the run's credentials and endpoint.
//
// With --fallback (or "fallback: true" in the profile), each successful fetch
// is kept as a sealed offline copy, and when the service cannot be reached
// (a transport failure, or 502, 503 or 504) a copy no older than
// --fallback-max-age (default 24h) is returned instead, after one warning
// line naming its age. A copy that is missing, too old or does not open
// gives a warning and the fetch's own error. A 401, 403 or 404 answer removes
// the copy, with or without --fallback: a revoked key or a deleted set must
// not live on in a cache. A bad --fallback-max-age is a usage error, given
// before anything is sent.
Result<ConfigMap> FetchConfigSet(const ServiceSettings& settings, const Context& c,
                                 std::string_view name);

}  // namespace quelto::cli
