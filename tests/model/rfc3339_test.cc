/*
 * Pins the RFC 3339 reader and writer. ParseRfc3339 turns text into a Timestamp of Unix seconds,
 * nanoseconds and the text's own offset in minutes. FormatRfc3339 writes it back at that offset in
 * whole seconds, and NowUtc gives the current time at offset zero. Every text in one table must
 * parse to exact fields and text, and every text in another must fail.
 */
#include "model/rfc3339.h"

#include <gtest/gtest.h>

namespace quelto {
namespace {

TEST(Rfc3339Test, ParsesAndFormatsInTheTextsOwnOffset) {
  struct Case {
    std::string_view text;
    std::int64_t unix_seconds;
    std::int32_t nanos;
    std::int32_t offset_minutes;
    std::string_view formatted;
  };
  // Example: 12:20:30+02:00 less 120 minutes is 10:20:30Z, the same 1528798830 as the first case.
  // Fractions keep at most nine digits in nanos but are never written. Both -00:00 and +00:00 are
  // written as Z, and a one-digit hour is read and then written padded.
  const Case cases[] = {
      {"2018-06-12T10:20:30Z", 1528798830, 0, 0, "2018-06-12T10:20:30Z"},
      {"2018-06-12T12:20:30+02:00", 1528798830, 0, 120, "2018-06-12T12:20:30+02:00"},
      {"2018-06-12T05:50:30-04:30", 1528798830, 0, -270, "2018-06-12T05:50:30-04:30"},
      {"2018-06-12T10:20:30+00:00", 1528798830, 0, 0, "2018-06-12T10:20:30Z"},
      {"2018-06-12T10:20:30-00:00", 1528798830, 0, 0, "2018-06-12T10:20:30Z"},
      {"2018-06-12T10:20:30.5Z", 1528798830, 500000000, 0, "2018-06-12T10:20:30Z"},
      {"2018-06-12T10:20:30.123456789987Z", 1528798830, 123456789, 0, "2018-06-12T10:20:30Z"},
      {"2018-06-12T9:20:30Z", 1528795230, 0, 0, "2018-06-12T09:20:30Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0, "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {"2018-01-01T00:30:00+01:00", 1514763000, 0, 60, "2018-01-01T00:30:00+01:00"},
  };
  for (const Case& c : cases) {
    Result<Timestamp> t = ParseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(t->unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offset_minutes, c.offset_minutes) << c.text;
    EXPECT_EQ(FormatRfc3339(*t), c.formatted) << c.text;
  }
}

TEST(Rfc3339Test, RejectsEveryOtherForm) {
  // Each text breaks one rule: T and Z must be upper case, and a zone is required. Hours must be
  // below 24 with one or two digits, and other fields exactly two digits. Days must exist on the
  // calendar, with 1900 not a leap year. An offset needs its colon, two-digit hours below 24 and
  // minutes below 60, and nothing may come before or after.
  const std::string_view cases[] = {
      "",
      "2018-06-12",
      "2018-06-12T10:20:30",    // no zone
      "2018-06-12 10:20:30Z",   // blank for T
      "2018-06-12t10:20:30Z",   // lower-case t
      "2018-06-12T10:20:30z",   // lower-case z
      "2018-06-12T10:20:30Z ",  // trailing blank
      "2018-06-12T10:20:30ZZ",
      "2018-06-12T24:00:00Z",
      "2018-06-12T123:20:30Z",
      "2018-06-12T10:60:00Z",
      "2018-06-12T10:20:60Z",  // no leap seconds
      "2018-06-12T10:2:30Z",
      "2018-06-12T10:20:3Z",
      "2018-13-01T00:00:00Z",
      "2018-00-01T00:00:00Z",
      "2018-06-00T00:00:00Z",
      "2018-04-31T00:00:00Z",
      "2019-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "18-06-12T10:20:30Z",
      "2018-6-12T10:20:30Z",
      "2018-06-12T10:20:30.Z",
      "2018-06-12T10:20:30,5Z",
      "2018-06-12T10:20:30+0200",
      "2018-06-12T10:20:30+02",
      "2018-06-12T10:20:30+2:00",
      "2018-06-12T10:20:30+24:00",
      "2018-06-12T10:20:30+02:60",
      "+2018-06-12T10:20:30Z",
  };
  for (std::string_view text : cases) EXPECT_FALSE(ParseRfc3339(text).ok()) << text;
}

TEST(Rfc3339Test, NowIsUtc) {
  const Timestamp now = NowUtc();
  EXPECT_EQ(now.offset_minutes, 0);
  // Only a lower bound, so the check holds whenever it runs.
  EXPECT_GT(now.unix_seconds, 1500000000);
  // Offset zero must be written as Z.
  EXPECT_EQ(FormatRfc3339(now).back(), 'Z');
}

}  // namespace
}  // namespace quelto
