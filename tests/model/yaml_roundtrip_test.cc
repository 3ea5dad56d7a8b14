// Property check: whatever nodes are written, a YAML reader (libyaml) reads
// back exactly the same texts, keys in writing order, and no plain scalar
// that it would take as anything but a text.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model/env_file.h"
#include "model/yaml_text.h"
#include "support/yaml_read_back.h"

namespace quelto::yaml {
namespace {

// Random texts built from pieces that each exercise a rule of the writer.
class TextSource {
 public:
  // `breaks`: texts of letters, blanks and every kind of line break, often
  // ending in breaks, so that literal blocks end in each of them.
  explicit TextSource(unsigned seed, bool breaks = false) : rng_(seed), breaks_(breaks) {}

  // In breaks mode every text comes from BreakText; otherwise a draw out of 100 chooses between a
  // whole text from kWhole and a text joined from kPieces.
  std::string Text() {
    if (breaks_) return BreakText();
    // Whole texts used unchanged, among them words and numbers that a reader could take for null,
    // a boolean, a number or a time if they were written plain, and texts made only of indicators
    // or blanks.
    static const std::vector<std::string> kWhole = {
        "",     "~",  "null",  "y",     "No",   "true",         "1",    "-1",  "+1",   "0x1F",
        "017",  "08", "1_000", "0b101", "-0b1", ".5",           "1e+5", "1e5", ".inf", "12:30",
        "1:60", "-",  "?",     ":",     "- x",  "---",          "...",  "#",   "'",    "\"",
        "a: b", "x:", " ",     "\n",    "\n\n", "\xEF\xBB\xBF", "<<"};
    // Pieces joined at random; an entry listed more than once, such as the single blank three
    // times or the line feed twice, is drawn that many times as often.
    static const std::vector<std::string> kPieces = {"a",
                                                     "b",
                                                     "Z",
                                                     "port",
                                                     "x",
                                                     "0",
                                                     "1",
                                                     "9",
                                                     "42",
                                                     " ",
                                                     " ",
                                                     " ",
                                                     "  ",
                                                     ":",
                                                     ": ",
                                                     "#",
                                                     " #",
                                                     "-",
                                                     "- ",
                                                     "?",
                                                     "? ",
                                                     "'",
                                                     "\"",
                                                     "\\",
                                                     "\n",
                                                     "\n",
                                                     "\n\n",
                                                     "\t",
                                                     "\r",
                                                     std::string(1, '\0'),
                                                     "\xC2\x85",
                                                     "\xE2\x80\xA8",
                                                     "\xE2\x80\xA9",
                                                     "\xEF\xBB\xBF",
                                                     "\xC2\xA0",
                                                     "\xC3\xA9",
                                                     "\xF0\x9F\x98\x80",
                                                     "\x7F",
                                                     "\xC2\x9F",
                                                     "\xEF\xBF\xBE",
                                                     ".",
                                                     "_",
                                                     "+",
                                                     "!",
                                                     "|",
                                                     ">",
                                                     "@",
                                                     "`",
                                                     "{",
                                                     "}",
                                                     "[",
                                                     "]",
                                                     ",",
                                                     "&",
                                                     "*",
                                                     "%",
                                                     "~",
                                                     "---",
                                                     "...",
                                                     "true",
                                                     "null",
                                                     "1e+5",
                                                     "12:30",
                                                     "abcdefghij",
                                                     "\xD9\xA3",
                                                     "word ",
                                                     "long words here ",
                                                     "\x01",
                                                     "\x1B"};
    // With pick in 0..99: below 12 (12 in 100) a whole text, 12 to 24 (13 in 100) a long text, and
    // 25 to 99 a short one.
    const unsigned pick = Below(100);
    if (pick < 12) return kWhole[Below(kWhole.size())];
    std::string out;
    // A long text joins 40 to 99 pieces and runs past the fold column; a short one joins 0 to 13,
    // so zero pieces also gives an empty text.
    const unsigned n = pick < 25 ? 40 + Below(60) : Below(14);
    for (unsigned i = 0; i < n; ++i) out += kPieces[Below(kPieces.size())];
    if (Below(40) == 0) out += "\xFF";  // not UTF-8
    // About one text in 60 starts with a byte from 0x80 to 0xBF, which in UTF-8 can only continue
    // a character, so the text is no longer UTF-8.
    if (Below(60) == 0) out.insert(0, std::string(1, static_cast<char>(0x80 + Below(0x40))));
    return out;
  }

  // Builds 0 to 8 entries with random text keys; depth is passed on unchanged, and Value raises it
  // only when it nests a further node.
  Node Mapping(int depth) {
    Node::Entries entries;
    const unsigned n = Below(9);
    for (unsigned i = 0; i < n; ++i) entries.emplace_back(Text(), Value(depth));
    // Keys must be unique for the comparison; keep the first of each.
    Node::Entries unique;
    // emplace reports false for a key already seen, so the later entry is dropped while unique
    // keeps the first entries in the order they were drawn.
    std::map<std::string, bool> seen;
    for (auto& entry : entries) {
      if (seen.emplace(entry.first, true).second) unique.push_back(std::move(entry));
    }
    return Node::Mapping(std::move(unique));
  }

