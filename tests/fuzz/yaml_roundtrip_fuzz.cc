// The canonical YAML writer as a round trip: a node tree built from the
// input is written, read back with libyaml, and must be the same tree (not
// only "no crash"): texts, key order, styles a YAML 1.1 reader takes as text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "model/yaml_text.h"
#include "support/yaml_read_back.h"

namespace {

using quelto::yaml::Node;

// Texts from the input, often made of pieces that exercise the writer's
// rules (line breaks of every kind, indicators, blanks, YAML 1.1 words).
std::string Text(FuzzedDataProvider& in) {
  static const char* const kPieces[] = {
      "\n",   "\n",       "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\r",   " ",  "  ", "\t",
      "a",    "word ",    ": ",           "#",            "- ",       "? ",   "'",  "\"", "\\",
      "---",  "...",      "true",         "null",         "~",        "12:30", "1e5", "0x1F",
      "\xEF\xBB\xBF",     "\xC2\xA0",     "\xF0\x9F\x98\x80",         "\xFF", "|",  ">"};
  std::string out;
  const int pieces = in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < pieces && in.remaining_bytes() > 0; ++i) {
    if (in.ConsumeBool()) {
      out += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
    } else {
      out += in.ConsumeRandomLengthString(24);
    }
  }
  return out;
}

Node Value(FuzzedDataProvider& in, int depth);

Node Mapping(FuzzedDataProvider& in, int depth) {
  std::map<std::string, bool> seen;
  Node::Entries entries;
  const int n = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    std::string key = Text(in);
    Node value = Value(in, depth + 1);
    // Keys are unique in a mapping; the first one stays.
    if (seen.emplace(key, true).second) entries.emplace_back(std::move(key), std::move(value));
  }
  return Node::Mapping(std::move(entries));
}

Node Value(FuzzedDataProvider& in, int depth) {
  const int pick = depth >= 4 ? 0 : in.ConsumeIntegralInRange(0, 9);
  if (pick <= 5) return Node::Text(Text(in));
  if (pick <= 7) return Mapping(in, depth);
  if (pick == 8) return Node::AbsentMapping();
  std::vector<Node> items;
  const int n = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    items.push_back(in.ConsumeBool() ? Node::Text(Text(in))
                                     : Node::Record({{"profile", Node::Text(Text(in))},
                                                     {"credentials", Value(in, depth + 1)}}));
  }
  return Node::Sequence(std::move(items));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool flat = in.ConsumeBool();
  Node node;
  std::string text;
  if (flat) {
    std::map<std::string, std::string> map;
    const int n = in.ConsumeIntegralInRange(0, 8);
    for (int i = 0; i < n && in.remaining_bytes() > 0; ++i) {
      std::string key = Text(in);
      map.emplace(std::move(key), Text(in));
    }
    node = Node::Mapping(map);
    text = quelto::yaml::WriteStringMap(map);
  } else {
    node = in.ConsumeBool() ? Mapping(in, 0) : Value(in, 0);
    quelto::Result<std::string> written = quelto::yaml::Write(node);
    quelto::fuzz::Check(written.ok(), "a shallow tree was refused");
    text = *written;
  }
  std::string difference = quelto::testing::ReadBackDifference(node, text);
  quelto::fuzz::Check(difference.empty(), difference + "\n--- text:\n" + text);
  // The portable form (kubernetes-configmap, yamlhead=) reads back alike.
  quelto::Result<std::string> portable = quelto::yaml::Write(node, quelto::yaml::Quoting::kPortable);
  quelto::fuzz::Check(portable.ok(), "a shallow tree was refused");
  difference =
      quelto::testing::ReadBackDifference(node, *portable, quelto::yaml::Quoting::kPortable);
  quelto::fuzz::Check(difference.empty(), difference + "\n--- portable text:\n" + *portable);
  return 0;
}
