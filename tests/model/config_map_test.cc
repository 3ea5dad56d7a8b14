/*
 * Checks the config-set record: its hash of the canonical YAML text of its key-values, its JSON
 * form, decoding JSON over an existing record, the name rule, and building a record from a YAML
 * file stream. Most tests compare whole ToJson strings, so they also fix the member order
 * (account_id, name, key_values, state, hash) and the escaping. The decode cases start from a
 * record that already holds values, so what a decode keeps, replaces or leaves after an error is
 * visible.
 */
#include "model/config_map.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/temp_dir.h"

namespace quelto {
namespace {

// An empty map and an absent one share this hash, since both write the same text.
constexpr std::string_view kEmptyHash =
    "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356";  // of "{}\n"
// Creation, EnsureHash and the file reader must all give this same value for MODE=fast, PORT=8080.
constexpr std::string_view kModePortHash =
    "0cbf327ea9f85a9534f35e2d3386226324b2100823781b44b4175407c173d13d";  // MODE/PORT example

// An absent map hashes like an empty one, so the hash cannot tell them apart, though ToJson writes
// null for one and {} for the other.
TEST(ConfigMapTest, HashesTheCanonicalYamlText) {
  EXPECT_EQ(*HashKeyValues(KeyValues{}), kEmptyHash);
  EXPECT_EQ(*HashKeyValues(std::nullopt), kEmptyHash);
  EXPECT_EQ(*HashKeyValues(KeyValues{{"MODE", "fast"}, {"PORT", "8080"}}), kModePortHash);
  // Of "K: |+\n  a\n\u2028": no line feed after the final line separator.
  EXPECT_EQ(*HashKeyValues(KeyValues{{"K", "a\n\xE2\x80\xA8"}}),
            "ba71df6131bbb59df6c6f49c10e8fe16217f19a2fe330709d78c6f751398e5b8");
}

// NewConfigMap sets state to writable, leaves account_id empty and fills the hash; an absent map
// stays null in the JSON but still gets the empty-map hash.
TEST(ConfigMapTest, NewConfigMapIsWritableWithItsHash) {
  Result<ConfigMap> m = NewConfigMap("web", KeyValues{{"MODE", "fast"}, {"PORT", "8080"}});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->ToJson(),
            R"({"account_id":"","name":"web","key_values":{"MODE":"fast","PORT":"8080"},)"
            R"("state":"writable","hash":")" +
                std::string(kModePortHash) + "\"}");

  Result<ConfigMap> absent = NewConfigMap("x", std::nullopt);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->ToJson(),
            R"({"account_id":"","name":"x","key_values":null,"state":"writable","hash":")" +
                std::string(kEmptyHash) + "\"}");
}

TEST(ConfigMapTest, ToJsonEscapesAsJsonText) {
  ConfigMap m;
  m.name = "a<b>";
  m.key_values = KeyValues{{"K", "x&\xff"}};
  EXPECT_EQ(
      m.ToJson(),
      R"({"account_id":"","name":"a\u003cb\u003e","key_values":{"K":"x\u0026\ufffd"},"state":"","hash":""})");
}

// A non-empty hash is never recomputed, so after editing key_values a caller must clear hash for
// EnsureHash to give a fresh one.
TEST(ConfigMapTest, EnsureHashOnlyFillsAnEmptyHash) {
  ConfigMap m;
  m.key_values = KeyValues{{"MODE", "fast"}, {"PORT", "8080"}};
  ASSERT_TRUE(m.EnsureHash().ok());
  EXPECT_EQ(m.hash, kModePortHash);

  m.hash = "stale";
  ASSERT_TRUE(m.EnsureHash().ok());
  EXPECT_EQ(m.hash, "stale");
}

// An empty value counts as found; only a missing key, or any key once the map is absent, gives
// kInvalidKey with the message Invalid key.
TEST(ConfigMapTest, ValueFor) {
  ConfigMap m;
  m.key_values = KeyValues{{"EMPTY", ""}, {"A", "1"}};
  EXPECT_EQ(*m.ValueFor("A"), "1");
  ASSERT_TRUE(m.ValueFor("EMPTY").ok());
  EXPECT_EQ(*m.ValueFor("EMPTY"), "");
  Result<std::string> missing = m.ValueFor("B");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorCode::kInvalidKey));
  EXPECT_EQ(missing.error().message(), "Invalid key");

  m.key_values.reset();
  EXPECT_FALSE(m.ValueFor("A").ok());
}

