/*
 * Checks that YAML text reads back as the yaml::Node it was written from. Reader drives libyaml's
 * event parser and builds a Parsed tree by recursive descent over exactly one document. Comparison
 * then walks the Node and that tree together, recording only the first difference as a slash path
 * with a description. ReadBackDifference returns that description, or an empty string when the two
 * agree.
 */
#include "support/yaml_read_back.h"

#include <yaml.h>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "model/base64.h"
#include "model/json_text.h"
#include "model/yaml_scalar_internal.h"
#include "model/yaml_unicode_internal.h"

namespace quelto::testing {
namespace {

using yaml::Node;

// What libyaml reads: a scalar, a mapping or a sequence.
struct Parsed {
  // Only the fields matching kind are filled: value, tag and style for scalars, keys and values
  // for mappings, items for sequences.
  enum class Kind { kScalar, kMapping, kSequence } kind = Kind::kScalar;
  std::string value;
  std::string tag;
  yaml_scalar_style_t style = YAML_ANY_SCALAR_STYLE;
  // A mapping's entries: keys[i] maps to values[i] (vectors, which may hold
  // the type being defined, where a pair may not).
  std::vector<Parsed> keys;
  std::vector<Parsed> values;
  std::vector<Parsed> items;
};

class Reader {
 public:
  explicit Reader(const std::string& text) {
    yaml_parser_initialize(&parser_);
    // libyaml reads from the string's buffer, so `text` must outlive the reader.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The one document of the stream, or nothing with `error_` set.
  std::optional<Parsed> Document() {
    if (!Expect(YAML_STREAM_START_EVENT) || !Expect(YAML_DOCUMENT_START_EVENT)) return {};
    std::optional<Parsed> root = NodeFrom(Next());
    if (!root || !Expect(YAML_DOCUMENT_END_EVENT) || !Expect(YAML_STREAM_END_EVENT)) return {};
    return root;
  }
  const std::string& error() const { return error_; }

 private:
  // Deletes the event only if parsing filled it.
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
    // Only the first error is kept; problem_mark.line counts from 0.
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

  // Takes an event already read and consumes the events of its contents; an alias or any other
  // unexpected event ends in an error.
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
          // The end event is checked before recursing, so an empty mapping returns with no
          // entries.
          if (key_event->e.type == YAML_MAPPING_END_EVENT) return p;
          std::optional<Parsed> key = NodeFrom(std::move(key_event));
          if (!key) return {};
          // The value's first event is read only after the key's whole subtree has been consumed.
          std::optional<Parsed> value = NodeFrom(Next());
          if (!value) return {};
          p.keys.push_back(std::move(*key));
          p.values.push_back(std::move(*value));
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

class Comparison {
 public:
  explicit Comparison(yaml::Quoting quoting) : quoting_(quoting) {}
  const std::string& difference() const { return difference_; }

  // `where` grows by one segment per level, for example "" at the root, then "/hosts", then
  // "/hosts/0"; once a difference is recorded, every later call returns at once.
  void Same(const Node& node, const Parsed& p, const std::string& where) {
    if (!difference_.empty()) return;
    switch (node.kind()) {
      case Node::Kind::kText:
        if (std::optional<std::string> text = TextOf(p, where); text && *text != node.text()) {
          Differ(where, "read back \"" + *text + "\", wrote \"" + node.text() + "\"");
        }
        return;
      case Node::Kind::kSequence:
        // Sequences must match in length and are compared item by item at equal positions.
        if (p.kind != Parsed::Kind::kSequence || p.items.size() != node.items().size()) {
          Differ(where, "not the sequence written");
          return;
        }
        for (std::size_t i = 0; i < p.items.size(); ++i) {
          Same(node.items()[i], p.items[i], where + "/" + std::to_string(i));
        }
        return;
      case Node::Kind::kRecord:
        // A record must come back as a mapping with the same number of entries and its fields in
        // the written order.
        if (p.kind != Parsed::Kind::kMapping || p.keys.size() != node.entries().size()) {
          Differ(where, "not the record written");
          return;
        }
        for (std::size_t i = 0; i < p.keys.size(); ++i) {
          const std::string& field = node.entries()[i].first;
          std::optional<std::string> key = TextOf(p.keys[i], where);
          if (key && *key != field) Differ(where, "field \"" + *key + "\" for \"" + field + "\"");
          Same(node.entries()[i].second, p.values[i], where + "/" + field);
        }
        return;
      case Node::Kind::kMapping:
      case Node::Kind::kAbsentMapping: {
        if (p.kind != Parsed::Kind::kMapping) {
          Differ(where, "not a mapping");
          return;
        }
        // Written keys are looked up by text, so read-back order is checked only by the KeyLess
        // test below.
        std::map<std::string, const Node*> wanted;
        for (const auto& [key, value] : node.entries()) wanted[key] = &value;
        if (p.keys.size() != wanted.size()) {
          Differ(where, std::to_string(p.keys.size()) + " entries read back, " +
                            std::to_string(wanted.size()) + " written");
          return;
        }
        std::string previous;
        for (std::size_t i = 0; i < p.keys.size() && difference_.empty(); ++i) {
          std::optional<std::string> key = TextOf(p.keys[i], where);
          // A non-scalar key was already recorded as the difference by TextOf.
          if (!key) return;
          auto it = wanted.find(*key);
          if (it == wanted.end()) {
            Differ(where, "unknown key \"" + *key + "\"");
            return;
          }
          // Each key must not sort before the key before it under yaml::KeyLess.
          if (i > 0 && yaml::KeyLess(*key, previous)) {
            Differ(where, "\"" + previous + "\" before \"" + *key + "\"");
          }
          Same(*it->second, p.values[i], where + "/" + *key);
          previous = *key;
        }
        return;
      }
    }
  }

 private:
  void Differ(const std::string& where, const std::string& what) {
    // The root path "" is shown as "/".
    if (difference_.empty()) difference_ = (where.empty() ? "/" : where) + ": " + what;
  }

  // The bytes that a scalar stands for; checks that its style was a fair one.
  std::optional<std::string> TextOf(const Parsed& p, const std::string& where) {
    if (p.kind != Parsed::Kind::kScalar) {
      Differ(where, "a collection where a text was written");
      return {};
    }
    // Base64 under the binary tag may be folded over several lines; newlines are dropped before
    // decoding.
    if (p.tag == kBinaryTag) {
      std::string compact;
      for (char c : p.value) {
        if (c != '\n') compact.push_back(c);
      }
      Result<std::string> bytes = DecodeBase64(compact);
      if (!bytes.ok()) {
        Differ(where, "!!binary that is not base64: " + p.value);
        return {};
      }
      // Binary counts as a difference when its bytes are valid UTF-8, since the comparison expects
      // those written as text.
      if (json::IsValidUtf8(*bytes)) Differ(where, "UTF-8 text written as binary");
      return *bytes;
    }
    if (!p.tag.empty()) Differ(where, "unexpected tag " + p.tag);
    // A plain scalar must read back as text, neither as another kind of value nor as a sexagesimal
    // number.
    if (p.style == YAML_PLAIN_SCALAR_STYLE &&
        (yaml::PlainReading(p.value) != yaml::PlainKind::kText || yaml::IsSexagesimal(p.value))) {
      Differ(where, "plain scalar that is not read as a text: " + p.value);
    }
    // Portable quoting adds the stricter rule that every reader takes the plain scalar as text.
    if (p.style == YAML_PLAIN_SCALAR_STYLE && quoting_ == yaml::Quoting::kPortable &&
        !yaml::ReadsAsTextEverywhere(p.value)) {
      Differ(where, "plain scalar that some reader takes as other than text: " + p.value);
    }
    // Returned even when flagged above; Differ keeps only the first difference.
    return p.value;
  }

  yaml::Quoting quoting_;
  std::string difference_;
};

}  // namespace

std::string ReadBackDifference(const yaml::Node& node, const std::string& text,
                               yaml::Quoting quoting) {
  Reader reader(text);
  std::optional<Parsed> parsed = reader.Document();
  // A parse failure is reported instead of any comparison.
  if (!parsed) return reader.error().empty() ? "libyaml read nothing" : reader.error();
  Comparison comparison(quoting);
  comparison.Same(node, *parsed, "");
  return comparison.difference();
}

}  // namespace quelto::testing
