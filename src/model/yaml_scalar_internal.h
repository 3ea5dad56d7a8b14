// The scalar side of the YAML writer: style choice and the output state that
// writes each style. Shared by the layout (yaml_writer.cc) and the tests.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quelto::yaml {

// The ASCII digit classes of YAML 1.1's number forms.
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$ — YAML 1.1 base-60
// numbers such as 12:30, which older readers still take as numbers.
bool IsSexagesimal(std::string_view text);

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// A text ready to be written: the UTF-8 text to write (for bytes that are not
// UTF-8, their base64 text, written after the "!!binary" tag) and what the
// style choice found out about it. Refers to the text it was prepared from.
struct Scalar {
  std::string_view value() const { return binary ? std::string_view(encoded) : text; }

  std::string_view text;
  std::string encoded;  // the base64 text when binary
  bool binary = false;
  bool multiline = false;      // holds a line break
  std::size_t key_length = 0;  // UTF-8 bytes, the tag's 8 characters included
  ScalarStyle wanted = ScalarStyle::kPlain;
  bool plain_allowed = true;
  bool single_allowed = true;
  bool literal_allowed = true;
};

// `portable`: quote also what Quoting::kPortable asks to.
Scalar PrepareScalar(std::string_view text, bool portable = false);

// Whether a key may be written as a simple key (no line break, short enough).
bool FitsSimpleKey(const Scalar& key);

ScalarStyle FinalStyle(const Scalar& scalar, bool simple_key);

// The output and the writer's position in it: column (in characters), the
// current indentation, and whether the line so far is only indentation
// (`indention`) or ends in whitespace (`whitespace`). Layout decisions such as
// "line feed or not before the next entry" follow from these alone, which is
// what keeps every combination of nodes consistent.
class Emitter {
 public:
  std::string Take() { return std::move(out_); }
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }

  // With a sink, FlushIfLarge passes the output on once it holds a chunk's
  // worth, and Flush passes on the rest, so that a long text need not be held
  // whole. Layout never looks back at written text, so pieces may go early.
  void SetSink(const std::function<void(std::string_view)>* sink) { sink_ = sink; }
  void FlushIfLarge() {
    if (sink_ != nullptr && out_.size() >= kChunk) Flush();
  }
  void Flush() {
    (*sink_)(out_);
    out_.clear();
  }
  static constexpr std::size_t kChunk = 64 * 1024;

  bool indention() const { return indention_; }

  // Starts a new line unless the line holds only indentation up to `indent`,
  // then pads to the indentation.
  void WriteIndent();
  void WriteIndicator(std::string_view indicator, bool need_whitespace, bool is_whitespace,
                      bool is_indention);
  void IncreaseIndent(bool flow, bool indentless);
  void DecreaseIndent();

  // The tag, preceded by a blank unless the line ends in whitespace.
  void WriteTag(std::string_view tag);

  // Writes `scalar` in `style` at the current indentation plus 2; folding
  // happens only when `allow_breaks` (never for simple keys).
  void WriteScalar(const Scalar& scalar, ScalarStyle style, bool allow_breaks);

 private:
  void Put(char c) {
    out_.push_back(c);
    ++column_;
  }
  void PutBreak() {
    out_.push_back('\n');
    column_ = 0;
  }
  // Copies `length` bytes holding `chars` characters of `v` from `pos`.
  void Append(std::string_view v, std::size_t pos, std::size_t length, int chars) {
    out_.append(v.data() + pos, length);
    column_ += chars;
  }
  // The line break of `length` bytes at `pos` in `v`.
  void WriteBreak(std::string_view v, std::size_t pos, std::size_t length);

  // Texts are valid UTF-8 here; columns count characters.
  void WritePlain(std::string_view v, bool allow_breaks);
  void WriteSingleQuoted(std::string_view v, bool allow_breaks);
  // The text of a plain or single-quoted scalar, folded and with its breaks.
  void WriteFlowText(std::string_view v, bool allow_breaks, bool single_quoted);
  void WriteDoubleQuoted(std::string_view v, bool allow_breaks);
  void WriteEscape(char32_t cp);
  void WriteLiteral(std::string_view v);
  void WriteBlockHints(std::string_view v);

  static constexpr int kIndentStep = 2;
  static constexpr int kBestWidth = 80;

  std::string out_;
  const std::function<void(std::string_view)>* sink_ = nullptr;
  int column_ = 0;
  int indent_ = -1;
  std::vector<int> indents_;
  bool whitespace_ = true;
  bool indention_ = true;
};

}  // namespace quelto::yaml
