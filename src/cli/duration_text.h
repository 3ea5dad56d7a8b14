// Durations as users type them for --fallback-max-age, and ages as the
// fallback warning shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/result.h"

namespace quelto::cli {

// One or more groups of a whole number and a unit, the units d, h, m and s
// each at most once and in that order: "90s", "15m", "24h", "7d", "1d12h".
// A bare number, another unit, a sign, a blank or a total of zero fails
// with a usage error naming `option`.
Result<std::chrono::seconds> ParseDuration(std::string_view text, std::string_view option);

// The two largest units of an age: "45s", "3m12s", "2h5m", "3d4h"; zero
// parts of the second unit are left out ("2h", "1d").
std::string FormatAge(std::int64_t seconds);

}  // namespace quelto::cli
