// What a YAML 1.1 reader makes of an untagged plain scalar, and the
// sexagesimal form that some readers still take as a number.
#include <locale.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/yaml_scalar_internal.h"
#include "model/yaml_text.h"

namespace quelto::yaml {
namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }
// Expects a hex digit; OR-ing 0x20 lowercases letters, so 'A' and 'a' both give 10.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

template <std::size_t N>
bool OneOf(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (text == w) return true;
  }
  return false;
}

// Finite in double precision. The text is already known to be a decimal
// float in C syntax; the "C" locale keeps "." the decimal point whatever the
// process locale is.
bool IsFiniteDouble(const std::string& text) {
  // Created on the first call and kept for the life of the process.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // Overflowing input such as "1e400" parses to infinity and is rejected.
  const double value = strtod_l(text.c_str(), nullptr, c_locale);
  return std::isfinite(value);
}

// Digits [0-9]+ from `pos`; returns the position after them.
std::size_t SkipDigits(std::string_view s, std::size_t pos) {
  while (pos < s.size() && IsDigit(s[pos])) ++pos;
  return pos;
}

// ^[-+]?(0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)$ with the value in range:
// -2^63..2^63-1 when signed, 0..2^64-1 when not.
bool IsInteger(std::string_view s) {
  std::size_t pos = 0;
  // A leading '+' also makes the form signed, so "+18446744073709551615" is out of range while the
  // same digits unsigned fit.
  const bool negative = !s.empty() && s[0] == '-';
  const bool signed_form = !s.empty() && (s[0] == '-' || s[0] == '+');
  if (signed_form) ++pos;
  if (pos >= s.size()) return false;
  unsigned base;
  // "0x" with no digits fails, while a lone "0" is octal with no digits and is accepted.
  if (s[pos] == '0' && pos + 1 < s.size() && (s[pos + 1] == 'x' || s[pos + 1] == 'X')) {
    base = 16;
    pos += 2;
    if (pos >= s.size()) return false;
  } else if (s[pos] == '0') {
    base = 8;
    ++pos;
  } else if (IsDigit(s[pos])) {
    base = 10;
  } else {
    return false;
  }
  const std::uint64_t limit = !signed_form ? UINT64_MAX
                              : negative   ? std::uint64_t{1} << 63
                                           : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    const bool ok = base == 16 ? IsHex(c) : base == 8 ? IsOctal(c) : IsDigit(c);
    if (!ok) return false;
    const unsigned digit = base == 16 ? HexValue(c) : static_cast<unsigned>(c - '0');
    // value*base+digit stays within limit exactly when value <= (limit-digit)/base; e.g. base 10,
    // limit 9223372036854775807, value 922337203685477580 and digit 8 give 922337203685477579 <
    // value, so it is rejected.
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  return true;
}

// ^[-+]?[0-9]*\.?[0-9]+([eE][-+][0-9]+)?$ and finite.
bool IsFloat(std::string_view s) {
  std::size_t pos = 0;
  if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) ++pos;
  const std::size_t int_start = pos;
  pos = SkipDigits(s, pos);
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t frac_end = SkipDigits(s, pos + 1);
    // A dot needs digits after it: "1." fails and ".5" passes.
    if (frac_end == pos + 1) return false;
    pos = frac_end;
  } else if (pos == int_start) {
    return false;
  }
  if (pos < s.size()) {
    if (s[pos] != 'e' && s[pos] != 'E') return false;
    ++pos;
    // The exponent sign is mandatory here: "1e5" fails and "1e+5" passes.
    if (pos >= s.size() || (s[pos] != '-' && s[pos] != '+')) return false;
    const std::size_t exp_end = SkipDigits(s, pos + 1);
    if (exp_end == pos + 1 || exp_end != s.size()) return false;
  }
  return IsFiniteDouble(std::string(s));
}

// "." [0-9]+ ([eE] [-+]? [0-9]+)? and finite.
bool IsDotFloat(std::string_view s) {
  // Called only with s[0] == '.', so digits are read from position 1; unlike IsFloat, the exponent
  // sign is optional.
  std::size_t pos = SkipDigits(s, 1);
  if (pos == 1) return false;
  if (pos < s.size()) {
    if (s[pos] != 'e' && s[pos] != 'E') return false;
    ++pos;
    if (pos < s.size() && (s[pos] == '-' || s[pos] == '+')) ++pos;
    const std::size_t exp_end = SkipDigits(s, pos);
    if (exp_end == pos || exp_end != s.size()) return false;
  }
  return IsFiniteDouble(std::string(s));
}

