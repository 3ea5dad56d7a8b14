// Property check: whatever nodes are written, a YAML reader (libyaml) reads
// back exactly the same texts, keys in writing order, and no plain scalar
// that it would take as anything but a text.
#include <gtest/gtest.h>
#include <yaml.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model/base64.h"
#include "model/env_file.h"
#include "model/yaml_scalar_internal.h"
#include "model/yaml_text.h"
#include "model/yaml_unicode_internal.h"

namespace quelto::yaml {
namespace {

// What libyaml reads: a scalar, a mapping or a sequence.
struct Parsed {
  enum class Kind { kScalar, kMapping, kSequence } kind = Kind::kScalar;
  std::string value;
  std::string tag;
  yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
  std::vector<std::pair<Parsed, Parsed>> pairs;
  std::vector<Parsed> items;
};

class Reader {
 public:
  explicit Reader(const std::string& text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }

  // The one document of the stream, or nothing with `error_` set.
  std::optional<Parsed> Document() {
    if (!Expect(YAML_STREAM_START_EVENT) || !Expect(YAML_DOCUMENT_START_EVENT)) return {};
    std::optional<Parsed> root = NodeFrom(Next());
    if (!root || !Expect(YAML_DOCUMENT_END_EVENT) || !Expect(YAML_STREAM_END_EVENT)) return {};
    return root;
  }
  const std::string& error() const { return error_; }

 private:
  struct Event {
    yaml_event_t e{};
    bool ok = false;
    ~Event() {
      if (ok) yaml_event_delete(&e);
    }
  };

  std::unique_ptr<Event> Next() {
    auto ev = std::make_unique<Event>();
    ev->ok = yaml_parser_parse(&parser_, &ev->e) != 0;
    if (!ev->ok && error_.empty()) {
      error_ = std::string("parse error: ") + (parser_.problem ? parser_.problem : "?") +
               " at line " + std::to_string(parser_.problem_mark.line + 1);
    }
    return ev;
  }

  bool Expect(yaml_event_type_t type) {
    auto ev = Next();
    if (!ev->ok) return false;
    if (ev->e.type != type) {
      error_ = "unexpected event " + std::to_string(ev->e.type);
      return false;
    }
    return true;
  }

  std::optional<Parsed> NodeFrom(std::unique_ptr<Event> ev) {
    if (!ev->ok) return {};
    Parsed p;
    switch (ev->e.type) {
      case YAML_SCALAR_EVENT: {
        const auto& s = ev->e.data.scalar;
        p.value.assign(reinterpret_cast<const char*>(s.value), s.length);
        if (s.tag != nullptr) p.tag = reinterpret_cast<const char*>(s.tag);
        p.style = s.style;
        return p;
      }
      case YAML_MAPPING_START_EVENT:
        p.kind = Parsed::Kind::kMapping;
        for (;;) {
          auto key_event = Next();
          if (!key_event->ok) return {};
          if (key_event->e.type == YAML_MAPPING_END_EVENT) return p;
          std::optional<Parsed> key = NodeFrom(std::move(key_event));
          if (!key) return {};
          std::optional<Parsed> value = NodeFrom(Next());
          if (!value) return {};
          p.pairs.emplace_back(std::move(*key), std::move(*value));
        }
      case YAML_SEQUENCE_START_EVENT:
        p.kind = Parsed::Kind::kSequence;
        for (;;) {
          auto item_event = Next();
          if (!item_event->ok) return {};
          if (item_event->e.type == YAML_SEQUENCE_END_EVENT) return p;
          std::optional<Parsed> item = NodeFrom(std::move(item_event));
          if (!item) return {};
          p.items.push_back(std::move(*item));
        }
      default:
        error_ = "unexpected event " + std::to_string(ev->e.type);
        return {};
    }
  }

