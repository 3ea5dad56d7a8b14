// Writing one text in its chosen style, with folding of long lines.
#include <array>

#include "model/yaml_scalar_internal.h"
#include "model/yaml_unicode_internal.h"

namespace quelto::yaml {

namespace {

// The one-letter escape of `cp`, or 0 when it has none.
char ShortEscape(char32_t cp) {
  static constexpr struct {
    char32_t cp;
    char letter;
  } kShort[] = {{0x00, '0'},  {0x07, 'a'}, {0x08, 'b'}, {0x09, 't'},   {0x0A, 'n'},
                {0x0B, 'v'},  {0x0C, 'f'}, {0x0D, 'r'}, {0x1B, 'e'},   {'"', '"'},
                {'\\', '\\'}, {0x85, 'N'}, {0xA0, '_'}, {0x2028, 'L'}, {0x2029, 'P'}};
  for (const auto& e : kShort) {
    if (e.cp == cp) return e.letter;
  }
  return 0;
}

}  // namespace

void Emitter::WriteScalar(const Scalar& scalar, ScalarStyle style, bool allow_breaks) {
  if (scalar.binary) WriteTag("!!binary");
  IncreaseIndent(/*flow=*/true, /*indentless=*/false);
  switch (style) {
    case ScalarStyle::kPlain:
      WritePlain(scalar.value(), allow_breaks);
      break;
    case ScalarStyle::kSingleQuoted:
      WriteSingleQuoted(scalar.value(), allow_breaks);
      break;
    case ScalarStyle::kDoubleQuoted:
      WriteDoubleQuoted(scalar.value(), allow_breaks);
      break;
    case ScalarStyle::kLiteral:
      WriteLiteral(scalar.value());
      break;
  }
  DecreaseIndent();
}

namespace {

// ASCII characters copied as they are in plain and single-quoted texts.
constexpr std::array<bool, 256> CopiedAscii(bool single_quoted) {
  std::array<bool, 256> copied{};
  for (int c = 0; c < 0x80; ++c) {
    copied[c] = c != ' ' && c != '\n' && c != '\r' && !(single_quoted && c == '\'');
  }
  return copied;
}
constexpr std::array<bool, 256> kCopiedPlain = CopiedAscii(false);
constexpr std::array<bool, 256> kCopiedInSingleQuotes = CopiedAscii(true);

}  // namespace

void Emitter::WritePlain(std::string_view v, bool allow_breaks) {
  if (!whitespace_) Put(' ');
  WriteFlowText(v, allow_breaks, /*single_quoted=*/false);
}

void Emitter::WriteSingleQuoted(std::string_view v, bool allow_breaks) {
  WriteIndicator("'", true, false, false);
  WriteFlowText(v, allow_breaks, /*single_quoted=*/true);
  WriteIndicator("'", false, false, false);
}

void Emitter::WriteFlowText(std::string_view v, bool allow_breaks, bool single_quoted) {
  bool spaces = false;
  bool breaks = false;
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n;) {
    if (v[i] == ' ') {
      // A fold replaces one space between words; a plain text never starts
      // or ends with a space, so the first/last test matters only in quotes.
      const bool next_is_space = i + 1 < n && v[i + 1] == ' ';
      if (allow_breaks && !spaces && column_ > kBestWidth && i != 0 && i + 1 != n &&
          !next_is_space) {
        WriteIndent();
      } else {
        Put(' ');
      }
      spaces = true;
      ++i;
      continue;
    }
    const Utf8Char c = CharAt(v, i);
    if (IsBreak(c.cp)) {
      // The first line feed of a run is written twice: a lone one would fold.
      if (!breaks && c.cp == '\n') PutBreak();
      WriteBreak(v, i, c.length);
      indention_ = true;
      breaks = true;
      i += c.length;
      continue;
    }
    if (breaks) WriteIndent();
    if (single_quoted && c.cp == '\'') Put('\'');
    // This character and the plain ones after it are copied as they are.
    std::size_t end = i + c.length;
    int chars = 1;
    const auto& copied = single_quoted ? kCopiedInSingleQuotes : kCopiedPlain;
    while (end < n) {
      const unsigned char b = static_cast<unsigned char>(v[end]);
      if (copied[b]) {
        ++end;
      } else if (b >= 0x80) {
        const Utf8Char next = CharAt(v, end);
        if (IsBreak(next.cp)) break;
        end += next.length;
      } else {
        break;
      }
      ++chars;
    }
    Append(v, i, end - i, chars);
    i = end;
    indention_ = false;
    spaces = false;
    breaks = false;
  }
  whitespace_ = false;
  indention_ = false;
}