// A 64-character name passes; empty names, blanks, dots, slashes, non-ASCII letters and line
// breaks are refused.
TEST(ConfigMapTest, NameRule) {
  EXPECT_TRUE(IsValidConfigSetName(std::string(64, 'a')));
  EXPECT_TRUE(IsValidConfigSetName("web_01-A"));
  for (std::string_view bad : {"", "a b", "a.b", "caf\xc3\xa9", "a/b", "a\n"}) {
    EXPECT_FALSE(IsValidConfigSetName(bad)) << bad;
  }
}

TEST(ConfigMapDecodeTest, ReadingRules) {
  struct Case {
    const char* what;
    std::string_view json;
    std::string_view want_json;   // ToJson of the record decoded over `Start()`
    std::string_view want_error;  // empty: no error
  };
  // Every case decodes into a record that already holds values, so kept
  // values are visible.
  auto start = [] {
    ConfigMap m;
    m.account_id = "acct";
    m.name = "old";
    m.key_values = KeyValues{{"OLD", "1"}};
    m.state = "locked";
    m.hash = "h";
    return m;
  };
  // A type error does not stop decoding: the faulty member keeps its old value, a bad entry inside
  // key_values becomes the empty text, other members still decode and the first error is returned.
  // A syntax error leaves the whole record untouched.
  const Case cases[] = {
      {"all members",
       R"({"account_id":"a","name":"n","key_values":{"K":"v"},"state":"writable","hash":"x"})",
       R"({"account_id":"a","name":"n","key_values":{"K":"v"},"state":"writable","hash":"x"})", ""},
      {"case-insensitive names, unknown ignored, missing kept",
       R"({"NAME":"n","Key_Values":{},"other":1})",
       R"({"account_id":"acct","name":"n","key_values":{},"state":"locked","hash":"h"})", ""},
      {"exact name wins over a case-insensitive one", R"({"Name":"upper","name":"exact"})",
       R"({"account_id":"acct","name":"exact","key_values":{"OLD":"1"},"state":"locked","hash":"h"})",
       ""},
      {"null key_values gives an absent map", R"({"key_values":null})",
       R"({"account_id":"acct","name":"old","key_values":null,"state":"locked","hash":"h"})", ""},
      {"null text keeps its value", R"({"name":null})",
       R"({"account_id":"acct","name":"old","key_values":{"OLD":"1"},"state":"locked","hash":"h"})",
       ""},
      {"number for a text: other members still decoded", R"({"name":5,"state":"writable"})",
       R"({"account_id":"acct","name":"old","key_values":{"OLD":"1"},"state":"writable","hash":"h"})",
       "json: cannot unmarshal number into field \"name\" of type string"},
      {"entry that is not a text", R"({"key_values":{"A":"1","B":2},"hash":"x"})",
       R"({"account_id":"acct","name":"old","key_values":{"A":"1","B":""},"state":"locked","hash":"x"})",
       "json: cannot unmarshal number into field \"key_values\" of type string"},
      {"key_values not an object", R"({"key_values":["a"],"name":"n"})",
       R"({"account_id":"acct","name":"n","key_values":{"OLD":"1"},"state":"locked","hash":"h"})",
       "json: cannot unmarshal array into field \"key_values\" of type map[string]string"},
      {"first type error is returned", R"({"account_id":true,"state":[]})",
       R"({"account_id":"acct","name":"old","key_values":{"OLD":"1"},"state":"locked","hash":"h"})",
       "json: cannot unmarshal bool into field \"account_id\" of type string"},
      {"invalid JSON decodes nothing", R"({"name":"n",)",
       R"({"account_id":"acct","name":"old","key_values":{"OLD":"1"},"state":"locked","hash":"h"})",
       "unexpected end of JSON input"},
      {"trailing text is invalid", R"({"name":"n"} x)",
       R"({"account_id":"acct","name":"old","key_values":{"OLD":"1"},"state":"locked","hash":"h"})",
       "invalid character 'x' after top-level value"},
      {"null document changes nothing", "null",
       R"({"account_id":"acct","name":"old","key_values":{"OLD":"1"},"state":"locked","hash":"h"})",
       ""},
      {"not an object", "[]",
       R"({"account_id":"acct","name":"old","key_values":{"OLD":"1"},"state":"locked","hash":"h"})",
       "json: cannot unmarshal array into value of type ConfigMap"},
      {"invalid UTF-8 reads as U+FFFD", "{\"name\":\"a\xff\"}",
       "{\"account_id\":\"acct\",\"name\":\"a\xef\xbf\xbd\",\"key_values\":{\"OLD\":\"1\"},"
       "\"state\":\"locked\",\"hash\":\"h\"}",
       ""},
  };
  for (const Case& c : cases) {
    ConfigMap m = start();
    Status s = DecodeConfigMap(c.json, m);
    EXPECT_EQ(s.message(), c.want_error) << c.what;
    EXPECT_EQ(m.ToJson(), c.want_json) << c.what;
  }
}

