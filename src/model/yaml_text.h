// The canonical YAML text form: the one way the system writes YAML. The
// config set hash is computed over it, so every byte matters.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/result.h"

namespace quelto::yaml {

// A node to write: a text, a mapping (entries sorted by KeyLess on writing),
// an absent mapping (written like an empty one), a record (fields in declared
// order) or a sequence.
class Node {
 public:
  enum class Kind { kText, kMapping, kAbsentMapping, kRecord, kSequence };
  using Entries = std::vector<std::pair<std::string, Node>>;

  static Node Text(std::string text);
  // A text that a YAML 1.1 reader takes as null, a boolean or a number
  // ("true", "8080", "~") is written plain, so a reader keeps that type;
  // any other text is written as Text writes it.
  static Node Typed(std::string text);
  static Node Mapping(Entries entries);
  static Node Mapping(const std::map<std::string, std::string>& map);
  static Node Mapping(const std::optional<std::map<std::string, std::string>>& map);
  static Node AbsentMapping();
  static Node Record(Entries fields);
  static Node Sequence(std::vector<Node> items);

  Node() = default;
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  // Takes trees of any depth apart without recursion.
  ~Node();

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool typed() const { return typed_; }
  const Entries& entries() const { return entries_; }
  const std::vector<Node>& items() const { return items_; }

 private:
  Kind kind_ = Kind::kText;
  std::string text_;
  bool typed_ = false;
  Entries entries_;
  std::vector<Node> items_;
};

// The deepest tree Write accepts, in mappings/records/sequences.
inline constexpr int kMaxNesting = 1000;

// How texts are quoted. kCanonical is the text form the config set hash is
// computed over and must not change. kPortable also quotes every text that a
// YAML 1.1 reader in common use (the Go yaml.v2 family behind kubectl and
// Helm, PyYAML) would read as anything but that string; the layout is the
// same.
enum class Quoting { kCanonical, kPortable };

// Writes `root` in the text form. Fails only for trees nested more than
// kMaxNesting deep; callers pass the error on.
Result<std::string> Write(const Node& root, Quoting quoting = Quoting::kCanonical);

// The text form of a flat text map (absent map: "{}\n").
std::string WriteStringMap(const std::optional<std::map<std::string, std::string>>& map);
// The same text passed to `sink` in order, in pieces, never held whole: for
// hashing long maps.
void WriteStringMapTo(const std::optional<std::map<std::string, std::string>>& map,
                      const std::function<void(std::string_view)>& sink);

// What a YAML 1.1 reader makes of `text` as an untagged plain scalar.
enum class PlainKind { kNull, kBool, kInt, kFloat, kText };
PlainKind PlainReading(std::string_view text);

// False when a YAML 1.1 reader in common use (the canonical rules, the Go
// yaml.v2 family, PyYAML) may read `text`, written plain, as anything but
// this string: numbers in their syntaxes, dates, the merge key "<<", "=".
bool ReadsAsTextEverywhere(std::string_view text);

// The key order: letters by code point after non-letters, digit runs by value.
// Not transitive on every set, so sort only with a sort that tolerates that.
bool KeyLess(std::string_view a, std::string_view b);

// The keys of `map` in the order the text form writes them.
std::vector<std::string> KeysInWritingOrder(const std::map<std::string, std::string>& map);

}  // namespace quelto::yaml