  // Below depth 3 a value is a text 75 times in 100, a mapping 13, an absent mapping 3 and a
  // sequence 9; from depth 3 on it is always a text, which bounds the nesting.
  Node Value(int depth) {
    const unsigned pick = Below(100);
    if (depth >= 3 || pick < 75) return Node::Text(Text());
    if (pick < 88) return Mapping(depth + 1);
    if (pick < 91) return Node::AbsentMapping();
    // A sequence holds 0 to 3 items, each either a text or a record with the fields profile and
    // credentials, where credentials is one level deeper.
    std::vector<Node> items;
    const unsigned n = Below(4);
    for (unsigned i = 0; i < n; ++i) {
      items.push_back(Below(2) == 0 ? Node::Text(Text())
                                    : Node::Record({{"profile", Node::Text(Text())},
                                                    {"credentials", Value(depth + 1)}}));
    }
    return Node::Sequence(std::move(items));
  }

  // Reduces the generator's output modulo n, so n must not be zero; every list passed here has
  // entries, and Below(2) serves as a coin toss.
  unsigned Below(std::size_t n) { return static_cast<unsigned>(rng_() % n); }

 private:
  // Joins 0 to 7 pieces, each a line break one time in three, then appends 0 to 3 trailing breaks.
  std::string BreakText() {
    static const std::vector<std::string> kBreaks = {"\n", "\n", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                     "\xC2\x85", "\r"};
    static const std::vector<std::string> kOthers = {"a", "b", "word", " ", "  ", "\t"};
    std::string out;
    const unsigned n = Below(8);
    for (unsigned i = 0; i < n; ++i) {
      out += Below(3) == 0 ? kBreaks[Below(kBreaks.size())] : kOthers[Below(kOthers.size())];
    }
    const unsigned trailing = Below(4);
    // Half the time the trailing break is drawn from only the first two entries, both line feeds,
    // so texts ending in line feeds come up often.
    for (unsigned i = 0; i < trailing; ++i) out += kBreaks[Below(Below(2) == 0 ? 2 : kBreaks.size())];
    return out;
  }

  // Seeded from the constructor, so each test draws the same texts on every run and a failing
  // round can be repeated.
  std::mt19937 rng_;
  bool breaks_;
};

// The last line ends like every other: in a line feed, or in the U+2028 or
// U+2029 that ends a literal block.
bool EndsInLineBreak(const std::string& text) {
  // A carriage return or U+0085 at the end does not count.
  return text.ends_with("\n") || text.ends_with("\xE2\x80\xA8") || text.ends_with("\xE2\x80\xA9");
}

// ReadBackDifference gives an empty string when the reader's result matches node; otherwise its
// description is printed along with the text. An ASSERT here returns only from this helper, so
// callers wrap it in ASSERT_NO_FATAL_FAILURE to stop their loop.
void ExpectRoundTrip(const Node& node, const std::string& text) {
  ASSERT_EQ(quelto::testing::ReadBackDifference(node, text), "") << text;
}

// Each round writes a std::map of 0 to 11 entries; a repeated key keeps only its last value, and
// the map iterates its keys in sorted order.
TEST(YamlRoundTripTest, FlatMapsReadBackUnchanged) {
  TextSource source(20240601);
  for (int round = 0; round < 1500; ++round) {
    std::map<std::string, std::string> map;
    const unsigned n = source.Below(12);
    for (unsigned i = 0; i < n; ++i) map[source.Text()] = source.Text();
    const std::string text = WriteStringMap(map);
    ASSERT_TRUE(EndsInLineBreak(text)) << text;
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(Node::Mapping(map), text)) << "round " << round;
    if (HasFatalFailure()) return;
  }
}

TEST(YamlRoundTripTest, NestedNodesReadBackUnchanged) {
  TextSource source(77);
  for (int round = 0; round < 800; ++round) {
    // One round in five writes a top-level value of any kind, such as a bare text, a sequence or
    // an absent mapping; the others write a mapping.
    const Node node = source.Below(5) == 0 ? source.Value(0) : source.Mapping(0);
    // Write returns a Result because the writer can refuse a node, but the depth bound in
    // TextSource keeps every node here shallow enough.
    Result<std::string> text = Write(node);
    ASSERT_TRUE(text.ok());
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(node, *text)) << "round " << round;
  }
}

TEST(YamlRoundTripTest, TextsFullOfLineBreaksReadBackUnchanged) {
  TextSource source(2028, /*breaks=*/true);
  for (int round = 0; round < 1500; ++round) {
    std::map<std::string, std::string> map;
    // At least one entry, so these texts never come from an empty map.
    const unsigned n = 1 + source.Below(6);
    for (unsigned i = 0; i < n; ++i) map[source.Text()] = source.Text();
    const std::string text = WriteStringMap(map);
    ASSERT_TRUE(EndsInLineBreak(text)) << text;
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(Node::Mapping(map), text)) << "flat round " << round;
    // What `env --env-output yaml` writes, `import` reads back unchanged.
    Result<std::optional<KeyValues>> imported = ReadEnvFile(text);
    // Both layers must hold a value before **imported unwraps the Result and then the optional.
    ASSERT_TRUE(imported.ok() && imported->has_value()) << text;
    ASSERT_EQ(**imported, map) << text;
  }
  // The same source, still in breaks mode, so every text in these nested nodes comes from
  // BreakText.
  for (int round = 0; round < 800; ++round) {
    const Node node = source.Below(5) == 0 ? source.Value(0) : source.Mapping(0);
    Result<std::string> text = Write(node);
    ASSERT_TRUE(text.ok());
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(node, *text)) << "nested round " << round;
  }
}

}  // namespace
}  // namespace quelto::yaml
