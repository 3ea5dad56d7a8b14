// Environment files are read from libyaml's event stream rather than a loaded
// document: aliases are resolved here, one node at a time, so that alias and
// merge-key explosions are counted and cut off instead of being built.
#include "model/env_file.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/base64.h"
#include "model/yaml_problem.h"
#include "model/yaml_text.h"

namespace quelto {
namespace {

constexpr std::size_t kMaxDepth = kMaxEnvFileDepth;
// Entries and bytes produced by aliases and merge keys, over the whole file.
constexpr std::size_t kMaxExpandedEntries = 1'000'000;
constexpr std::size_t kMaxExpandedBytes = 64u << 20;

constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

using Mapping = std::shared_ptr<const KeyValues>;

struct Scalar {
  std::string text;
  bool is_null = false;
  bool is_merge_key = false;
};

// What an anchor names. An anchor is pending while its own node is still
// open, so an alias to it there is an alias to a node that contains itself.
struct Anchored {
  enum class Kind { kPending, kScalar, kMapping, kSequence };
  Kind kind = Kind::kPending;
  Scalar scalar;
  Mapping mapping;
};

struct ParserHandle {
  yaml_parser_t parser;
  bool ready = false;
  ParserHandle() { ready = yaml_parser_initialize(&parser) != 0; }
  ~ParserHandle() {
    if (ready) yaml_parser_delete(&parser);
  }
  ParserHandle(const ParserHandle&) = delete;
  ParserHandle& operator=(const ParserHandle&) = delete;
};

// libyaml decodes (and validates) all the input it has been handed, ahead of
// the scanner. Handing it one byte at a time keeps it from looking past the
// first document, whose end is where reading stops.
struct ByteFeed {
  std::string_view rest;

