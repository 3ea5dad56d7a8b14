// Reading the query of a request target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/result.h"

namespace quelto::server {

// The value of the first `name` parameter of `target`'s query, with %XX and
// "+" decoded; nullopt when absent.
std::optional<std::string> QueryParam(std::string_view target, std::string_view name);

// A whole number parameter between `min` and `max`; nullopt when absent.
// Anything else fails with "Invalid NAME".
Result<std::optional<std::int64_t>> QueryNumber(std::string_view target, std::string_view name,
                                                std::int64_t min, std::int64_t max);

}  // namespace quelto::server
