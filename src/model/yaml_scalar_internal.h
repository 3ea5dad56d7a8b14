// The scalar side of the YAML writer: style choice and the output state that
// writes each style. Shared by the layout (yaml_writer.cc) and the tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelto::yaml {

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$ — YAML 1.1 base-60
// numbers such as 12:30, which older readers still take as numbers.
bool IsSexagesimal(std::string_view text);

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// A text ready to be written: the code points to write (for bytes that are not
// UTF-8, their base64 text, written after the "!!binary" tag) and what the
// style choice found out about them.
struct Scalar {
  std::u32string value;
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
  void Put(char c);
  void PutBreak();
  void Write(char32_t cp);
  void WriteBreak(char32_t cp);

  void WritePlain(const std::u32string& v, bool allow_breaks);
  void WriteSingleQuoted(const std::u32string& v, bool allow_breaks);
  // The text of a plain or single-quoted scalar, folded and with its breaks.
  void WriteFlowText(const std::u32string& v, bool allow_breaks, bool single_quoted);
  void WriteDoubleQuoted(const std::u32string& v, bool allow_breaks);
  void WriteEscape(char32_t cp);
  void WriteLiteral(const std::u32string& v);
  void WriteBlockHints(const std::u32string& v);

  static constexpr int kIndentStep = 2;
  static constexpr int kBestWidth = 80;

  std::string out_;
  int column_ = 0;
  int indent_ = -1;
  std::vector<int> indents_;
  bool whitespace_ = true;
  bool indention_ = true;
};

}  // namespace quelto::yaml
