/*
 * ParseDuration reads the text one group at a time: a run of digits, then one unit letter whose
 * place in "dhms" must come after the previous group's. It adds each group's seconds to a running
 * total and fails as soon as a number or the total passes the ten-year cap. FormatAge goes the
 * other way: it picks the largest unit the age reaches, then adds the next smaller unit's
 * remainder when that is not zero.
 */
#include "cli/duration_text.h"

#include <iterator>
#include <utility>

#include "cli/terminal_text.h"

namespace quelto::cli {

Result<std::chrono::seconds> ParseDuration(std::string_view text, std::string_view option) {
  const Error bad(ErrorCode::kUsage, "Invalid duration " + QuotedForTerminal(text) + " for " +
                                         std::string(option) +
                                         ": use a whole number and d, h, m or s, e.g. 90s, 15m, "
                                         "24h, 7d or 1d12h");
  // Ten years in seconds: far beyond any useful age, far below overflow.
  constexpr std::int64_t kLongest = std::int64_t{10} * 366 * 86400;
  constexpr std::string_view kUnits = "dhms";
  constexpr std::int64_t kUnitSeconds[] = {86400, 3600, 60, 1};
  std::int64_t total = 0;
  // Checking `unit < next_unit` rejects both a repeated unit and a unit out of order. In "1h1h",
  // the first group sets next_unit to 2, so the second 'h' (index 1) fails; "1m1h" fails the same
  // way.
  size_t next_unit = 0;  // units must come in the order of kUnits
  size_t i = 0;
  if (text.empty()) return bad;
  while (i < text.size()) {
    std::int64_t number = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      number = number * 10 + (text[i] - '0');
      // This check runs inside the digit loop, so number stays at or below kLongest before each
      // multiply by 10 and cannot overflow, however many digits are typed.
      if (number > kLongest) return bad;
    }
    // Reaching the end right after digits means a group has no unit, as in "90" or "1d12". No
    // digits at all means a unit or another byte stands first, as in "h" or "-5m".
    if (digits == 0 || i == text.size()) return bad;
    size_t unit = kUnits.find(text[i++]);
    if (unit == std::string_view::npos || unit < next_unit) return bad;
    next_unit = unit + 1;
    // For example, "1d12h" gives 1 * 86400 + 12 * 3600 = 129600. The number is at most kLongest
    // and a unit is at most 86400 seconds, so the product fits in 64 bits.
    total += number * kUnitSeconds[unit];
    if (total > kLongest) return bad;
  }
  // Zero-valued input such as "0s" or "0d0h" passes the loop and is refused here.
  if (total == 0) return bad;
  return std::chrono::seconds(total);
}

std::string FormatAge(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  constexpr std::pair<std::int64_t, char> kUnits[] = {
      {86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  for (size_t u = 0; u < std::size(kUnits); ++u) {
    const auto [size, name] = kUnits[u];
    // Units bigger than the age are skipped, except seconds, so an age of 0 gives "0s". For 3725:
    // 'd' is skipped, then 3725 / 3600 gives "1h", and 3725 % 3600 / 60 = 2 adds "2m", for "1h2m".
    if (seconds < size && size != 1) continue;
    std::string out = std::to_string(seconds / size) + name;
    if (u + 1 < std::size(kUnits)) {
      const auto [next_size, next_name] = kUnits[u + 1];
      if (std::int64_t rest = seconds % size / next_size; rest != 0) {
        out += std::to_string(rest) + next_name;
      }
    }
    return out;
  }
  return "0s";
}

}  // namespace quelto::cli