// With the third argument true only the first JSON value is read; empty input then gives EOF
// instead of the whole-document wording.
TEST(ConfigMapDecodeTest, FirstValueOnlyIgnoresWhatFollows) {
  ConfigMap m;
  ASSERT_TRUE(DecodeConfigMap("{\"name\":\"web\"}\n<html>", m, true).ok());
  EXPECT_EQ(m.name, "web");
  EXPECT_EQ(DecodeConfigMap("", m, true).message(), "EOF");
}

// An empty key and a value with line separators and HTML characters survive the trip, both as JSON
// text and as the map.
TEST(ConfigMapDecodeTest, RoundTripsToJson) {
  ConfigMap m = *NewConfigMap("web", KeyValues{{"A", "x<y>\n\xe2\x80\xa8"}, {"", "empty key"}});
  ConfigMap back;
  ASSERT_TRUE(DecodeConfigMap(m.ToJson(), back).ok());
  EXPECT_EQ(back.ToJson(), m.ToJson());
  EXPECT_EQ(back.key_values, m.key_values);
}

// Writes the content to env.yaml in a per-test temporary directory and hands over an open stream,
// which this helper closes once NewConfigMapFromFile returns.
class ConfigMapFileTest : public ::testing::Test {
 protected:
  Result<ConfigMap> FromFile(const std::string& content) {
    const std::string path = dir_.WriteFile("env.yaml", content);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    Result<ConfigMap> m = NewConfigMapFromFile("web", f, path);
    std::fclose(f);
    return m;
  }
  testing::TempDir dir_;
};

// An empty file gives an empty map, a file holding only ~ an absent one; both hash like {}.
TEST_F(ConfigMapFileTest, BuildsTheRecordFromTheFile) {
  Result<ConfigMap> m = FromFile("MODE: fast\nPORT: 8080\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->name, "web");
  EXPECT_EQ(m->state, "writable");
  EXPECT_EQ(m->account_id, "");
  EXPECT_EQ(m->hash, kModePortHash);

  m = FromFile("");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->key_values, KeyValues{});
  EXPECT_EQ(m->hash, kEmptyHash);

  m = FromFile("~\n");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->key_values.has_value());
  EXPECT_EQ(m->hash, kEmptyHash);
}

// The message puts the fixed first line before the reader's reason with its line and column.
TEST_F(ConfigMapFileTest, ParseFailureIsIncompatibleYaml) {
  Result<ConfigMap> m = FromFile("A:\n  B: c\n");
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(ErrorCode::kIncompatibleYaml));
  EXPECT_EQ(m.error().message(),
            "YAML must be only one level of key:values\n"
            "a mapping where a text value belongs at line 2, column 3");
}

// /dev/zero never ends, so passing shows the reading stops and fails with kIncompatibleYaml.
TEST_F(ConfigMapFileTest, EndlessStreamFailsInsteadOfExhaustingMemory) {
  std::FILE* f = std::fopen("/dev/zero", "rb");
  ASSERT_NE(f, nullptr);
  Result<ConfigMap> m = NewConfigMapFromFile("web", f, "/dev/zero");
  std::fclose(f);
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(ErrorCode::kIncompatibleYaml));
}

// The message names the path argument as given, not the path the stream was opened from.
TEST_F(ConfigMapFileTest, ReadFailureNamesThePath) {
  // Reading a directory stream fails with EISDIR.
  std::FILE* f = std::fopen(dir_.path().c_str(), "r");
  ASSERT_NE(f, nullptr);
  Result<ConfigMap> m = NewConfigMapFromFile("web", f, "some/dir");
  std::fclose(f);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "read some/dir: is a directory");
}

}  // namespace
}  // namespace quelto
