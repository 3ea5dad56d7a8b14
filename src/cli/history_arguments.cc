/*
 * Parses the arguments shared by the history commands. Version numbers and --limit go through one
 * digits-only reader, and --output is checked against two names. Bad input becomes a usage error
 * that quotes the text for the terminal.
 */
#include "cli/history_arguments.h"

#include "cli/service_call.h"
#include "cli/terminal_text.h"

namespace quelto::cli {
namespace {

// 0 when `text` is not a whole number from 1 to `max`.
std::int64_t WholeNumber(std::string_view text, std::int64_t max) {
  // Nineteen nines would overflow std::int64_t, while any 18-digit value fits, so the loop cannot
  // overflow. Signs, blanks and "0" all give 0, so they are rejected. "007" reads as 7.
  if (text.empty() || text.size() > 18) return 0;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= max ? n : 0;
}

}  // namespace

Result<std::int64_t> VersionArgument(std::string_view text) {
  std::int64_t n = WholeNumber(text, INT64_MAX);
  if (n == 0) {
    return UsageError("Invalid version " + QuotedForTerminal(text) +
                      ": use a whole number of 1 or more");
  }
  return n;
}

Result<std::string> LimitQuery(const Context& c) {
  if (!c.Has("limit")) return std::string();
  std::int64_t n = WholeNumber(c.String("limit"), kMaxListLimit);
  if (n == 0) {
    return UsageError("Invalid --limit " + QuotedForTerminal(c.String("limit")) +
                      ": use a whole number from 1 to " + std::to_string(kMaxListLimit));
  }
  return "?limit=" + std::to_string(n);
}

Result<std::string> TableOrJson(const Context& c) {
  const std::string format = c.Has("output") ? c.String("output") : "table";
  if (format != "table" && format != "json") {
    return UsageError("Unknown output format " + QuotedForTerminal(format) +
                      " (use table or json)");
  }
  return format;
}

std::string AsLine(std::string_view body) {
  std::string line(body);
  while (line.ends_with("\n")) line.pop_back();
  return line + "\n";
}

}  // namespace quelto::cli
