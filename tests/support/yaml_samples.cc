/*
 * Draws YAML writer inputs from a seeded splitmix64 stream: Key and Text concatenate randomly
 * picked pieces from fixed tables, and FlatMap and Tree assemble them into maps and node trees.
 * Every choice goes through Below, so each call consumes the shared state_ in a fixed order. The
 * same seed and the same sequence of calls therefore give the same samples.
 */
#include "support/yaml_samples.h"

#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

namespace quelto::testing {
namespace {

using yaml::Node;

// Pieces that each touch a rule: indicators, blanks and breaks of every kind,
// YAML 1.1 words, escapes, letters and digits outside ASCII, bytes that are
// not UTF-8.
constexpr std::string_view kPieces[] = {
    "a", "b", "Z", "port", "x", "0", "1", "9", "42", "007", " ", " ", "  ", ":", ": ", "#", " #",
    "-", "- ", "?", "? ", "'", "\"", "\\", "\n", "\n", "\n\n", "\t", "\r", std::string_view("\0", 1),
    "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF", "\xC2\xA0", "\xC3\xA9", "\xC3\x97",
    "\xF0\x9F\x98\x80", "\x7F", "\xC2\x9F", "\xEF\xBF\xBE", "\xEF\xBF\xBD", ".", "_", "+", "!", "|",
    ">", "@", "`", "{", "}", "[", "]", ",", "&", "*", "%", "~", "---", "...", "true", "null",
    "1e+5", "12:30", "abcdefghij", "\xD9\xA3", "\xEF\xBC\x91", "\xE4\xB8\x80", "word ",
    "long words here ", "\x01", "\x1B", "<<", "=", "0x1F", "0b1",
    ".5", ".inf", "yes", "~", "\xF0\x9D\x9F\x8E"};

// Texts used whole as a key or text, unchanged.
constexpr std::string_view kWhole[] = {
    "", "~", "null", "y", "No", "true", "1", "-1", "+1", "0x1F", "017", "08", "1_000", "0b101",
    "-0b1", ".5", "1e+5", "1e5", ".inf", "12:30", "1:60", "-", "?", ":", "- x", "---", "...",
    "#", "'", "\"", "a: b", "x:", " ", "\n", "\n\n", "\xEF\xBB\xBF", "<<", "=", "2001-12-14",
    "1.5e300", "1e999", "-.5e-3", "0o17", "+.INF"};

// Pieces that Key joins when it builds a key from parts.
constexpr std::string_view kKeyParts[] = {
    "DB", "HOST", "PORT", "_", "-", ".", "1", "2", "10", "0", "00", "9", "19",
    "18446744073709551616", "9223372036854775808", "x", "X", "\xC3\xA9", "\xC3\x97", "\xD9\xA2",
    "\xEF\xBC\x91", "\xE4\xB8\x80", " ", "\n", "a", "Z", "\xF0\x9D\x9F\x8E", "\xF0\x9F\x98\x80"};

}  // namespace

std::uint64_t YamlSamples::Next() {
  // splitmix64: fixed output for a seed, unlike the standard distributions.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string YamlSamples::Key() {
  // Of the 100 picks, 0–9 give a whole text, 10–14 a full Text, 15–17 a key of 30–69 parts, and
  // the rest a key of 1–5 parts.
  const std::size_t pick = Below(100);
  if (pick < 10) return std::string(kWhole[Below(std::size(kWhole))]);
  if (pick < 15) return Text();
  std::string out;
  // Now and then a key too long to be a simple key.
  const std::size_t n = pick < 18 ? 30 + Below(40) : 1 + Below(5);
  for (std::size_t i = 0; i < n; ++i) out += kKeyParts[Below(std::size(kKeyParts))];
  // One call in 30 inserts one of two byte strings, at any position including the end, since the
  // bound is size + 1.
  if (Below(30) == 0) out.insert(Below(out.size() + 1), Below(2) == 0 ? "\xFF" : "\xC3");
  return out;
}

std::string YamlSamples::Text() {
  const std::size_t pick = Below(100);
  if (pick < 12) return std::string(kWhole[Below(std::size(kWhole))]);
  std::string out;
  // Long texts fold, at 80 columns counted in characters.
  const std::size_t n = pick < 25 ? 40 + Below(60) : Below(14);
  for (std::size_t i = 0; i < n; ++i) out += kPieces[Below(std::size(kPieces))];
  // Prepends one byte in 0x80–0xBF, a UTF-8 continuation byte with no lead byte.
  if (Below(60) == 0) out.insert(0, std::string(1, static_cast<char>(0x80 + Below(0x40))));
  if (Below(40) == 0) out.insert(Below(out.size() + 1), Below(2) == 0 ? "\xFF" : "\xED\xA0\x80");
  // Base64 of long binary texts spans several lines.
  if (Below(50) == 0) out += std::string(60 + Below(80), '\xFE');
  return out;
}

std::map<std::string, std::string> YamlSamples::FlatMap() {
  std::map<std::string, std::string> map;
  // Duplicate keys are dropped by emplace, which keeps the first value, so the map may hold fewer
  // than n entries.
  const std::size_t n = Below(12);
  for (std::size_t i = 0; i < n; ++i) {
    // Key is drawn in its own statement so that it always comes before Text, whatever order the
    // compiler evaluates arguments in.
    std::string key = Key();
    map.emplace(std::move(key), Text());
  }
  return map;
}

Node YamlSamples::Tree(int depth) {
  // At depth 3 the pick is forced to 0, so nesting stops with a leaf. Otherwise: 55% leaves, 17%
  // mappings, 4% absent mappings, 10% records, 14% sequences.
  const std::size_t pick = depth >= 3 ? 0 : Below(100);
  // One leaf in four is Typed.
  if (pick < 55) return Below(4) == 0 ? Node::Typed(Text()) : Node::Text(Text());
  if (pick < 72) {
    Node::Entries entries;
    std::map<std::string, bool> seen;
    const std::size_t n = Below(6);
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = Key();
      // A repeated key is skipped, so mapping keys stay unique. Record fields below may repeat
      // keys.
      if (seen.emplace(key, true).second) entries.emplace_back(std::move(key), Tree(depth + 1));
    }
    return Node::Mapping(std::move(entries));
  }
  if (pick < 76) return Node::AbsentMapping();
  if (pick < 86) {
    Node::Entries fields;
    const std::size_t n = Below(4);
    for (std::size_t i = 0; i < n; ++i) fields.emplace_back(Key(), Tree(depth + 1));
    return Node::Record(std::move(fields));
  }
  std::vector<Node> items;
  const std::size_t n = Below(4);
  for (std::size_t i = 0; i < n; ++i) items.push_back(Tree(depth + 1));
  return Node::Sequence(std::move(items));
}

}  // namespace quelto::testing
