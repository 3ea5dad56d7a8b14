// The key order, its Unicode classes, and sorting with a comparison that is
// not transitive.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model/yaml_key_order_internal.h"
#include "model/yaml_text.h"
#include "model/yaml_unicode_internal.h"

namespace quelto::yaml {
namespace {

// KeyOrder gives indices into keys; this maps them back so results compare as strings.
std::vector<std::string> Sorted(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (std::size_t i : KeyOrder(keys)) out.push_back(keys[i]);
  return out;
}

TEST(YamlKeyOrderTest, OrdersTheDocumentedExamples) {
  // Strictly increasing under KeyLess, which is checked for every ordered pair. Symbols come first
  // by code point, and '_' comes before a digit. Digit runs compare by value, so PORT2 precedes
  // PORT10, and upper case comes before lower.
  const std::vector<std::string> expected = {"_PORT",   "A-B",   "A_B",    "AB",   "PORT", "PORT_2",
                                             "PORT_10", "PORT2", "PORT10", "Port", "port"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (std::size_t j = 0; j < expected.size(); ++j) {
      EXPECT_EQ(KeyLess(expected[i], expected[j]), i < j) << expected[i] << " vs " << expected[j];
    }
  }
  std::vector<std::string> shuffled = expected;
  // A fixed seed makes the twenty shuffles the same on every run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    EXPECT_EQ(Sorted(shuffled), expected);
  }
}

struct LessCase {
  std::string a;
  std::string b;
  bool a_first;
  bool b_first;
};

TEST(YamlKeyOrderTest, ComparesPairs) {
  // Both directions are checked, and both false means the order holds the two keys equal.
  // Examples: 9 against 10 compares runs 9 and 10, and a1 precedes a01 although their runs are
  // equal in value.
  const std::vector<LessCase> cases = {
      {"9", "10", true, false},
      {"a1", "a01", true, false},
      {"a01", "a001", true, false},
      {"a", "a", false, false},
      {"a", "ab", true, false},
      {"", "a", true, false},
      {"-", "_", true, false},  // by code point
      {"1", "_", false, true},  // digit run 1 against the empty run 0
      {"a_", "a1", true, false},
      {"Z", "a", true, false},
      {"z", "\xC3\xA9", true, false},         // é is a letter with a higher code point
      {"\xC3\xA9", "\xC3\x97", false, true},  // × is not a letter
      // Unicode decimal digits count by code point - 48: "٢" (U+0662) is huge.
      {"a\xD9\xA2", "a9", false, true},
      // Runs compare from the first difference on. Long runs wrap in 64 bits:
      // 2^64 reads as 0, 2^63 as the most negative value.
      {"x18446744073709551616", "x2", true, false},
      {"x9223372036854775808", "x1", true, false},
      {"x9223372036854775807", "x1", false, true},
      {"x19", "x2", false, true},
      {"x10", "x19", true, false},
      // Bytes that are not UTF-8 read as U+FFFD, a symbol.
      {"\xFF", "a", true, false},
      {"\xFF", "\xEF\xBF\xBD", false, false},
  };
  for (const LessCase& c : cases) {
    EXPECT_EQ(KeyLess(c.a, c.b), c.a_first) << c.a << " < " << c.b;
    EXPECT_EQ(KeyLess(c.b, c.a), c.b_first) << c.b << " < " << c.a;
  }
}

TEST(YamlKeyOrderTest, SortsKeysOnWhichTheOrderIsACycle) {
  // DB1HOST < DB2 < DB10 < DB1HOST.
  EXPECT_TRUE(KeyLess("DB1HOST", "DB2"));
  EXPECT_TRUE(KeyLess("DB2", "DB10"));
  EXPECT_TRUE(KeyLess("DB10", "DB1HOST"));
  const std::vector<std::string> keys = {"DB1HOST", "DB2", "DB10"};
  std::vector<std::string> presented = keys;
  std::sort(presented.begin(), presented.end());
  // Every order of presenting the three keys must give some arrangement with no neighbour out of
  // order. A cycle admits no total order, so neighbours are all that can be checked.
  do {
    const std::vector<std::string> out = Sorted(presented);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(std::is_permutation(out.begin(), out.end(), keys.begin()));
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_FALSE(KeyLess(out[i], out[i - 1]));
  } while (std::next_permutation(presented.begin(), presented.end()));
  // The writer must place the three keys in one of the neighbour-ordered rotations, each key once.
  const std::string text = WriteStringMap(
      std::map<std::string, std::string>{{"DB1HOST", "h"}, {"DB2", "a"}, {"DB10", "b"}});
  // Some rotation of the cycle, every entry once.
  const std::vector<std::string> rotations = {"DB1HOST: h\nDB2: a\nDB10: b\n",
                                              "DB2: a\nDB10: b\nDB1HOST: h\n",
                                              "DB10: b\nDB1HOST: h\nDB2: a\n"};
  EXPECT_NE(std::find(rotations.begin(), rotations.end(), text), rotations.end()) << text;
}

TEST(YamlKeyOrderTest, SortsLargeCyclicSetsIntoALocallyOrderedPermutation) {
  std::mt19937 rng(11);
  const std::vector<std::string> parts = {"DB", "1", "2", "10", "HOST", "_", "0", "x", "X"};
  std::vector<std::string> keys;
  // 3000 keys of one to four parts drawn from nine pieces, so duplicates are certain; seed 11
  // fixes the set.
  for (int i = 0; i < 3000; ++i) {
    std::string key;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) key += parts[rng() % parts.size()];
    keys.push_back(key);
  }
  const std::vector<std::string> out = Sorted(keys);
  std::vector<std::string> out_bytes = out;
  std::vector<std::string> key_bytes = keys;
  // Sorting both lists by bytes and comparing them shows out is a permutation of keys, duplicates
  // counted.
  std::sort(out_bytes.begin(), out_bytes.end());
  std::sort(key_bytes.begin(), key_bytes.end());
  ASSERT_EQ(out_bytes, key_bytes);
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_FALSE(KeyLess(out[i], out[i - 1])) << out[i - 1] << " then " << out[i];
  }
}

