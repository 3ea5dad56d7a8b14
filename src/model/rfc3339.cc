/*
 * Converts between RFC 3339 text and Timestamp: DaysFromCivil and CivilFromDays map civil dates to
 * and from days since 1970, FormatRfc3339 writes the time shifted into its zone, and ParseRfc3339
 * reads one through the small Scanner cursor. NowUtc reads the real-time clock unless
 * SetClockForTesting has installed a function in the shared atomic pointer.
 */
#include "model/rfc3339.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace quelto {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's
// algorithm; exact for every year).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Worked check: 1970-01-01 moves to y=1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of DaysFromCivil; z=0 yields {1970, 1, 1}.
CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Rounds toward negative infinity, unlike plain /: FloorDiv(-1, 86400) is -1, so one second before
// the epoch formats as 1969-12-31T23:59:59.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }
  bool IsDigitAt(std::size_t k) const {
    return pos_ + k < text_.size() && text_[pos_ + k] >= '0' && text_[pos_ + k] <= '9';
  }
  // Exactly `n` digits.
  bool Digits(int n, int& out) {
    out = 0;
    for (int i = 0; i < n; ++i) {
      // Consumes the digits it reads even when it then fails; callers give up on any failure, so
      // the position is never restored.
      if (!IsDigitAt(0)) return false;
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }
  bool Literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void Skip() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

namespace {
// Loaded on every NowUtc call; the atomic lets one thread install a clock while other threads read
// it.
std::atomic<Timestamp (*)()> test_clock{nullptr};
}  // namespace

void SetClockForTesting(Timestamp (*now)()) { test_clock.store(now); }

Timestamp NowUtc() {
  if (auto now = test_clock.load()) return now();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int32_t>(ts.tv_nsec), 0};
}

std::string FormatRfc3339(const Timestamp& t) {
  // Shifts the instant by the zone so that the fields show local time, e.g. an offset of +330
  // minutes adds 19800 seconds.
  const std::int64_t local = t.unix_seconds + std::int64_t{t.offset_minutes} * 60;
  const std::int64_t days = FloorDiv(local, 86400);
  const std::int64_t secs = local - days * 86400;
  const CivilDate date = CivilFromDays(days);
  // Digits by hand, not snprintf: every signed request formats its time.
  std::string out;
  out.reserve(25);
  // Writes value zero-padded to at least width digits; wider values keep all their digits, and 0
  // with width 2 gives "00".
  auto digits = [&out](long long value, int width) {
    char buf[20];
    int n = 0;
    for (unsigned long long v = static_cast<unsigned long long>(value); v > 0 || n < width;
         v /= 10) {
      buf[n++] = static_cast<char>('0' + v % 10);
    }
    while (n > 0) out += buf[--n];
  };
  // As "%04lld" would: a sign counts toward the four places.
  if (date.year < 0) out += '-';
  digits(date.year < 0 ? -static_cast<long long>(date.year) : date.year, date.year < 0 ? 3 : 4);
  out += '-';
  digits(date.month, 2);
  out += '-';
  digits(date.day, 2);
  out += 'T';
  digits(secs / 3600, 2);
  out += ':';
  digits(secs / 60 % 60, 2);
  out += ':';
  digits(secs % 60, 2);
  if (t.offset_minutes == 0) {
    out += 'Z';
  } else {
    const int off = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
    out += t.offset_minutes < 0 ? '-' : '+';
    digits(off / 60, 2);
    out += ':';
    digits(off % 60, 2);
  }
  return out;
}

Result<Timestamp> ParseRfc3339(std::string_view text) {
  // Built only when the text fails: every signed request parses a time.
  struct Bad {
    std::string_view text;
    operator Result<Timestamp>() const {
      return Error("cannot parse \"" + std::string(text) + "\" as RFC 3339");
    }
  } bad{text};
  Scanner s(text);
  int year, month, day, hour, minute, second;
  if (!s.Digits(4, year) || !s.Literal('-') || !s.Digits(2, month) || !s.Literal('-') ||
      !s.Digits(2, day) || !s.Literal('T')) {
    return bad;
  }
  // The hour alone may have one digit.
  if (!s.Digits(s.IsDigitAt(1) ? 2 : 1, hour)) return bad;
  if (!s.Literal(':') || !s.Digits(2, minute) || !s.Literal(':') || !s.Digits(2, second)) {
    return bad;
  }
  // Fields are range-checked only after all of them are read; DaysIn brings in leap years, so
  // 2023-02-29 fails and 2024-02-29 passes.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > DaysIn(static_cast<unsigned>(month), year) || hour > 23 ||
      minute > 59 || second > 59) {
    return bad;
  }
  std::int32_t nanos = 0;
  // A dot with no digit after it is left unread, so the offset check then rejects the text.
  if (s.Peek() == '.' && s.IsDigitAt(1)) {
    s.Skip();
    // Each digit is weighted by the next lower power of ten: ".5" gives 500000000 and ".000001"
    // gives 1000.
    std::int32_t scale = 100000000;
    while (s.IsDigitAt(0)) {
      nanos += (s.Peek() - '0') * scale;  // digits past the ninth count for nothing
      scale /= 10;
      s.Skip();
    }
  }
  int offset = 0;
  if (!s.Literal('Z')) {
    const char sign = s.Peek();
    if (sign != '+' && sign != '-') return bad;
    s.Skip();
    // Any two digits each: "+00:60" is an hour, and formats as "+01:00".
    int oh, om;
    if (!s.Digits(2, oh) || !s.Literal(':') || !s.Digits(2, om)) return bad;
    // Example: "-05:30" gives -330 minutes.
    offset = (oh * 60 + om) * (sign == '-' ? -1 : 1);
  }
  if (!s.AtEnd()) return bad;
  const std::int64_t local =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  // Subtracting the offset turns local time into UTC: 12:00:00+05:30 is stored as 06:30:00 UTC,
  // with 330 kept so the text can be formatted the same way again.
  return Timestamp{local - std::int64_t{offset} * 60, nanos, offset};
}

}  // namespace quelto
