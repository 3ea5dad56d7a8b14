// The duration syntax of --fallback-max-age and the ages the fallback
// warning shows.
#include "cli/duration_text.h"

#include <gtest/gtest.h>

namespace quelto::cli {
namespace {

TEST(ParseDuration, TakesWholeNumbersWithUnitsInOrder) {
  // Each entry pairs an accepted text with its expected seconds. Units are summed, so "1d1h1m1s"
  // is 86400 + 3600 + 60 + 1 = 90061. Leading zeros are allowed, so "0010m" is 600. 3650d
  // (315360000 s) is the largest text accepted here, and the next test refuses 3661d.
  const std::pair<const char*, std::int64_t> accepted[] = {
      {"90s", 90},       {"15m", 900},      {"24h", 86400},     {"7d", 604800},
      {"1d12h", 129600}, {"1h30m", 5400},   {"2m5s", 125},      {"1d1h1m1s", 90061},
      {"0h1s", 1},       {"0010m", 600},    {"3650d", 315360000},
  };
  for (const auto& [text, seconds] : accepted) {
    // The option name is passed in only so that the error message can name it.
    Result<std::chrono::seconds> parsed = ParseDuration(text, "--fallback-max-age");
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed->count(), seconds) << text;
  }
}

TEST(ParseDuration, RefusesEverythingElseAsAUsageError) {
  // The refused texts cover: a bare number or bare unit, a fraction, a sign, and whitespace
  // anywhere, including a trailing newline. They also cover an upper-case or unknown unit, units
  // out of order or repeated, and a total of zero such as "0s" or "0d0h". The last ones are 3661d
  // and a 20-digit count beyond what 64 bits hold.
  for (const char* text : {"", "24", "h", "1.5h", "-1h", "+1h", "1h ", " 1h", "1 h", "1H",
                           "1w", "1y", "1ms", "30m1h", "1h1h", "0s", "0d0h", "3661d",
                           "99999999999999999999s", "1d\n"}) {
    Result<std::chrono::seconds> parsed = ParseDuration(text, "--fallback-max-age");
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().code(), ErrorCode::kUsage);
  }
  // The message quotes the text and the option, then lists the units and examples that the help
  // screens also show.
  EXPECT_EQ(ParseDuration("1w", "--fallback-max-age").error().message(),
            "Invalid duration \"1w\" for --fallback-max-age: use a whole number and d, h, m or "
            "s, e.g. 90s, 15m, 24h, 7d or 1d12h");
}

TEST(FormatAge, ShowsTheTwoLargestUnits) {
  // Ages are cut to the two largest units, not rounded: 86399 s is 23h 59m 59s and shows "23h59m".
  // A unit that comes out zero after the largest one is not shown, so 3600 gives "1h" and 86400
  // gives "1d". Negative ages show "0s".
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "0s"},   {0, "0s"},        {45, "45s"},     {60, "1m"},       {192, "3m12s"},
      {3600, "1h"}, {3661, "1h1m"},   {7500, "2h5m"},  {86399, "23h59m"}, {86400, "1d"},
      {93600, "1d2h"}, {273600, "3d4h"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(FormatAge(seconds), text) << seconds;
}

}  // namespace
}  // namespace quelto::cli