  yaml_parser_t parser_{};
  std::string error_;
};

constexpr const char* kBinaryTag = "tag:yaml.org,2002:binary";

// The bytes that a scalar stands for; checks that its style was a fair one.
std::string TextOf(const Parsed& p) {
  EXPECT_EQ(p.kind, Parsed::Kind::kScalar);
  if (p.tag == kBinaryTag) {
    std::string compact;
    for (char c : p.value) {
      if (c != '\n') compact.push_back(c);
    }
    Result<std::string> bytes = DecodeBase64(compact);
    EXPECT_TRUE(bytes.ok()) << p.value;
    EXPECT_FALSE(bytes.ok() && IsValidUtf8(*bytes)) << "UTF-8 text written as binary";
    return bytes.ok() ? *bytes : std::string();
  }
  EXPECT_EQ(p.tag, "");
  if (p.style == YAML_PLAIN_SCALAR_STYLE) {
    EXPECT_EQ(PlainReading(p.value), PlainKind::kText) << "plain: " << p.value;
    EXPECT_FALSE(IsSexagesimal(p.value)) << "plain: " << p.value;
  }
  return p.value;
}

void ExpectSame(const Node& node, const Parsed& p, const std::string& where) {
  SCOPED_TRACE(where);
  switch (node.kind()) {
    case Node::Kind::kText:
      EXPECT_EQ(TextOf(p), node.text());
      return;
    case Node::Kind::kSequence:
      ASSERT_EQ(p.kind, Parsed::Kind::kSequence);
      ASSERT_EQ(p.items.size(), node.items().size());
      for (std::size_t i = 0; i < p.items.size(); ++i) {
        ExpectSame(node.items()[i], p.items[i], where + "/" + std::to_string(i));
      }
      return;
    case Node::Kind::kRecord:
      ASSERT_EQ(p.kind, Parsed::Kind::kMapping);
      ASSERT_EQ(p.pairs.size(), node.entries().size());
      for (std::size_t i = 0; i < p.pairs.size(); ++i) {
        EXPECT_EQ(TextOf(p.pairs[i].first), node.entries()[i].first);
        ExpectSame(node.entries()[i].second, p.pairs[i].second,
                   where + "/" + node.entries()[i].first);
      }
      return;
    case Node::Kind::kMapping:
    case Node::Kind::kAbsentMapping: {
      ASSERT_EQ(p.kind, Parsed::Kind::kMapping);
      std::map<std::string, const Node*> wanted;
      for (const auto& [key, value] : node.entries()) wanted[key] = &value;
      ASSERT_EQ(p.pairs.size(), wanted.size());
      std::string previous;
      for (std::size_t i = 0; i < p.pairs.size(); ++i) {
        const std::string key = TextOf(p.pairs[i].first);
        auto it = wanted.find(key);
        ASSERT_NE(it, wanted.end()) << "unknown key " << key;
        if (i > 0) {
          EXPECT_FALSE(KeyLess(key, previous)) << previous << " before " << key;
        }
        ExpectSame(*it->second, p.pairs[i].second, where + "/" + key);
        previous = key;
      }
      return;
    }
  }
}

// Random texts built from pieces that each exercise a rule of the writer.
class TextSource {
 public:
  // `breaks`: texts of letters, blanks and every kind of line break, often
  // ending in breaks, so that literal blocks end in each of them.
  explicit TextSource(unsigned seed, bool breaks = false) : rng_(seed), breaks_(breaks) {}

  std::string Text() {
    if (breaks_) return BreakText();
    static const std::vector<std::string> kWhole = {
        "",     "~",  "null",  "y",     "No",   "true",         "1",    "-1",  "+1",   "0x1F",
        "017",  "08", "1_000", "0b101", "-0b1", ".5",           "1e+5", "1e5", ".inf", "12:30",
        "1:60", "-",  "?",     ":",     "- x",  "---",          "...",  "#",   "'",    "\"",
        "a: b", "x:", " ",     "\n",    "\n\n", "\xEF\xBB\xBF", "<<"};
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
    const unsigned pick = Below(100);
    if (pick < 12) return kWhole[Below(kWhole.size())];
    std::string out;
    const unsigned n = pick < 25 ? 40 + Below(60) : Below(14);
    for (unsigned i = 0; i < n; ++i) out += kPieces[Below(kPieces.size())];
    if (Below(40) == 0) out += "\xFF";  // not UTF-8
    if (Below(60) == 0) out.insert(0, std::string(1, static_cast<char>(0x80 + Below(0x40))));
    return out;
  }