void Emitter::WriteEscape(char32_t cp) {
  Put('\\');
  if (const char letter = ShortEscape(cp); letter != 0) {
    Put(letter);
    return;
  }
  int digits;
  if (cp <= 0xFF) {
    Put('x');
    digits = 2;
  } else if (cp <= 0xFFFF) {
    Put('u');
    digits = 4;
  } else {
    Put('U');
    digits = 8;
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    Put("0123456789ABCDEF"[(cp >> shift) & 0xF]);
  }
}

namespace {

// Written as they are inside double quotes.
bool IsPlainInDoubleQuotes(char32_t c) {
  return IsPrintable(c) && !IsBreak(c) && c != '"' && c != '\\' && c != ' ';
}

}  // namespace

void Emitter::WriteDoubleQuoted(std::string_view v, bool allow_breaks) {
  WriteIndicator("\"", true, false, false);
  // A leading byte-order mark makes every character an escape, so that no
  // reader can drop it as an encoding signature.
  const bool escape_all = v.starts_with("\xEF\xBB\xBF");
  bool spaces = false;
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n;) {
    const Utf8Char c = CharAt(v, i);
    if (escape_all || !IsPrintable(c.cp) || IsBreak(c.cp) || c.cp == '"' || c.cp == '\\') {
      WriteEscape(c.cp);
      spaces = false;
      i += c.length;
    } else if (c.cp == ' ') {
      if (allow_breaks && !spaces && column_ > kBestWidth && i != 0 && i + 1 != n) {
        WriteIndent();
        // A space right after a fold would be taken as indentation.
        if (i + 1 < n && v[i + 1] == ' ') Put('\\');
      } else {
        Put(' ');
      }
      spaces = true;
      ++i;
    } else {
      std::size_t end = i + c.length;
      int chars = 1;
      while (end < n) {
        const Utf8Char next = CharAt(v, end);
        if (!IsPlainInDoubleQuotes(next.cp)) break;
        end += next.length;
        ++chars;
      }
      Append(v, i, end - i, chars);
      i = end;
      spaces = false;
    }
  }
  WriteIndicator("\"", false, false, false);
  whitespace_ = false;
  indention_ = false;
}

void Emitter::WriteBlockHints(std::string_view v) {
  if (!v.empty()) {
    const char32_t first = CharAt(v, 0).cp;
    if (first == ' ' || IsBreak(first)) {
      const char hint[] = {static_cast<char>('0' + kIndentStep), '\0'};
      WriteIndicator(hint, false, false, false);
    }
  }
  const char* chomp = nullptr;
  if (v.empty()) {
    chomp = "-";
  } else {
    const Utf8Char last = CharBefore(v, v.size());
    if (!IsBreak(last.cp)) {
      chomp = "-";
    } else if (last.length == v.size() || IsBreak(CharBefore(v, v.size() - last.length).cp)) {
      chomp = "+";
    }
  }
  if (chomp != nullptr) WriteIndicator(chomp, false, false, false);
}

void Emitter::WriteLiteral(std::string_view v) {
  WriteIndicator("|", true, false, false);
  WriteBlockHints(v);
  PutBreak();
  indention_ = true;
  whitespace_ = true;
  bool breaks = true;
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n;) {
    const Utf8Char c = CharAt(v, i);
    if (IsBreak(c.cp)) {
      WriteBreak(v, i, c.length);
      indention_ = true;
      breaks = true;
      i += c.length;
      continue;
    }
    if (breaks) WriteIndent();
    std::size_t end = i + c.length;
    int chars = 1;
    while (end < n) {
      const Utf8Char next = CharAt(v, end);
      if (IsBreak(next.cp)) break;
      end += next.length;
      ++chars;
    }
    Append(v, i, end - i, chars);
    i = end;
    indention_ = false;
    breaks = false;
  }
}

}  // namespace quelto::yaml
