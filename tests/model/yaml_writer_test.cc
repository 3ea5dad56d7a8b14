// The YAML text form, byte for byte: style choice, escapes, literal blocks,
// folding, keys and layout of nested nodes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/yaml_text.h"

namespace quelto::yaml {
namespace {

std::string WriteNode(const Node& node) {
  Result<std::string> text = Write(node);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

std::string OneEntry(const std::string& key, const std::string& value) {
  return WriteStringMap(std::map<std::string, std::string>{{key, value}});
}

std::string Words(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (!out.empty()) out += ' ';
    out += "word" + std::string(i < 10 ? "0" : "") + std::to_string(i);
  }
  return out;
}

struct ValueCase {
  std::string value;
  std::string expected;  // the whole text of the map {K: value}
};

TEST(YamlWriterTest, ChoosesStyleOfOneValue) {
  const std::vector<ValueCase> cases = {
      {"fast", "K: fast\n"},
      {"8080", "K: \"8080\"\n"},
      {"true", "K: \"true\"\n"},
      {"yEs", "K: yEs\n"},
      {"", "K: \"\"\n"},
      {"~", "K: \"~\"\n"},
      {"1e5", "K: 1e5\n"},
      {"1e+5", "K: \"1e+5\"\n"},
      {"08", "K: \"08\"\n"},
      {"1_000", "K: \"1_000\"\n"},
      {"12:30", "K: \"12:30\"\n"},
      {"190:20:30.15", "K: \"190:20:30.15\"\n"},
      {"1:60", "K: 1:60\n"},
      {"a:b", "K: a:b\n"},
      {"a: b", "K: 'a: b'\n"},
      {"x:", "K: 'x:'\n"},
      {"-", "K: '-'\n"},
      {"- x", "K: '- x'\n"},
      {"-x", "K: -x\n"},
      {"? x", "K: '? x'\n"},
      {" x", "K: ' x'\n"},
      {"x ", "K: 'x '\n"},
      {"it's", "K: it's\n"},
      {"'x", "K: '''x'\n"},
      {"#x", "K: '#x'\n"},
      {"a#b", "K: a#b\n"},
      {"a #b", "K: 'a #b'\n"},
      {"@x", "K: '@x'\n"},
      {"---x", "K: '---x'\n"},
      {"...", "K: '...'\n"},
      {"a,b[c]{d}", "K: a,b[c]{d}\n"},
      {"a\tb", "K: \"a\\tb\"\n"},
      {"2001-12-14", "K: 2001-12-14\n"},
      {"0o17", "K: 0o17\n"},
      {"<<", "K: <<\n"},
      {"caf\xC3\xA9", "K: caf\xC3\xA9\n"},
      // Special characters and line breaks other than the line feed.
      {std::string("a\0b", 3), "K: \"a\\0b\"\n"},
      {"\x07\x08\x0B\x0C\r\x1B\x01\x7F", "K: \"\\a\\b\\v\\f\\r\\e\\x01\\x7F\"\n"},
      {"a\"b\\c\tq", "K: \"a\\\"b\\\\c\\tq\"\n"},
      {"a\xC2\x85"
       "b",
       "K: \"a\\Nb\"\n"},
      {"\xC2\x9F", "K: \"\\x9F\"\n"},
      {"\xEF\xBF\xBE", "K: \"\\uFFFE\"\n"},
      {"\xF0\x9F\x98\x80", "K: \"\\U0001F600\"\n"},
      {"\xE2\x80\xA8x", "K: '\xE2\x80\xA8  x'\n"},
      {"\xE2\x80\xA8 x", "K: \"\\L x\"\n"},
      // A line separator can stay in a single-quoted text: the line after it
      // starts at the scalar's indentation.
      {"a\xE2\x80\xA9"
       "b",
       "K: 'a\xE2\x80\xA9  b'\n"},
      // Every character of a text after a byte-order mark is escaped.
      {"\xEF\xBB\xBF"
       "A b\xC2\xA0\xC3\xA9\n",
       "K: \"\\uFEFF\\x41\\x20\\x62\\_\\xE9\\n\"\n"},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(OneEntry("K", c.value), c.expected) << "value: " << c.value;
  }
}

TEST(YamlWriterTest, WritesLiteralBlocks) {
  const std::vector<ValueCase> cases = {
      {"line1\nline2", "K: |-\n  line1\n  line2\n"},
      {"line1\nline2\n", "K: |\n  line1\n  line2\n"},
      {"a\n\n", "K: |+\n  a\n\n"},
      {"\n", "K: |2+\n\n"},
      {" a\nb", "K: |2-\n   a\n  b\n"},
      {"\na", "K: |2-\n\n  a\n"},
      {"a\n\nb", "K: |-\n  a\n\n  b\n"},
      {"#a\n", "K: |\n  #a\n"},
      {"a\n b", "K: |-\n  a\n   b\n"},
      // Not allowed in a literal block: a space before a line break, a
      // special character, a trailing space.
      {"a \nb", "K: \"a \\nb\"\n"},
      {"a\n\tb", "K: \"a\\n\\tb\"\n"},
      {"a\nb ", "K: \"a\\nb \"\n"},
  };
  for (const ValueCase& c : cases) {
    EXPECT_EQ(OneEntry("K", c.value), c.expected) << "value: " << c.value;
  }
}

TEST(YamlWriterTest, LiteralBlockEndsWhereTheNextEntryStarts) {
  EXPECT_EQ(WriteStringMap(std::map<std::string, std::string>{{"A", "x\n"}, {"B", "v"}}),
            "A: |\n  x\nB: v\n");
  EXPECT_EQ(WriteStringMap(std::map<std::string, std::string>{{"A", "x\n\n"}, {"B", "v"}}),
            "A: |+\n  x\n\nB: v\n");
  EXPECT_EQ(WriteStringMap(std::map<std::string, std::string>{{"A", "x"}, {"B", "v\nw"}}),
            "A: x\nB: |-\n  v\n  w\n");
}

// U+2028 and U+2029 end a line for a reader: nothing is added after them,
// neither before the next entry nor at the end of the text.
TEST(YamlWriterTest, LiteralBlockEndingInALineSeparatorIsFollowedByNothing) {
  const std::string ls = "\xE2\x80\xA8";
  const std::string ps = "\xE2\x80\xA9";
  using Map = std::map<std::string, std::string>;
  struct Case {
    Node node;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Node::Mapping(Map{{"A", "a\nb" + ls}, {"B", "x"}}), "A: |\n  a\n  b" + ls + "B: x\n"},
      {Node::Mapping(Map{{"A", "a\n" + ls}, {"B", "x"}}), "A: |+\n  a\n" + ls + "B: x\n"},
      {Node::Mapping(Map{{"K", "a\n" + ls}}), "K: |+\n  a\n" + ls},
      {Node::Mapping(Map{{"K", "a\n" + ps}}), "K: |+\n  a\n" + ps},
      {Node::Mapping(Map{{"K", "a\nb" + ps}}), "K: |\n  a\n  b" + ps},
      {Node::Mapping(Map{{"K", "a\n" + ls + ps}}), "K: |+\n  a\n" + ls + ps},
      {Node::Mapping(Map{{"a\nb" + ls, "x"}, {"B", "y"}}),
       "B: \"y\"\n? |\n  a\n  b" + ls + ": x\n"},
      {Node::Mapping({{"m", Node::Mapping(Map{{"a", "x\n" + ls}})}, {"o", Node::Text("v")}}),
       "m:\n  a: |+\n    x\n" + ls + "o: v\n"},
      {Node::Mapping({{"m", Node::Mapping(Map{{"a", "x\n" + ps}, {"b", "v"}})}}),
       "m:\n  a: |+\n    x\n" + ps + "  b: v\n"},
      {Node::Sequence({Node::Text("a\n" + ls), Node::Text("b")}), "- |+\n  a\n" + ls + "- b\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteNode(c.node), c.expected);
}

TEST(YamlWriterTest, FoldsLongLinesAtSpaces) {
  // 86 characters on the first line: the fold comes at the first space seen
  // beyond column 80.
  EXPECT_EQ(OneEntry("K", Words(0, 19)), "K: " + Words(0, 11) + "\n  " + Words(12, 19) + "\n");
  EXPECT_EQ(OneEntry("K", "#" + Words(0, 19)),
            "K: '#" + Words(0, 10) + "\n  " + Words(11, 19) + "'\n");
  // Double-quoted: a space after the fold is kept by a "\" in front of it.
  EXPECT_EQ(OneEntry("K", "\t" + Words(0, 10) + "  word11"),
            "K: \"\\t" + Words(0, 10) + "\n  \\ word11\"\n");
  // No fold at a space that follows another.
  const std::string spaced = "x" + std::string(85, 'a') + "  b";
  EXPECT_EQ(OneEntry("K", spaced), "K: " + spaced + "\n");
  // Plain and single-quoted do not fold before a second space; the fold then
  // comes at the next single one.
  EXPECT_EQ(OneEntry("K", std::string(80, 'a') + "  b c"),
            "K: " + std::string(80, 'a') + "  b\n  c\n");
  // The column counts characters, not bytes.
  const std::string wide = "\xC3\xA9";
  std::string accents;
  for (int i = 0; i < 77; ++i) accents += wide;
  EXPECT_EQ(OneEntry("K", accents + " x y"), "K: " + accents + " x\n  y\n");
  // A simple key never folds, the value after it does.
  const std::string key = Words(0, 14);
  EXPECT_EQ(OneEntry(key, "v w"), key + ": v\n  w\n");
  // Nested values fold to their own indentation.
  EXPECT_EQ(WriteNode(Node::Mapping(
                {{"a", Node::Mapping(std::map<std::string, std::string>{{"K", Words(0, 19)}})}})),
            "a:\n  K: " + Words(0, 10) + "\n    " + Words(11, 19) + "\n");
}

TEST(YamlWriterTest, WritesNestedAndEmptyMappings) {
  EXPECT_EQ(WriteStringMap(std::map<std::string, std::string>{}), "{}\n");
  EXPECT_EQ(WriteStringMap(std::nullopt), "{}\n");
  EXPECT_EQ(WriteNode(Node::AbsentMapping()), "{}\n");
  EXPECT_EQ(
      WriteNode(Node::Mapping(
          {{"a", Node::Mapping(
                     {{"b", Node::Mapping(std::map<std::string, std::string>{{"K", "v"}})}})}})),
      "a:\n  b:\n    K: v\n");
  EXPECT_EQ(WriteNode(Node::Mapping({{"a", Node::Mapping(Node::Entries{})}})), "a: {}\n");
  EXPECT_EQ(WriteNode(Node::Mapping({{"b", Node::Text("1")}, {"a", Node::AbsentMapping()}})),
            "a: {}\nb: \"1\"\n");
}

TEST(YamlWriterTest, WritesKeysLikeValues) {
  EXPECT_EQ(WriteStringMap(std::map<std::string, std::string>{{"N", "x"}, {"1", "x"}}),
            "\"1\": x\n\"N\": x\n");
  EXPECT_EQ(WriteStringMap(std::map<std::string, std::string>{{"PORT", "1"}, {"MODE", "a"}}),
            "MODE: a\nPORT: \"1\"\n");
  EXPECT_EQ(OneEntry("", "x"), "\"\": x\n");
  EXPECT_EQ(OneEntry("a b", "x"), "a b: x\n");
  EXPECT_EQ(OneEntry("a: b", "x"), "'a: b': x\n");
  EXPECT_EQ(OneEntry("\t", "x"), "\"\\t\": x\n");
  EXPECT_EQ(OneEntry("-", ""), "'-': \"\"\n");
}

TEST(YamlWriterTest, WritesExplicitKeys) {
  const std::string letters128(128, 'k');
  EXPECT_EQ(OneEntry(letters128, "x"), letters128 + ": x\n");
  const std::string letters129(129, 'k');
  EXPECT_EQ(OneEntry(letters129, "x"), "? " + letters129 + "\n: x\n");
  // 128 bytes, fewer characters.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(OneEntry(wide, "x"), wide + ": x\n");
  EXPECT_EQ(OneEntry(wide + "a", "x"), "? " + wide + "a\n: x\n");
  // An explicit key folds like a value.
  EXPECT_EQ(OneEntry(Words(0, 19), "x"), "? " + Words(0, 11) + "\n  " + Words(12, 19) + "\n: x\n");
  // A key with a line break.
  EXPECT_EQ(OneEntry("a\nb", "x"), "? |-\n  a\n  b\n: x\n");
  EXPECT_EQ(OneEntry("a\n", "x"), "? |\n  a\n: x\n");
  EXPECT_EQ(OneEntry("a\xE2\x80\xA8"
                     "b",
                     "x"),
            "? 'a\xE2\x80\xA8  b'\n: x\n");
  EXPECT_EQ(OneEntry("a\rb", "x"), "? \"a\\rb\"\n: x\n");
  EXPECT_EQ(OneEntry("a \nb", "x\ny"), "? \"a \\nb\"\n: |-\n  x\n  y\n");
  // A mapping under an explicit key starts on the line of the ":".
  EXPECT_EQ(
      WriteNode(Node::Mapping(
          {{"a\nb", Node::Mapping(std::map<std::string, std::string>{{"x", "1"}, {"z", "v"}})}})),
      "? |-\n  a\n  b\n: x: \"1\"\n  z: v\n");
  EXPECT_EQ(WriteNode(Node::Mapping({{"a\nb", Node::AbsentMapping()}})), "? |-\n  a\n  b\n: {}\n");
  EXPECT_EQ(WriteNode(Node::Mapping(
                {{"m", Node::Mapping({{"a\n", Node::Mapping({{"x", Node::Text("1")}})}})}})),
            "m:\n  ? |\n    a\n  : x: \"1\"\n");
}

TEST(YamlWriterTest, WritesBytesThatAreNotUtf8AsBinary) {
  EXPECT_EQ(OneEntry("K", "\xFF"), "K: !!binary /w==\n");
  // 51 bytes give 68 characters, still on the line of the tag.
  EXPECT_EQ(OneEntry("K", std::string(51, '\xFF')), "K: !!binary " + std::string(68, '/') + "\n");
  // From 70 characters on: a literal block of 70-character lines.
  EXPECT_EQ(OneEntry("K", std::string(60, '\xFF')),
            "K: !!binary |\n  " + std::string(70, '/') + "\n  " + std::string(10, '/') + "\n");
  EXPECT_EQ(OneEntry("K", std::string(105, '\xFF')),
            "K: !!binary |\n  " + std::string(70, '/') + "\n  " + std::string(70, '/') + "\n");
  EXPECT_EQ(OneEntry("K", "\xC3\x28"), "K: !!binary wyg=\n");      // bad continuation
  EXPECT_EQ(OneEntry("K", "\xED\xA0\x80"), "K: !!binary 7aCA\n");  // a surrogate
  EXPECT_EQ(OneEntry("K", "\xC0\xAF"), "K: !!binary wK8=\n");      // overlong
  // As keys: the tag counts toward the simple key limit.
  EXPECT_EQ(OneEntry("\xFF", "x"), "!!binary /w==: x\n");
  EXPECT_EQ(OneEntry(std::string(60, '\xFF'), "x"),
            "? !!binary |\n  " + std::string(70, '/') + "\n  " + std::string(10, '/') + "\n: x\n");
}

TEST(YamlWriterTest, WritesCredentialProfiles) {
  const auto profile = [](const std::string& name, const std::string& key,
                          const std::string& secret) {
    return Node::Record({{"profile", Node::Text(name)},
                         {"credentials", Node::Record({{"api_key", Node::Text(key)},
                                                       {"secret", Node::Text(secret)}})}});
  };
  EXPECT_EQ(WriteNode(Node::Sequence(
                {profile("default", "K1", ""), profile("ci", "K 2", "c2VjcmV0+/==")})),
            "- profile: default\n"
            "  credentials:\n"
            "    api_key: K1\n"
            "    secret: \"\"\n"
            "- profile: ci\n"
            "  credentials:\n"
            "    api_key: K 2\n"
            "    secret: c2VjcmV0+/==\n");
  EXPECT_EQ(WriteNode(Node::Sequence({})), "[]\n");
}

TEST(YamlWriterTest, LaysOutRecordsAndSequencesAnywhere) {
  // Records keep their declared order.
  EXPECT_EQ(WriteNode(Node::Record({{"b", Node::Text("1")}, {"a", Node::Text("2")}})),
            "b: \"1\"\na: \"2\"\n");
  EXPECT_EQ(WriteNode(Node::Record({})), "{}\n");
  // A sequence under a key is not indented further.
  EXPECT_EQ(WriteNode(Node::Record({{"list", Node::Sequence({Node::Text("a"), Node::Text("b")})},
                                    {"none", Node::Sequence({})}})),
            "list:\n- a\n- b\nnone: []\n");
  EXPECT_EQ(WriteNode(Node::Sequence({Node::Sequence({Node::Text("a"), Node::Text("b")}),
                                      Node::AbsentMapping(), Node::Text("x\ny")})),
            "- - a\n  - b\n- {}\n- |-\n  x\n  y\n");
}

TEST(YamlWriterTest, WritesKubernetesManifestInKeyOrder) {
  const Node manifest = Node::Mapping(
      {{"apiVersion", Node::Text("v1")},
       {"kind", Node::Text("ConfigMap")},
       {"metadata", Node::Mapping(std::map<std::string, std::string>{{"name", "web"}})},
       {"data", Node::Mapping(std::map<std::string, std::string>{{"PORT", "8080"}})}});
  EXPECT_EQ(WriteNode(manifest),
            "apiVersion: v1\ndata:\n  PORT: \"8080\"\nkind: ConfigMap\nmetadata:\n  name: web\n");
}

TEST(YamlWriterTest, RefusesNestingBeyondAThousandLevels) {
  const auto nested = [](int levels) {
    Node node = Node::Mapping(std::map<std::string, std::string>{{"K", "v"}});
    for (int i = 1; i < levels; ++i) {
      Node::Entries entries;
      entries.emplace_back("a", std::move(node));
      node = Node::Mapping(std::move(entries));
    }
    return node;
  };
  Result<std::string> deepest = Write(nested(1000));
  ASSERT_TRUE(deepest.ok());
  EXPECT_TRUE(deepest->ends_with("\n" + std::string(2 * 999, ' ') + "K: v\n"));
  Result<std::string> too_deep = Write(nested(1001));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "YAML nesting deeper than 1000 levels");
  // Far deeper trees, such as a yamlhead path of many parts would give, are
  // refused and destroyed without exhausting the stack.
  EXPECT_FALSE(Write(nested(100000)).ok());
}

}  // namespace
}  // namespace quelto::yaml
