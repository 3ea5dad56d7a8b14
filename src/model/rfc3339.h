// RFC 3339 times as the request signature writes and reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/result.h"

namespace quelto {

struct Timestamp {
  std::int64_t unix_seconds = 0;    // the instant, whole seconds since 1970 UTC
  std::int32_t nanos = 0;           // fraction of the second
  std::int32_t offset_minutes = 0;  // zone offset the text was written in
};

// The system clock in UTC, or the clock set by SetClockForTesting.
Timestamp NowUtc();

// Makes NowUtc return what `now` returns, for harnesses that must repeat
// themselves (requests signed once at a fixed time); null restores the
// system clock. Safe from any thread.
void SetClockForTesting(Timestamp (*now)());

// Whole seconds; "Z" for a zero offset, else "+hh:mm"/"-hh:mm".
std::string FormatRfc3339(const Timestamp& t);

// Accepts exactly: YYYY-MM-DDTh[h]:mm:ss[.f+](Z|+hh:mm|-hh:mm), with a day
// that exists in its month; the offset's hours and minutes are any two digits
// (up to +99:99).
Result<Timestamp> ParseRfc3339(std::string_view text);

}  // namespace quelto
