/*
 * Pins down how ReadEnvFile turns YAML text into a flat map of text keys to text values, into an
 * absent map for a null document, or into a kIncompatibleYaml error. ExpectReads compares the
 * optional map; ExpectFails checks the code and that the message is the fixed line plus exactly
 * one line of reason. The cases cover encodings, multi-document streams, scalars kept as written,
 * tags, anchors, aliases, merge keys, every shape that is not a flat mapping, and bounds on
 * expansion, nesting and size.
 */
#include "model/env_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quelto {
namespace {

using namespace std::string_view_literals;

// An empty file gives an empty KeyValues, not nullopt, so the two compare as different.
struct Case {
  const char* what;
  std::string_view yaml;
  std::optional<KeyValues> want;  // nullopt: an absent map
};

// ASSERT returns only from this helper, so a failing case in a loop does not hide the rest.
void ExpectReads(const Case& c) {
  Result<std::optional<KeyValues>> r = ReadEnvFile(c.yaml);
  ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
  EXPECT_EQ(*r, c.want) << c.what;
}

void ExpectFails(std::string_view what, std::string_view yaml) {
  Result<std::optional<KeyValues>> r = ReadEnvFile(yaml);
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_TRUE(r.error().Is(ErrorCode::kIncompatibleYaml)) << what;
  // The first line is the fixed text; a second one gives the reader's reason.
  const std::string& message = r.error().message();
  EXPECT_EQ(message.substr(0, message.find('\n')), "YAML must be only one level of key:values")
      << what;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << what << ": " << message;
}

TEST(EnvFileTest, EveryFailureSaysWhyAndWhere) {
  // The value alone fills kMaxEnvFileBytes, so with "A: " and the line feed the text is four bytes
  // past it.
  const std::string large = "A: " + std::string(kMaxEnvFileBytes, 'x') + "\n";
  const struct {
    const char* what;
    std::string_view yaml;
    std::string reason;
  } cases[] = {
      {"unterminated quote", "A: b\nC: \"open\n",
       "found unexpected end of stream at line 3, column 1, while scanning a quoted scalar started "
       "at line 2, column 4"},
      {"Latin-1 text", "A: caf\xe9\n", "incomplete UTF-8 octet sequence at line 1, column 7"},
      {"stray byte", "A: b\nC: \xff\n", "invalid leading UTF-8 octet 0xFF at line 2, column 4"},
      {"unknown alias", "A: b\nC: *nowhere\n", "unknown alias *nowhere at line 2, column 4"},
      {"nested mapping", "A:\n  B: c\n",
       "a mapping where a text value belongs at line 2, column 3"},
      {"sequence", "A: [1]\n", "a sequence where a text value belongs at line 1, column 4"},
      {"text document", "just text\n",
       "a text where the top-level mapping belongs at line 1, column 1"},
      {"bad binary", "A: !!binary '%%'\n",
       "!!binary value is not base64: illegal base64 data at input byte 0 at line 1, column 4"},
      {"tag mismatch", "A: !!int twelve\n",
       "value tagged !!int does not read as one at line 1, column 4"},
      {"too large", large, "the file is larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    Result<std::optional<KeyValues>> r = ReadEnvFile(c.yaml);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().Is(ErrorCode::kIncompatibleYaml)) << c.what;
    EXPECT_EQ(r.error().message(), "YAML must be only one level of key:values\n" + c.reason)
        << c.what;
  }
}

// UTF-16 input with a byte-order mark reads back as UTF-8: é, stored as e9 00 in UTF-16LE, comes
// out as c3 a9. Blanks and comments alone give an empty map, not an absent one.
TEST(EnvFileTest, EncodingsAndEmptyFiles) {
  const Case cases[] = {
      {"plain", "MODE: fast\nPORT: 8080\n", KeyValues{{"MODE", "fast"}, {"PORT", "8080"}}},
      {"UTF-8 byte-order mark",
       "\xef\xbb\xbf"
       "A: \xc3\xa9\n",
       KeyValues{{"A", "\xc3\xa9"}}},
      {"UTF-16LE",
       "\xff\xfe"
       "A\0:\0 \0\xe9\0\n\0"sv,
       KeyValues{{"A", "\xc3\xa9"}}},
      {"UTF-16BE",
       "\xfe\xff"
       "\0A\0:\0 \0\xe9\0\n"sv,
       KeyValues{{"A", "\xc3\xa9"}}},
      {"empty", "", KeyValues{}},
      {"blanks and comments", "# only\n\n   \n# comments\n", KeyValues{}},
  };
  for (const Case& c : cases) ExpectReads(c);
}

// Reading stops at the end of the first document, so nothing after a second --- is checked, not
// even bytes that are not text; an empty first document gives an absent map though a later one has
// entries.
TEST(EnvFileTest, OnlyTheFirstDocumentIsRead) {
  const Case cases[] = {
      {"second document", "A: 1\n---\nB: 2\n", KeyValues{{"A", "1"}}},
      {"invalid second document", "A: 1\n---\n: : [ {\n\t- x: *nowhere\n", KeyValues{{"A", "1"}}},
      {"bytes that are not text after the second start", "A: 1\n--- \xff\xfe\x01\x00 [\n",
       KeyValues{{"A", "1"}}},
      {"explicit first document", "---\nA: 1\n...\n--- [\n", KeyValues{{"A", "1"}}},
      {"null first document", "---\n---\nA: 1\n", std::nullopt},
  };
  for (const Case& c : cases) ExpectReads(c);
}

// Any null at the top, plain in any case, tagged !!null, anchored, or an empty document, gives
// nullopt.
TEST(EnvFileTest, NullDocumentGivesAnAbsentMap) {
  for (std::string_view yaml : {"~"sv, "~\n"sv, "---"sv, "---\n"sv, "null"sv, "Null"sv, "NULL"sv,
                                "!!null"sv, "--- !!null ''\n"sv, "# c\n--- # c\n"sv, "&a ~"sv}) {
    ExpectReads({"null document", yaml, std::nullopt});
  }
}

// Values are the scalar text after quoting, folding and chomping, never a typed conversion: 8080,
// yes and 0x1F stay as written. An untagged null, even as a key, becomes the empty text while
// quoted ~ and null keep their letters; a repeated key keeps its last value.
TEST(EnvFileTest, ScalarsKeepTheirTextAsWritten) {
  const Case cases[] = {
      {"no conversion",
       "PORT: 8080\nRATE: 1.50\nDEBUG: yes\nMASK: 0x1F\nDAY: 2018-01-02\nON: yes\n",
       KeyValues{{"PORT", "8080"},
                 {"RATE", "1.50"},
                 {"DEBUG", "yes"},
                 {"MASK", "0x1F"},
                 {"DAY", "2018-01-02"},
                 {"ON", "yes"}}},
      {"quotes and escapes", "A: \"a\\tb\\u00e9\"\nB: 'it''s'\nC: '#x'\n",
       KeyValues{{"A", "a\tb\xc3\xa9"}, {"B", "it's"}, {"C", "#x"}}},
      {"folded plain", "A: one\n  two\n", KeyValues{{"A", "one two"}}},
      {"block scalars", "A: |\n  x\n  y\nB: >-\n  x\n  y\n\nC: |+\n  z\n\n",
       KeyValues{{"A", "x\ny\n"}, {"B", "x y"}, {"C", "z\n\n"}}},
      {"flow mapping at the top", "{A: 1, B: two}", KeyValues{{"A", "1"}, {"B", "two"}}},
      {"nulls give the empty text", "A:\nB: ~\nC: null\nD: NULL\n~: v\n",
       KeyValues{{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}, {"", "v"}}},
      {"quoted empty and quoted null", "A: ''\nB: \"\"\nC: '~'\nD: \"null\"\n",
       KeyValues{{"A", ""}, {"B", ""}, {"C", "~"}, {"D", "null"}}},
      {"repeated key: the last wins", "A: 1\nA: 2\n", KeyValues{{"A", "2"}}},
      {"quoted << is an ordinary key", "'<<': x\n", KeyValues{{"<<", "x"}}},
  };
  for (const Case& c : cases) ExpectReads(c);
}

// !!binary is base64-decoded, in keys and over lines too; a core tag must fit the text but the
// text is kept, so !!int 0x1F stays 0x1F; !!str and unknown tags leave the text alone.
TEST(EnvFileTest, Tags) {
  const Case cases[] = {
      {"binary", "A: !!binary aGk=\n", KeyValues{{"A", "hi"}}},
      {"binary over lines", "A: !!binary |\n  aGVs\n  bG8=\n", KeyValues{{"A", "hello"}}},
      {"binary key", "!!binary aGk=: v\n", KeyValues{{"hi", "v"}}},
      {"core tags that fit",
       "A: !!int 12\nB: !!float 1.5\nC: !!bool yes\nD: !!null ~\nE: !!int 0x1F\n",
       KeyValues{{"A", "12"}, {"B", "1.5"}, {"C", "yes"}, {"D", ""}, {"E", "0x1F"}}},
      {"str takes anything", "A: !!str ~\nB: !!str 12\nC: !!str\n",
       KeyValues{{"A", "~"}, {"B", "12"}, {"C", ""}}},
      {"other tags are ignored", "A: !custom value\nB: !<tag:example.com,2000:x> 1\n",
       KeyValues{{"A", "value"}, {"B", "1"}}},
  };
  for (const Case& c : cases) ExpectReads(c);
}

// A merge replaces keys set before it and is replaced by keys set after it; within a merged list
// the first mapping to set a key wins.
TEST(EnvFileTest, AnchorsAliasesAndMergeKeys) {
  const Case cases[] = {
      {"scalar alias", "A: &x foo\nB: *x\n", KeyValues{{"A", "foo"}, {"B", "foo"}}},
      {"alias as a key", "A: &k name\n*k : v\n", KeyValues{{"A", "name"}, {"name", "v"}}},
      {"alias of a null", "A: &n\nB: *n\n", KeyValues{{"A", ""}, {"B", ""}}},
      {"merged entries replace earlier ones", "A: 0\n<<: {A: 1, B: 1}\n",
       KeyValues{{"A", "1"}, {"B", "1"}}},
      {"later entries replace merged ones", "<<: {A: 1, B: 1}\nA: 2\n",
       KeyValues{{"A", "2"}, {"B", "1"}}},
      {"alias of a mapping merged in place", "<<: &b {A: 1}\nA: 2\n<<: *b\n",
       KeyValues{{"A", "1"}}},
      {"earlier mappings of a list win", "<<: [{A: 1, B: 1}, {A: 2, C: 2}]\n",
       KeyValues{{"A", "1"}, {"B", "1"}, {"C", "2"}}},
      {"list of aliases", "<<: &a {X: a}\n<<: &b {X: b, Y: b}\n<<: [*a, *b]\n",
       KeyValues{{"X", "a"}, {"Y", "b"}}},
      {"merge inside a merged mapping", "<<: {<<: {A: 1, B: 1}, B: 2}\n",
       KeyValues{{"A", "1"}, {"B", "2"}}},
      {"block-style merge", "<<:\n  A: 1\nB: 2\n", KeyValues{{"A", "1"}, {"B", "2"}}},
      {"explicit merge tag", "!!merge <<: {A: 1}\n", KeyValues{{"A", "1"}}},
  };
  for (const Case& c : cases) ExpectReads(c);
}

// Only scalars may be keys or values; an alias must follow its anchor and may not make a mapping
// contain itself; a merge takes a mapping, or a list written in place whose items are mappings or
// aliases of them.
TEST(EnvFileTest, EveryWayOfNotBeingAFlatMappingFails) {
  const std::pair<const char*, std::string_view> cases[] = {
      {"syntax error", "A: 'unterminated\n"},
      {"syntax error in a value", "A: b: c\n"},
      {"invalid UTF-8", "A: \xff\n"},
      {"top-level list", "- a\n"},
      {"top-level flow list", "[a, b]\n"},
      {"top-level word", "hello\n"},
      {"top-level quoted null", "'~'\n"},
      {"top-level empty string", "--- !!str\n"},
      {"nested mapping", "A:\n  B: c\n"},
      {"empty mapping value", "A: {}\n"},
      {"list value", "A: [1, 2]\n"},
      {"mapping key", "? {a: b}\n: c\n"},
      {"list key", "? [a]\n: c\n"},
      {"undefined alias", "A: *nowhere\n"},
      {"alias defined later", "A: *x\nB: &x 1\n"},
      {"mapping that contains itself", "&a\nA: *a\n"},
      {"merged mapping that contains itself", "<<: &m {A: *m}\n"},
      {"alias of a mapping as a value", "<<: &m {A: 1}\nB: *m\n"},
      {"invalid binary", "A: !!binary aGk\n"},
      {"binary not base64", "A: !!binary a b c d\n"},
      {"float tag on an integer", "A: !!float 1\n"},
      {"int tag on a word", "A: !!int abc\n"},
      {"bool tag on a number", "A: !!bool 1\n"},
      {"null tag on a word", "A: !!null x\n"},
      {"merge of a scalar", "<<: 1\n"},
      {"merge of nothing", "<<:\n"},
      {"merge of a list of scalars", "<<: [a]\n"},
      {"merge of a nested list", "<<: [[{A: 1}]]\n"},
      {"merge of an alias of a list", "<<: &s [{A: 1}]\n<<: *s\n"},
      {"merge of an alias of a scalar", "A: &x 1\n<<: *x\n"},
  };
  for (const auto& [what, yaml] : cases) ExpectFails(what, yaml);
}

// A document of aliases and merge keys that would expand to far more entries
// than it holds: each of 2000 aliases brings in 1000 keys.
std::string MergeExplosion() {
  // The text stays under 20 KB: about 8.9 KB of keys and 8 KB of aliases.
  std::string yaml = "<<: &a {";
  for (int i = 0; i < 1000; ++i) yaml += "K" + std::to_string(i) + ": v, ";
  yaml += "}\n<<: [";
  for (int i = 0; i < 2000; ++i) yaml += "*a, ";
  yaml += "]\n";
  return yaml;
}

TEST(EnvFileTest, ExpansionIsBounded) {
  ExpectFails("merge explosion", MergeExplosion());

  // The classic shape, lists of aliases of lists, is nested data at once.
  std::string laughs =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each of the levels b to i holds nine aliases of the level before, so i stands for 9^9 =
  // 387,420,489 copies of lol.
  for (char c = 'b'; c <= 'i'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) laughs += std::string("*") + static_cast<char>(c - 1) + ",";
    laughs += "]\n";
  }
  ExpectFails("billion laughs", laughs);

  // Chains of merged anchors, each merging the previous one many times.
  std::string chain = "<<: &m0 {A: 1, B: 2, C: 3}\n";
  // Expanded naively this is 10^30 merges, yet the result is only the three keys of m0, and it
  // must read rather than fail.
  for (int level = 1; level <= 30; ++level) {
    chain += "<<: &m" + std::to_string(level) + " {<<: [";
    for (int i = 0; i < 10; ++i) chain += "*m" + std::to_string(level - 1) + ", ";
    chain += "]}\n";
  }
  ExpectReads({"merge chain", chain, KeyValues{{"A", "1"}, {"B", "2"}, {"C", "3"}}});

  // One large scalar aliased many times.
  std::string big = "A: &x " + std::string(1 << 20, 'x') + "\n";
  // A 1 MiB scalar copied into 100 more keys would give over 100 MiB of values from about 1 MiB of
  // text.
  for (int i = 0; i < 100; ++i) big += "B" + std::to_string(i) + ": *x\n";
  ExpectFails("aliases of a large scalar", big);
}

// Forty levels of nested merges read; depths of 100000 and a million brackets must come back as an
// ordinary error.
TEST(EnvFileTest, NestingIsBounded) {
  auto merges = [](int depth) {
    std::string yaml;
    for (int i = 0; i < depth; ++i) yaml += "{<<: ";
    yaml += "{A: 1}";
    for (int i = 0; i < depth; ++i) yaml += "}";
    return yaml;
  };
  ExpectReads({"moderate merge nesting", merges(40), KeyValues{{"A", "1"}}});
  ExpectFails("deep merge nesting", merges(100000));
  ExpectFails("deep flow lists", std::string(1000000, '[') + std::string(1000000, ']'));
  ExpectFails("deep lists in a merge", "<<: " + std::string(100000, '['));
}

// 100000 lines of about 50 bytes, some 5 MB, stay under the limit with every key kept; a 17 MiB
// value is refused.
TEST(EnvFileTest, LargeFiles) {
  std::string yaml;
  for (int i = 0; i < 100000; ++i) {
    yaml += "KEY_" + std::to_string(i) + ": a value of some forty characters or so\n";
  }
  Result<std::optional<KeyValues>> r = ReadEnvFile(yaml);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->size(), 100000u);

  ExpectFails("over the size limit", "A: " + std::string(17u << 20, 'x') + "\n");
}

}  // namespace
}  // namespace quelto
