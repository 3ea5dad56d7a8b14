#pragma once

#include <string_view>

namespace quelto::cli {

inline constexpr std::string_view Version = "0.0.1";
// The service base address, fixed when the client is built.
std::string_view ServiceBaseUrl();

}  // namespace quelto::cli