  Node Mapping(int depth) {
    Node::Entries entries;
    const unsigned n = Below(9);
    for (unsigned i = 0; i < n; ++i) entries.emplace_back(Text(), Value(depth));
    // Keys must be unique for the comparison; keep the first of each.
    Node::Entries unique;
    std::map<std::string, bool> seen;
    for (auto& entry : entries) {
      if (seen.emplace(entry.first, true).second) unique.push_back(std::move(entry));
    }
    return Node::Mapping(std::move(unique));
  }

  Node Value(int depth) {
    const unsigned pick = Below(100);
    if (depth >= 3 || pick < 75) return Node::Text(Text());
    if (pick < 88) return Mapping(depth + 1);
    if (pick < 91) return Node::AbsentMapping();
    std::vector<Node> items;
    const unsigned n = Below(4);
    for (unsigned i = 0; i < n; ++i) {
      items.push_back(Below(2) == 0 ? Node::Text(Text())
                                    : Node::Record({{"profile", Node::Text(Text())},
                                                    {"credentials", Value(depth + 1)}}));
    }
    return Node::Sequence(std::move(items));
  }

  unsigned Below(std::size_t n) { return static_cast<unsigned>(rng_() % n); }

 private:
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
    for (unsigned i = 0; i < trailing; ++i) out += kBreaks[Below(Below(2) == 0 ? 2 : kBreaks.size())];
    return out;
  }

  std::mt19937 rng_;
  bool breaks_;
};

// The last line ends like every other: in a line feed, or in the U+2028 or
// U+2029 that ends a literal block.
bool EndsInLineBreak(const std::string& text) {
  return text.ends_with("\n") || text.ends_with("\xE2\x80\xA8") || text.ends_with("\xE2\x80\xA9");
}

void ExpectRoundTrip(const Node& node, const std::string& text) {
  Reader reader(text);
  std::optional<Parsed> parsed = reader.Document();
  ASSERT_TRUE(parsed.has_value()) << reader.error() << "\n" << text;
  ASSERT_NO_FATAL_FAILURE(ExpectSame(node, *parsed, "")) << text;
}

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
    const Node node = source.Below(5) == 0 ? source.Value(0) : source.Mapping(0);
    Result<std::string> text = Write(node);
    ASSERT_TRUE(text.ok());
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(node, *text)) << "round " << round;
  }
}

TEST(YamlRoundTripTest, TextsFullOfLineBreaksReadBackUnchanged) {
  TextSource source(2028, /*breaks=*/true);
  for (int round = 0; round < 1500; ++round) {
    std::map<std::string, std::string> map;
    const unsigned n = 1 + source.Below(6);
    for (unsigned i = 0; i < n; ++i) map[source.Text()] = source.Text();
    const std::string text = WriteStringMap(map);
    ASSERT_TRUE(EndsInLineBreak(text)) << text;
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(Node::Mapping(map), text)) << "flat round " << round;
    // What `env --env-output yaml` writes, `import` reads back unchanged.
    Result<std::optional<KeyValues>> imported = ReadEnvFile(text);
    ASSERT_TRUE(imported.ok() && imported->has_value()) << text;
    ASSERT_EQ(**imported, map) << text;
  }
  for (int round = 0; round < 800; ++round) {
    const Node node = source.Below(5) == 0 ? source.Value(0) : source.Mapping(0);
    Result<std::string> text = Write(node);
    ASSERT_TRUE(text.ok());
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(node, *text)) << "nested round " << round;
  }
}

}  // namespace
}  // namespace quelto::yaml