TEST(YamlKeyOrderTest, ClassifiesUnicodeLettersAndDigits) {
  // Letters beyond plain cased ones count too, such as titlecase U+01C5 and modifier U+02B0.
  for (char32_t c : {U'A', U'z', U'\u00AA', U'\u00B5', U'\u00E9', U'\u01C5', U'\u02B0', U'\u05D0',
                     U'\u4E00', U'\u9FFF', U'\uAC00', U'\U00020000', U'\U00031350'}) {
    EXPECT_TRUE(IsLetter(c)) << static_cast<unsigned>(c);
  }
  // Digits, symbols, combining marks, Roman numerals, superscripts and emoji are not letters.
  for (char32_t c : {U'0', U'_', U'-', U' ', U'\u00D7', U'\u00F7', U'\u0660', U'\u2160', U'\u00B2',
                     U'\u0301', U'\U0001F600', U'\U0010FFFF'}) {
    EXPECT_FALSE(IsLetter(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c :
       {U'0', U'9', U'\u0660', U'\u0669', U'\u0966', U'\uFF10', U'\U0001D7CE', U'\U0001FBF9'}) {
    EXPECT_TRUE(IsDecimalDigit(c)) << static_cast<unsigned>(c);
  }
  // Only decimal digits count. Superscript two, Roman numeral one, circled one and ideographic
  // zero are numbers but not decimal digits.
  for (char32_t c : {U'a', U'/', U':', U'\u00B2', U'\u2160', U'\u2460', U'\u3007'}) {
    EXPECT_FALSE(IsDecimalDigit(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
}  // namespace quelto::yaml