// "0b" [01]+ up to 2^64-1, or "-0b" [01]+ up to 2^63-1.
bool IsBinaryInteger(std::string_view s) {
  std::uint64_t limit;
  // There is no "+0b" form, and the negative limit is 2^63-1.
  if (s.starts_with("0b")) {
    s.remove_prefix(2);
    limit = UINT64_MAX;
  } else if (s.starts_with("-0b")) {
    s.remove_prefix(3);
    limit = (std::uint64_t{1} << 63) - 1;
  } else {
    return false;
  }
  if (s.empty()) return false;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c != '0' && c != '1') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (limit - digit) / 2) return false;
    value = value * 2 + digit;
  }
  return true;
}

}  // namespace

PlainKind PlainReading(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kNulls = {"", "~", "null", "Null", "NULL"};
  static constexpr std::array<std::string_view, 22> kBools = {
      "y", "Y", "yes", "Yes", "YES", "true",  "True",  "TRUE",  "on",  "On",  "ON",
      "n", "N", "no",  "No",  "NO",  "false", "False", "FALSE", "off", "Off", "OFF"};
  static constexpr std::array<std::string_view, 12> kFloats = {".nan",  ".NaN",  ".NAN",  ".inf",
                                                               ".Inf",  ".INF",  "+.inf", "+.Inf",
                                                               "+.INF", "-.inf", "-.Inf", "-.INF"};
  // Every null, boolean and number starts with one of these.
  static constexpr auto kFirstOfNonText = [] {
    std::array<bool, 256> first{};
    for (unsigned char c : std::string_view("~nNyYtToOfF.+-0123456789")) first[c] = true;
    return first;
  }();
  // Rejects most text by its first byte alone, e.g. "abc"; the empty text goes on and matches ""
  // in kNulls.
  if (!text.empty() && !kFirstOfNonText[static_cast<unsigned char>(text[0])]) {
    return PlainKind::kText;
  }
  if (OneOf(text, kNulls)) return PlainKind::kNull;
  if (OneOf(text, kBools)) return PlainKind::kBool;
  if (OneOf(text, kFloats)) return PlainKind::kFloat;
  // The text is not empty here, since "" was already taken as null.
  const char first = text[0];
  // Dot-led texts are judged without removing underscores.
  if (first == '.') return IsDotFloat(text) ? PlainKind::kFloat : PlainKind::kText;
  if (!IsDigit(first) && first != '+' && first != '-') return PlainKind::kText;
  // Underscores are dropped before the numeric checks, so "1_000" reads as an integer.
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '_') plain.push_back(c);
  }
  // Integers are tried before floats and binary last, each on the text without underscores.
  if (IsInteger(plain)) return PlainKind::kInt;
  if (IsFloat(plain)) return PlainKind::kFloat;
  if (IsBinaryInteger(plain)) return PlainKind::kInt;
  return PlainKind::kText;
}

bool IsSexagesimal(std::string_view s) {
  std::size_t pos = 0;
  // Past the end `at` gives '\0', which matches no test, so the scan needs no separate bounds
  // checks.
  const auto at = [&](std::size_t i) { return i < s.size() ? s[i] : '\0'; };
  if (at(pos) == '-' || at(pos) == '+') ++pos;
  // The first segment is a digit followed by any digits or underscores, e.g. "1_90".
  if (!IsDigit(at(pos))) return false;
  ++pos;
  while (IsDigit(at(pos)) || at(pos) == '_') ++pos;
  bool segments = false;
  // Each ':' must be followed by one or two digits: "1:30" and "1:7" pass, while "1:60" fails
  // because '6' is above '5'.
  while (at(pos) == ':') {
    // [0-5]?[0-9]: a second digit is only ever possible after 0-5.
    const char d1 = at(pos + 1);
    if (!IsDigit(d1)) return false;
    pos += 2;
    if (IsDigit(at(pos))) {
      if (d1 > '5') return false;
      ++pos;
    }
    segments = true;
  }
  // At least one ':' segment is required, so "190" alone is not sexagesimal.
  if (!segments) return false;
  // An optional fraction may follow the segments, as in "1:30.5".
  if (at(pos) == '.') {
    ++pos;
    while (IsDigit(at(pos)) || at(pos) == '_') ++pos;
  }
  // Anything left over fails, e.g. "1:30x" stops at 'x'.
  return pos == s.size();
}

}  // namespace quelto::yaml
