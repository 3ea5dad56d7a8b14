// The arguments that the history, diff, rollback and audit commands share:
// version numbers, a page size and an output format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/app.h"
#include "model/result.h"

namespace quelto::cli {

// The service's largest page.
inline constexpr std::int64_t kMaxListLimit = 1000;

// A version number: a whole number of 1 or more, else the usage error
// `Invalid version "x": use a whole number of 1 or more`.
Result<std::int64_t> VersionArgument(std::string_view text);

// "?limit=N" for the command's --limit (1 to kMaxListLimit), "" when it is
// not given; anything else is a usage error.
Result<std::string> LimitQuery(const Context& c);

// The command's --output: "table" (the default) or "json"; anything else is a
// usage error.
Result<std::string> TableOrJson(const Context& c);

// The reply body as one line: for --output json.
std::string AsLine(std::string_view body);

}  // namespace quelto::cli
