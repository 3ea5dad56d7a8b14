/*
 * Fetches one page of a listing for the history and audit commands. Limit and format are both
 * validated before the request; a json answer is written out here as one line, and a table answer
 * is handed back for the caller to decode.
 */
#include "cli/listing_fetch.h"

#include "cli/console.h"
#include "cli/history_arguments.h"

namespace quelto::cli {

Result<std::optional<std::string>> FetchListing(const ServiceSettings& settings,
                                                const Context& c, const std::string& path) {
  // Every argument is checked before anything is sent.
  Result<std::string> limit = LimitQuery(c);
  if (!limit.ok()) return limit.error();
  Result<std::string> format = TableOrJson(c);
  if (!format.ok()) return format.error();
  Result<ServiceTarget> target = TargetOf(settings, c);
  if (!target.ok()) return target.error();
  Result<std::string> body = CallService(*target, "GET", path + *limit);
  if (!body.ok()) return body.error();
  if (*format == "json") {
    if (Status written = WriteOut(c.console(), AsLine(*body)); !written.ok()) {
      return written.error();
    }
    // An empty optional tells the caller the output is already written; a failed write is returned
    // as its error instead.
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(*body));
}

}  // namespace quelto::cli