  static int Read(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
    auto* feed = static_cast<ByteFeed*>(data);
    const std::size_t n = std::min<std::size_t>({size, feed->rest.size(), 1});
    std::memcpy(buffer, feed->rest.data(), n);
    feed->rest.remove_prefix(n);
    *size_read = n;
    return 1;
  }
};

struct EventHandle {
  yaml_event_t event{};
  ~EventHandle() { yaml_event_delete(&event); }
};

std::string_view View(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

// A tag as written in the file ("!!int" for the core types).
std::string ShortTag(std::string_view tag) {
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  return tag.starts_with(kCore) ? "!!" + std::string(tag.substr(kCore.size())) : std::string(tag);
}

// The text of a scalar event under the file's rules: as written, nulls as
// "", explicit core tags checked, !!binary decoded. A failure's message is
// the reason alone; the caller adds the position.
Result<Scalar> ResolveScalar(const yaml_event_t& e) {
  const auto& s = e.data.scalar;
  Scalar out;
  out.text.assign(reinterpret_cast<const char*>(s.value), s.length);
  const std::string_view tag = View(s.tag);
  const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
  if (s.tag == nullptr) {
    if (plain && (out.text.empty() || yaml::PlainReading(out.text) == yaml::PlainKind::kNull)) {
      out.text.clear();
      out.is_null = true;
    }
    out.is_merge_key = plain && out.text == "<<";
    return out;
  }
  if (tag == kBinaryTag) {
    Result<std::string> bytes = DecodeBase64(out.text);
    if (!bytes.ok()) return Error("!!binary value is not base64: " + bytes.error().message());
    out.text = std::move(*bytes);
    return out;
  }
  auto must_read_as = [&](yaml::PlainKind kind) -> Result<Scalar> {
    const bool fits = (kind == yaml::PlainKind::kNull && out.text.empty()) ||
                      yaml::PlainReading(out.text) == kind;
    if (!fits) return Error("value tagged " + ShortTag(tag) + " does not read as one");
    return out;
  };
  if (tag == kNullTag) {
    Result<Scalar> checked = must_read_as(yaml::PlainKind::kNull);
    if (!checked.ok()) return checked;
    out.text.clear();
    out.is_null = true;
    return out;
  }
  if (tag == kBoolTag) return must_read_as(yaml::PlainKind::kBool);
  if (tag == kIntTag) return must_read_as(yaml::PlainKind::kInt);
  if (tag == kFloatTag) return must_read_as(yaml::PlainKind::kFloat);
  out.is_merge_key = tag == kMergeTag;
  // !!str and every other tag: the text as written.
  return out;
}

class EnvFileReader {
 public:
  Result<std::optional<KeyValues>> Read(std::string_view bytes) {
    if (bytes.size() > kMaxEnvFileBytes) {
      return IncompatibleYAMLError("the file is larger than " +
                                   std::to_string(kMaxEnvFileBytes >> 20) + " MiB");
    }
    ParserHandle handle;
    if (!handle.ready) return IncompatibleYAMLError("out of memory");
    ByteFeed feed{bytes};
    yaml_parser_set_input(&handle.parser, &ByteFeed::Read, &feed);
    for (;;) {
      EventHandle ev;
      if (yaml_parser_parse(&handle.parser, &ev.event) == 0) {
        return IncompatibleYAMLError(yaml::DescribeParserProblem(handle.parser, bytes));
      }
      const yaml_event_t& e = ev.event;
      mark_ = e.start_mark;
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_START_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          return std::optional<KeyValues>(KeyValues{});  // no document at all
        case YAML_DOCUMENT_END_EVENT:
          // Later documents are never parsed, so nothing in them can fail.
          return std::move(root_);
        case YAML_SCALAR_EVENT: {
          Result<Scalar> scalar = ResolveScalar(e);
          if (!scalar.ok()) return Fail(scalar.error().message());
          if (e.data.scalar.anchor != nullptr) {
            Anchored& a = anchors_[std::string(View(e.data.scalar.anchor))];
            a = Anchored{Anchored::Kind::kScalar, *scalar, nullptr};
          }
          if (Status st = TakeScalar(std::move(*scalar)); !st.ok()) return st.error();
          break;
        }
        case YAML_ALIAS_EVENT:
          if (Status st = TakeAlias(View(e.data.alias.anchor)); !st.ok()) return st.error();
          break;
        case YAML_MAPPING_START_EVENT:
          if (Status st = Open(Frame::Kind::kMapping, View(e.data.mapping_start.anchor));
              !st.ok()) {
            return st.error();
          }
          break;
        case YAML_SEQUENCE_START_EVENT:
          if (Status st = Open(Frame::Kind::kMergeList, View(e.data.sequence_start.anchor));
              !st.ok()) {
            return st.error();
          }
          break;
        case YAML_MAPPING_END_EVENT:
        case YAML_SEQUENCE_END_EVENT:
          if (Status st = Close(); !st.ok()) return st.error();
          break;
        default:
          return Fail("unexpected YAML event");
      }
    }
  }

 private:
  // An open mapping (top level or merged) or an open list of merged mappings.
  struct Frame {
    enum class Kind { kMapping, kMergeList };
    Kind kind;
    std::string anchor;           // defined when the node closes; empty for none
    KeyValues map;                // kMapping: entries so far
    bool expect_value = false;    // kMapping: a key has been read
    bool merge_value = false;     // kMapping: that key is "<<"
    std::string key;              // kMapping: that key
    std::vector<Mapping> merged;  // kMergeList: its mappings, in order
  };

  bool InMergeValue() const {
    return !stack_.empty() && stack_.back().kind == Frame::Kind::kMapping &&
           stack_.back().expect_value && stack_.back().merge_value;
  }

  Status Open(Frame::Kind kind, std::string_view anchor) {
    // A mapping may stand at the top, as a merge value or inside a merge
    // list; a sequence only as a merge value. Anything else is nesting.
    bool allowed = InMergeValue();
    if (kind == Frame::Kind::kMapping) {
      allowed =
          allowed || (stack_.empty() ? !root_done_ : stack_.back().kind == Frame::Kind::kMergeList);
    }
    if (!allowed) {
      return Fail(std::string(kind == Frame::Kind::kMapping ? "a mapping" : "a sequence") +
                  " where a text value belongs");
    }
    if (stack_.size() >= kMaxDepth) {
      return Fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    if (!anchor.empty()) anchors_[std::string(anchor)] = Anchored{};
    stack_.push_back(Frame{kind, std::string(anchor), {}, false, false, {}, {}});
    return Status::Ok();
  }

  Status Close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.kind == Frame::Kind::kMergeList) {
      if (!frame.anchor.empty()) {
        anchors_[frame.anchor] = Anchored{Anchored::Kind::kSequence, {}, {}};
      }
      // Earlier mappings of the list win: apply them last.
      Frame& owner = stack_.back();
      for (auto it = frame.merged.rbegin(); it != frame.merged.rend(); ++it) {
        if (Status st = Merge(owner.map, **it); !st.ok()) return st;
      }
      owner.expect_value = false;
      owner.merge_value = false;
      return Status::Ok();
    }
    if (stack_.empty() && frame.anchor.empty() && !root_done_) {
      root_done_ = true;
      root_ = std::move(frame.map);  // the top-level mapping, not copied
      return Status::Ok();
    }
    auto mapping = std::make_shared<const KeyValues>(std::move(frame.map));
    if (!frame.anchor.empty()) {
      anchors_[frame.anchor] = Anchored{Anchored::Kind::kMapping, {}, mapping};
    }
    return TakeMapping(mapping);
  }

