// Choosing how a text is written: plain, single-quoted, double-quoted or as a
// literal block, from what a reader would make of it and what each style can
// carry.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "model/base64.h"
#include "model/json_text.h"
#include "model/yaml_scalar_internal.h"
#include "model/yaml_text.h"
#include "model/yaml_unicode_internal.h"

namespace quelto::yaml {
namespace {

constexpr std::size_t kSimpleKeyMaxBytes = 128;
constexpr std::size_t kBase64LineLength = 70;
constexpr std::string_view kBinaryTag = "!!binary";

// The base64 text of `bytes`; from 70 characters on, cut into lines of 70
// (the last may be shorter), each followed by a line feed.
std::string BinaryText(std::string_view bytes) {
  const std::string encoded = EncodeBase64(bytes);
  if (encoded.size() < kBase64LineLength) return encoded;
  std::string out;
  for (std::size_t pos = 0; pos < encoded.size(); pos += kBase64LineLength) {
    out.append(encoded, pos, kBase64LineLength);
    out.push_back('\n');
  }
  return out;
}

bool IsFirstCharIndicator(char32_t c) {
  static constexpr auto kIndicators = [] {
    std::array<bool, 128> indicator{};
    for (unsigned char i : std::string_view("#,[]{}&*!|>'\"%@`")) indicator[i] = true;
    return indicator;
  }();
  return c < 0x80 && kIndicators[c];
}

// ASCII characters that change none of Analyze's findings in the middle of
// a text, other than ending a run of blanks or breaks: most of any text.
constexpr auto kQuiet = [] {
  std::array<bool, 256> quiet{};
  for (int c = 0x21; c <= 0x7E; ++c) quiet[c] = c != ':' && c != '#';
  return quiet;
}();

// Fills the allowed-style flags of `s` from the characters of its value;
// returns whether it holds a line feed.
bool Analyze(Scalar& s) {
  const std::string_view v = s.value();
  const std::size_t n = v.size();
  if (n == 0) {
    s.multiline = false;
    s.plain_allowed = true;
    s.single_allowed = true;
    s.literal_allowed = false;
    return false;
  }
  bool block_indicators = false;
  bool special_characters = false;
  bool line_breaks = false;
  bool line_feed = false;
  bool leading_space = false, leading_break = false;
  bool trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;

  if (v.starts_with("---") || v.starts_with("...")) block_indicators = true;
  bool preceded_by_whitespace = true;
  for (std::size_t i = 0; i < n;) {
    if (i != 0 && kQuiet[static_cast<unsigned char>(v[i])]) {
      // The last character is never skipped: it decides the trailing flags.
      while (i + 1 < n && kQuiet[static_cast<unsigned char>(v[i])]) ++i;
      previous_space = false;
      previous_break = false;
      preceded_by_whitespace = false;
    }
    const Utf8Char ch = CharAt(v, i);
    const char32_t c = ch.cp;
    const std::size_t next = i + ch.length;
    const bool last = next == n;
    // Blanks are ASCII: the next character is one exactly when its first byte is.
    const bool followed_by_whitespace = last || v[next] == ' ' || v[next] == '\t';
    if (i == 0) {
      if (IsFirstCharIndicator(c)) block_indicators = true;
      if ((c == '?' || c == ':' || c == '-') && followed_by_whitespace) block_indicators = true;
    } else {
      if (c == ':' && followed_by_whitespace) block_indicators = true;
      if (c == '#' && preceded_by_whitespace) block_indicators = true;
    }
    if (!IsPrintable(c)) special_characters = true;
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (last) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (IsBreak(c)) {
      line_breaks = true;
      if (c == '\n') line_feed = true;
      if (i == 0) leading_break = true;
      if (last) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    preceded_by_whitespace = IsBlank(c) || IsBreak(c) || c == 0;
    i = next;
  }

  s.multiline = line_breaks;
  s.plain_allowed =
      !(block_indicators || special_characters || line_breaks || leading_space || trailing_space ||
        leading_break || trailing_break || break_space || space_break);
  s.single_allowed = !(special_characters || break_space || space_break);
  s.literal_allowed = !(special_characters || trailing_space || space_break);
  return line_feed;
}

bool IsValidUtf8(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return json::IsValidUtf8(text);
  }
  return true;
}

}  // namespace

Scalar PrepareScalar(std::string_view text, bool portable) {
  Scalar s;
  if (!IsValidUtf8(text)) {
    s.encoded = BinaryText(text);
    s.binary = true;
    s.key_length = kBinaryTag.size() + s.encoded.size();
    s.wanted = Analyze(s) ? ScalarStyle::kLiteral : ScalarStyle::kPlain;
    return s;
  }
  s.text = text;
  s.key_length = text.size();
  const bool line_feed = Analyze(s);
  if (PlainReading(text) != PlainKind::kText || IsSexagesimal(text) ||
      (portable && !ReadsAsTextEverywhere(text))) {
    s.wanted = ScalarStyle::kDoubleQuoted;
  } else if (line_feed) {
    s.wanted = ScalarStyle::kLiteral;
  } else {
    s.wanted = ScalarStyle::kPlain;
  }
  return s;
}

bool FitsSimpleKey(const Scalar& key) {
  return !key.multiline && key.key_length <= kSimpleKeyMaxBytes;
}

ScalarStyle FinalStyle(const Scalar& s, bool simple_key) {
  switch (s.wanted) {
    case ScalarStyle::kPlain:
    case ScalarStyle::kSingleQuoted:
      if (s.wanted == ScalarStyle::kPlain && s.plain_allowed && !(s.value().empty() && simple_key)) {
        return ScalarStyle::kPlain;
      }
      return s.single_allowed ? ScalarStyle::kSingleQuoted : ScalarStyle::kDoubleQuoted;
    case ScalarStyle::kLiteral:
      return s.literal_allowed && !simple_key ? ScalarStyle::kLiteral : ScalarStyle::kDoubleQuoted;
    case ScalarStyle::kDoubleQuoted:
      break;
  }
  return ScalarStyle::kDoubleQuoted;
}

}  // namespace quelto::yaml
