// Layout of the YAML text form: mappings, records and sequences in block
// style, empty ones in flow style ("{}", "[]"), keys simple or explicit.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/yaml_key_order_internal.h"
#include "model/yaml_scalar_internal.h"
#include "model/yaml_text.h"

namespace quelto::yaml {
namespace {

// Deeper trees than kMaxNesting are refused rather than written: each level
// indents its lines further, so the text would grow with the square of the
// depth.
class NodeWriter {
 public:
  explicit NodeWriter(Quoting quoting = Quoting::kCanonical)
      : portable_(quoting == Quoting::kPortable) {}

  // A flat text map, written as Document(Node::Mapping(map)) would write it
  // without copying its texts into nodes.
  std::string FlatDocument(const std::map<std::string, std::string>& map) {
    WriteFlat(map, /*whole=*/true);
    return emitter_.Take();
  }

  // As FlatDocument, passing the text to `sink` in pieces.
  void FlatDocumentTo(const std::map<std::string, std::string>& map,
                      const std::function<void(std::string_view)>& sink) {
    emitter_.SetSink(&sink);
    WriteFlat(map, /*whole=*/false);
    emitter_.Flush();
  }

  Result<std::string> Document(const Node& root) {
    WriteNode(root, /*mapping_context=*/false);
    if (too_deep_) {
      return Error("YAML nesting deeper than " + std::to_string(kMaxNesting) + " levels");
    }
    // Ends the last line, unless a literal block already did. A literal
    // block may end in U+2028 or U+2029, which end its line for a reader:
    // nothing follows them, or a "|+" block would read back one line feed
    // longer.
    emitter_.WriteIndent();
    return emitter_.Take();
  }

 private:
  // `whole`: the text is kept whole, so room for all of it is reserved.
  void WriteFlat(const std::map<std::string, std::string>& map, bool whole) {
    std::vector<std::string_view> keys;
    std::vector<std::string_view> values;
    keys.reserve(map.size());
    values.reserve(map.size());
    // Most entries take "KEY: value\n"; folds and quotes add a little.
    std::size_t bytes = 16;
    for (const auto& [key, value] : map) {
      keys.push_back(key);
      values.push_back(value);
      bytes += key.size() + value.size() + 4;
    }
    emitter_.Reserve(whole ? bytes + bytes / 8 : Emitter::kChunk + Emitter::kChunk / 2);
    ++depth_;
    WriteEntries(
        keys, /*sorted=*/true,
        [&](std::size_t index) { WriteValue(values[index], /*typed=*/false); },
        [&](std::size_t index) { __builtin_prefetch(values[index].data()); });
    --depth_;
    emitter_.WriteIndent();
  }

  // `mapping_context`: the node is a mapping value, where a sequence is
  // written without extra indentation ("key:\n- item").
  void WriteNode(const Node& node, bool mapping_context) {
    const int nests = node.kind() == Node::Kind::kText ? 0 : 1;
    if (depth_ + nests > kMaxNesting) {
      too_deep_ = true;
      return;
    }
    depth_ += nests;
    switch (node.kind()) {
      case Node::Kind::kText:
        WriteValue(node.text(), node.typed());
        break;
      case Node::Kind::kMapping:
        WriteMapping(node.entries(), /*sorted=*/true);
        break;
      case Node::Kind::kAbsentMapping:
        WriteMapping({}, /*sorted=*/true);
        break;
      case Node::Kind::kRecord:
        WriteMapping(node.entries(), /*sorted=*/false);
        break;
      case Node::Kind::kSequence:
        WriteSequence(node.items(), mapping_context);
        break;
    }
    depth_ -= nests;
  }

  void WriteValue(std::string_view text, bool typed) {
    Scalar scalar = PrepareScalar(text, portable_);
    if (typed && !scalar.binary && PlainReading(text) != PlainKind::kText) {
      scalar.wanted = ScalarStyle::kPlain;
    }
    emitter_.WriteScalar(scalar, FinalStyle(scalar, /*simple_key=*/false), /*allow_breaks=*/true);
  }

  void WriteFlowEmpty(std::string_view open, std::string_view close) {
    emitter_.WriteIndicator(open, true, true, false);
    emitter_.WriteIndicator(close, false, false, false);
  }

  void WriteMapping(const Node::Entries& entries, bool sorted) {
    std::vector<std::string_view> keys;
    keys.reserve(entries.size());
    for (const auto& entry : entries) keys.push_back(entry.first);
    WriteEntries(
        keys, sorted,
        [&](std::size_t index) { WriteNode(entries[index].second, /*mapping_context=*/true); },
        [](std::size_t) {});
  }

  // `keys` in the order given; `write_value(i)` writes the value of keys[i],
  // `prefetch(i)` may ask for its memory a few entries ahead.
  template <typename WriteValueAt, typename PrefetchAt>
  void WriteEntries(const std::vector<std::string_view>& keys, bool sorted,
                    const WriteValueAt& write_value, const PrefetchAt& prefetch) {
    if (keys.empty()) {
      WriteFlowEmpty("{", "}");
      return;
    }
    std::vector<std::size_t> order;
    if (sorted) {
      order = KeyOrder(keys);
    } else {
      order.resize(keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) order[i] = i;
    }
    emitter_.IncreaseIndent(/*flow=*/false, /*indentless=*/false);
    // Large maps are written from all over memory, in key order: loading
    // the texts a few entries ahead keeps the writer from waiting on each.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t index = order[k];
      if (k + kAhead < order.size()) {
        __builtin_prefetch(keys[order[k + kAhead]].data());
        prefetch(order[k + kAhead]);
      }
      const std::string_view key = keys[index];
      emitter_.WriteIndent();
      const Scalar scalar = PrepareScalar(key, portable_);
      if (FitsSimpleKey(scalar)) {
        emitter_.WriteScalar(scalar, FinalStyle(scalar, /*simple_key=*/true),
                             /*allow_breaks=*/false);
        emitter_.WriteIndicator(":", false, false, false);
      } else {
        emitter_.WriteIndicator("?", true, false, true);
        emitter_.WriteScalar(scalar, FinalStyle(scalar, /*simple_key=*/false),
                             /*allow_breaks=*/true);
        emitter_.WriteIndent();
        emitter_.WriteIndicator(":", true, false, true);
      }
      write_value(index);
      emitter_.FlushIfLarge();
    }
    emitter_.DecreaseIndent();
  }

  void WriteSequence(const std::vector<Node>& items, bool mapping_context) {
    if (items.empty()) {
      WriteFlowEmpty("[", "]");
      return;
    }
    emitter_.IncreaseIndent(/*flow=*/false,
                            /*indentless=*/mapping_context && !emitter_.indention());
    for (const Node& item : items) {
      emitter_.WriteIndent();
      emitter_.WriteIndicator("-", true, false, true);
      WriteNode(item, /*mapping_context=*/false);
    }
    emitter_.DecreaseIndent();
  }

  const bool portable_;
  Emitter emitter_;
  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

Result<std::string> Write(const Node& root, Quoting quoting) {
  return NodeWriter(quoting).Document(root);
}

std::string WriteStringMap(const std::optional<std::map<std::string, std::string>>& map) {
  // One level of texts: never too deep.
  if (!map) return *NodeWriter().Document(Node::AbsentMapping());
  return NodeWriter().FlatDocument(*map);
}

void WriteStringMapTo(const std::optional<std::map<std::string, std::string>>& map,
                      const std::function<void(std::string_view)>& sink) {
  if (!map) {
    sink(WriteStringMap(map));
    return;
  }
  NodeWriter().FlatDocumentTo(*map, sink);
}

}  // namespace quelto::yaml
