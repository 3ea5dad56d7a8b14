// The fetch that the history and audit listings share: --limit and --output
// read, the page fetched, and the answer printed as it is for json.
#pragma once

#include <optional>
#include <string>

#include "cli/app.h"
#include "cli/service_call.h"
#include "model/result.h"

namespace quelto::cli {

// GETs `path` with the command's --limit as its query. With --output json the
// answer is printed as one line and nothing is returned; with a table, the
// answer is returned for the caller to decode and lay out.
Result<std::optional<std::string>> FetchListing(const ServiceSettings& settings,
                                                const Context& c, const std::string& path);

}  // namespace quelto::cli
