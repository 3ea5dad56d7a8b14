/*
 * Tests the JSON helpers: Quote and Writer produce compact text, ParseDocument and ParseFirstValue
 * read into nlohmann::json and word their errors, FindMember looks members up, and TypeError words
 * kind mismatches. Several of these messages appear word for word in the config-map decode
 * expectations.
 */
#include "model/json_text.h"

#include <gtest/gtest.h>

namespace quelto::json {
namespace {

// Only JSON's own escapes plus <, >, & and the line and paragraph separators are escaped; DEL, C1
// controls and U+2028's neighbour U+202A pass raw. The five-byte f8 sequence gives five U+FFFD.
TEST(JsonWriterTest, EscapesStrings) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x00\x01\x08\x0c\x1f"sv, R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},                          // DEL as it is
      {"\xc2\x80\xc2\x9f", "\"\xc2\x80\xc2\x9f\""},  // C1 controls as they are
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},
      {"é€😀", "\"é€😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself passes through
      // Each byte of an invalid sequence becomes one U+FFFD.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short at the end
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},                    // cut short before ASCII
      {"\x80", R"("\ufffd")"},                                // lone continuation byte
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << Quote(c.in);
}

// StringMap writes keys in byte order: B (0x42) before b (0x62), and é, led by 0xC3, last. An
// absent optional map writes null, an empty one {}.
TEST(JsonWriterTest, WritesCompactRecordsAndSortedMaps) {
  Writer w;
  // clang-format off
  w.BeginObject()
      .Key("a").String("x")
      .Key("n").Int(-42)
      .Key("map").StringMap(std::map<std::string, std::string>{
          {"b", "2"}, {"B", "1"}, {"\xc3\xa9", "3"}})
      .Key("absent").StringMap(std::optional<std::map<std::string, std::string>>())
      .Key("empty").StringMap(std::map<std::string, std::string>{})
      .Key("list").BeginArray().String("1").Null().BeginObject().EndObject().EndArray()
      .Key("z").Null()
      .EndObject();
  // clang-format on
  EXPECT_EQ(w.text(),
            "{\"a\":\"x\",\"n\":-42,\"map\":{\"B\":\"1\",\"b\":\"2\",\"\xc3\xa9\":\"3\"},"
            "\"absent\":null,\"empty\":{},\"list\":[\"1\",null,{}],\"z\":null}");
}

// -2.5e1 is held as a floating number and dumps as -25.0, while 1 and 0 stay integers; \/ reads as
// /.
TEST(JsonReaderTest, ReadsValues) {
  Result<nlohmann::json> v = ParseDocument(
      " {\"s\":\"a\\u00e9\\n\\/\\\"\",\"n\":[1,-2.5e1,0,true,false,null],\"o\":{},\"a\":[]} ");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ((*v)["s"], "a\xc3\xa9\n/\"");
  EXPECT_EQ((*v)["n"].dump(), "[1,-25.0,0,true,false,null]");
  EXPECT_TRUE((*v)["o"].is_object());
  EXPECT_TRUE((*v)["a"].is_array());
}

TEST(JsonReaderTest, BytesThatAreNotUtf8ReadAsReplacementCharacters) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},  // escaped pair
      {"\"\\ud83dx\"", "\xef\xbf\xbdx"},           // lone high surrogate
      {"\"\\ude00\"", "\xef\xbf\xbd"},             // lone low surrogate
      {"\"\\ud83d\\u0041\"",
       "\xef\xbf\xbd"
       "A"},
      {"\"é\"", "é"},
  };
  for (const Case& c : cases) {
    Result<nlohmann::json> v = ParseDocument(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->get<std::string>(), c.out) << c.in;
  }
}

// Input that stops anywhere, even inside the literal nul, gives unexpected end of JSON input. 01
// reads 0 as a whole value, so 1 counts as text after the top-level value.
TEST(JsonReaderTest, SyntaxErrorsSayWhatWasFound) {
  struct Case {
    std::string_view in;
    std::string_view document_error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", "invalid character '\"' after object key:value pair"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    Result<nlohmann::json> v = ParseDocument(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.error().message(), c.document_error) << c.in;
  }
}

// Reading stops after one complete value, so 123abc gives 123 and truex gives true; blank input
// gives EOF and a value cut short gives unexpected EOF, unlike ParseDocument's wording.
TEST(JsonReaderTest, FirstValueIgnoresWhatFollows) {
  struct Case {
    std::string_view in;
    std::string_view dumped;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"{\"a\":\"b\"}\ntrailing garbage", R"({"a":"b"})", true},
      {"[1]]", "[1]", true},
      {"123abc", "123", true},
      {"truex", "true", true},
      {"", "EOF", false},
      {" \r\n\t", "EOF", false},
      {"{\"a\":", "unexpected EOF", false},
      {"x", "invalid character 'x' looking for beginning of value", false},
  };
  for (const Case& c : cases) {
    Result<nlohmann::json> v = ParseFirstValue(c.in);
    ASSERT_EQ(v.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? v->dump() : v.error().message(), c.dumped) << c.in;
  }
}

// 200000 nested arrays fail with exceeded max depth while 1000 read, so the limit lies between the
// two.
TEST(JsonReaderTest, DeepNestingIsRefusedWithoutRecursion) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  Result<nlohmann::json> v = ParseDocument(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "exceeded max depth");

  const std::string ok = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(ParseDocument(ok).ok());
}

// An exact match wins over an earlier member differing only in case; without one a
// case-insensitive match is used; a non-object gives nullptr.
TEST(JsonReaderTest, FindsMembersExactlyThenIgnoringCase) {
  const nlohmann::json o = *ParseDocument(R"({"Name":"upper","name":"exact","STATE":"s"})");
  ASSERT_NE(FindMember(o, "name"), nullptr);
  EXPECT_EQ(*FindMember(o, "name"), "exact");
  ASSERT_NE(FindMember(o, "state"), nullptr);
  EXPECT_EQ(*FindMember(o, "state"), "s");
  EXPECT_EQ(FindMember(o, "hash"), nullptr);
  EXPECT_EQ(FindMember(nlohmann::json::array(), "name"), nullptr);
}

// The kind word comes from the JSON value, while field and type names are copied as given.
TEST(JsonReaderTest, TypeErrorNamesTheFoundKind) {
  EXPECT_EQ(TypeError(nlohmann::json(1), "name", "string").message(),
            "json: cannot unmarshal number into field \"name\" of type string");
  EXPECT_EQ(TypeError(nlohmann::json(true), "name", "string").message(),
            "json: cannot unmarshal bool into field \"name\" of type string");
  EXPECT_EQ(TypeError(nlohmann::json::array(), "k", "string").message(),
            "json: cannot unmarshal array into field \"k\" of type string");
}

}  // namespace
}  // namespace quelto::json
