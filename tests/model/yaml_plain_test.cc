// What a YAML 1.1 reader makes of a plain scalar, and the base-60 form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/yaml_scalar_internal.h"
#include "model/yaml_text.h"

namespace quelto::yaml {
namespace {

// One text and the PlainKind a YAML 1.1 reader is expected to give it.
struct PlainCase {
  std::string text;
  PlainKind kind;
};

// Unsigned integers must fit 64 unsigned bits, and signed ones 64 signed bits. Past that, a
// decimal reads as a float but hex or binary as text, and binary takes no plus sign. Example:
// 18446744073709551616 is 2^64, one beyond the range, so it is a float.
TEST(YamlPlainReadingTest, ClassifiesTexts) {
  using K = PlainKind;
  // Named words count only in all-lower, capitalised or all-upper form, so nULL and tRUE stay
  // text. 1e5 is text although .5e3 is a float. A float too large for a double, such as 1e+400, is
  // text, while one too small, such as 1e-400, is still a float.
  const std::vector<PlainCase> cases = {
      // Nulls, truth values and the named floats, exactly as listed.
      {"", K::kNull},
      {"~", K::kNull},
      {"null", K::kNull},
      {"Null", K::kNull},
      {"NULL", K::kNull},
      {"nULL", K::kText},
      {"y", K::kBool},
      {"N", K::kBool},
      {"Yes", K::kBool},
      {"yEs", K::kText},
      {"off", K::kBool},
      {"OFF", K::kBool},
      {"oFF", K::kText},
      {"TRUE", K::kBool},
      {"tRUE", K::kText},
      {".nan", K::kFloat},
      {"-.Inf", K::kFloat},
      {"+.INF", K::kFloat},
      {"+.nan", K::kText},
      {".NAn", K::kText},
      // Starting with a dot.
      {".5", K::kFloat},
      {".5e3", K::kFloat},
      {".5E-3", K::kFloat},
      {".5e", K::kText},
      {".", K::kText},
      {".e5", K::kText},
      {".5_0", K::kText},
      {".1e400", K::kText},
      {".1e-400", K::kFloat},
      {"..5", K::kText},
      // Integers.
      {"0", K::kInt},
      {"-0", K::kInt},
      {"+1", K::kInt},
      {"1_000", K::kInt},
      {"0x1F", K::kInt},
      {"0XaB", K::kInt},
      {"-0x10", K::kInt},
      {"0x", K::kText},
      {"017", K::kInt},
      {"0_1_7", K::kInt},
      {"08", K::kFloat},
      {"0o17", K::kText},
      {"18446744073709551615", K::kInt},
      {"18446744073709551616", K::kFloat},
      {"+9223372036854775807", K::kInt},
      {"+9223372036854775808", K::kFloat},
      {"-9223372036854775808", K::kInt},
      {"-9223372036854775809", K::kFloat},
      {"0xFFFFFFFFFFFFFFFF", K::kInt},
      {"0x10000000000000000", K::kText},
      {"-0x8000000000000000", K::kInt},
      {"-0x8000000000000001", K::kText},
      {"0b101", K::kInt},
      {"0b_1", K::kInt},
      {"-0b101", K::kInt},
      {"+0b101", K::kText},
      {"0b", K::kText},
      {"0b2", K::kText},
      {"0B1", K::kText},
      {"0b" + std::string(64, '1'), K::kInt},
      {"0b1" + std::string(64, '0'), K::kText},
      {"-0b" + std::string(63, '1'), K::kInt},
      {"-0b1" + std::string(63, '0'), K::kText},
      // Floats need a signed exponent.
      {"1e5", K::kText},
      {"1e+5", K::kFloat},
      {"1E-5", K::kFloat},
      {"-.5", K::kFloat},
      {"+.5", K::kFloat},
      {"1.5", K::kFloat},
      {"1.", K::kText},
      {"1.2.3", K::kText},
      {"1e+400", K::kText},
      {"1e-400", K::kFloat},
      {"1_0.5_0", K::kFloat},
      {"1" + std::string(400, '0'), K::kText},
      {"9" + std::string(300, '9'), K::kFloat},
      // Texts.
      {"+", K::kText},
      {"-", K::kText},
      {"_1", K::kText},
      {"+_", K::kText},
      {"1e5x", K::kText},
      {"12:30", K::kText},
      {"2001-12-14", K::kText},
      {"<<", K::kText},
      {"1 ", K::kText},
      {" 1", K::kText},
      {"1\n", K::kText},
      {"\xFF", K::kText},
      {std::string("1\0", 2), K::kText},
      {"fast", K::kText},
  };
  // A leading or trailing blank, a newline, a NUL byte or an invalid byte makes a text.
  for (const PlainCase& c : cases) {
    EXPECT_EQ(PlainReading(c.text), c.kind) << "text: " << c.text;
  }
}

TEST(YamlPlainReadingTest, RecognisesSexagesimalNumbers) {
  // PlainReading calls 12:30 text, so base-60 is judged by this separate check. A match is a
  // signed digit run, with underscores allowed after its first digit. Then come colon groups of
  // one or two digits below 60, then an optional fraction, which may be empty or underscores.
  const std::vector<std::string> yes = {"12:30", "-1:2",  "+1_0:59", "190:20:30.15",
                                        "1:05:", "1:05.", "1:0._"};
  for (const std::string& t : yes) {
    // "1:05:" ends in a colon and is not one.
    EXPECT_EQ(IsSexagesimal(t), t != "1:05:") << t;
  }
  // Example: 190:20:30.15 passes since its groups 20 and 30 have two digits each and are under 60.
  // 1:60, 1:123 and 1:-5 each break that group rule.
  const std::vector<std::string> no = {"12",    "1:60",  "1:123", ":30",    "_1:30", "1:3a",
                                       "1::30", "1:30:", "a1:30", "1.5:30", "1:5 ",  "1:-5"};
  for (const std::string& t : no) {
    EXPECT_FALSE(IsSexagesimal(t)) << t;
  }
}

}  // namespace
}  // namespace quelto::yaml