  Status TakeAlias(std::string_view name) {
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) return Fail("unknown alias *" + std::string(name));
    const Anchored& a = it->second;
    switch (a.kind) {
      case Anchored::Kind::kScalar:
        if (Status st = Count(1, a.scalar.text.size()); !st.ok()) return st;
        return TakeScalar(Scalar{a.scalar.text, a.scalar.is_null, false});
      case Anchored::Kind::kMapping:
        return TakeMapping(a.mapping);
      case Anchored::Kind::kPending:
        return Fail("alias *" + std::string(name) + " inside the node it names");
      default:
        return Fail("alias *" + std::string(name) + " to a sequence where a text value belongs");
    }
  }

  Status TakeScalar(Scalar scalar) {
    if (stack_.empty()) {
      if (!scalar.is_null || root_done_) return Fail("a text where the top-level mapping belongs");
      root_done_ = true;
      root_.reset();
      return Status::Ok();
    }
    Frame& top = stack_.back();
    if (top.kind != Frame::Kind::kMapping || top.merge_value) {
      return Fail("a text where a merged mapping belongs");
    }
    if (!top.expect_value) {
      top.key = std::move(scalar.text);
      top.merge_value = scalar.is_merge_key;
      top.expect_value = true;
      return Status::Ok();
    }
    top.map.insert_or_assign(std::move(top.key), std::move(scalar.text));
    top.key.clear();
    top.expect_value = false;
    return Status::Ok();
  }

  Status TakeMapping(const Mapping& mapping) {
    if (stack_.empty()) {
      if (root_done_) return Fail("a second top-level node");
      root_done_ = true;
      root_ = *mapping;
      return Status::Ok();
    }
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::kMergeList) {
      top.merged.push_back(mapping);
      return Status::Ok();
    }
    if (!InMergeValue()) return Fail("a mapping where a text value belongs");
    if (Status st = Merge(top.map, *mapping); !st.ok()) return st;
    top.expect_value = false;
    top.merge_value = false;
    return Status::Ok();
  }

  // Merged entries take effect where the merge key stands, so they replace
  // earlier entries and later ones replace them.
  Status Merge(KeyValues& into, const KeyValues& from) {
    for (const auto& [key, value] : from) {
      if (Status st = Count(1, key.size() + value.size()); !st.ok()) return st;
      into.insert_or_assign(key, value);
    }
    return Status::Ok();
  }

  Status Count(std::size_t entries, std::size_t bytes) {
    expanded_entries_ += entries;
    expanded_bytes_ += bytes;
    if (expanded_entries_ > kMaxExpandedEntries || expanded_bytes_ > kMaxExpandedBytes) {
      return Fail("aliases and merge keys expand to more than " +
                  std::to_string(kMaxExpandedEntries) + " entries or " +
                  std::to_string(kMaxExpandedBytes >> 20) + " MiB");
    }
    return Status::Ok();
  }

  // The reader's reason, at the position of the event being handled.
  Error Fail(const std::string& reason) const {
    return IncompatibleYAMLError(reason + " at line " + std::to_string(mark_.line + 1) +
                                 ", column " + std::to_string(mark_.column + 1));
  }

  yaml_mark_t mark_{};
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchored> anchors_;
  std::optional<KeyValues> root_ = KeyValues{};
  bool root_done_ = false;
  std::size_t expanded_entries_ = 0;
  std::size_t expanded_bytes_ = 0;
};

}  // namespace

Result<std::optional<KeyValues>> ReadEnvFile(std::string_view bytes) {
  return EnvFileReader().Read(bytes);
}

}  // namespace quelto
