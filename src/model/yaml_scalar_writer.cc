// Writing one text in its chosen style, with folding of long lines.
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
      WritePlain(scalar.value, allow_breaks);
      break;
    case ScalarStyle::kSingleQuoted:
      WriteSingleQuoted(scalar.value, allow_breaks);
      break;
    case ScalarStyle::kDoubleQuoted:
      WriteDoubleQuoted(scalar.value, allow_breaks);
      break;
    case ScalarStyle::kLiteral:
      WriteLiteral(scalar.value);
      break;
  }
  DecreaseIndent();
}

void Emitter::WritePlain(const std::u32string& v, bool allow_breaks) {
  if (!whitespace_) Put(' ');
  WriteFlowText(v, allow_breaks, /*single_quoted=*/false);
}

void Emitter::WriteSingleQuoted(const std::u32string& v, bool allow_breaks) {
  WriteIndicator("'", true, false, false);
  WriteFlowText(v, allow_breaks, /*single_quoted=*/true);
  WriteIndicator("'", false, false, false);
}

void Emitter::WriteFlowText(const std::u32string& v, bool allow_breaks, bool single_quoted) {
  bool spaces = false;
  bool breaks = false;
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = v[i];
    if (c == ' ') {
      // A fold replaces one space between words; a plain text never starts
      // or ends with a space, so the first/last test matters only in quotes.
      const bool next_is_space = i + 1 < n && v[i + 1] == ' ';
      if (allow_breaks && !spaces && column_ > kBestWidth && i != 0 && i != n - 1 &&
          !next_is_space) {
        WriteIndent();
      } else {
        Write(c);
      }
      spaces = true;
    } else if (IsBreak(c)) {
      // The first line feed of a run is written twice: a lone one would fold.
      if (!breaks && c == '\n') PutBreak();
      WriteBreak(c);
      indention_ = true;
      breaks = true;
    } else {
      if (breaks) WriteIndent();
      if (single_quoted && c == '\'') Put('\'');
      Write(c);
      indention_ = false;
      spaces = false;
      breaks = false;
    }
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

void Emitter::WriteDoubleQuoted(const std::u32string& v, bool allow_breaks) {
  WriteIndicator("\"", true, false, false);
  // A leading byte-order mark makes every character an escape, so that no
  // reader can drop it as an encoding signature.
  const bool escape_all = !v.empty() && v[0] == 0xFEFF;
  bool spaces = false;
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t c = v[i];
    if (escape_all || !IsPrintable(c) || IsBreak(c) || c == '"' || c == '\\') {
      WriteEscape(c);
      spaces = false;
    } else if (c == ' ') {
      if (allow_breaks && !spaces && column_ > kBestWidth && i != 0 && i != n - 1) {
        WriteIndent();
        // A space right after a fold would be taken as indentation.
        if (i + 1 < n && v[i + 1] == ' ') Put('\\');
      } else {
        Write(c);
      }
      spaces = true;
    } else {
      Write(c);
      spaces = false;
    }
  }
  WriteIndicator("\"", false, false, false);
  whitespace_ = false;
  indention_ = false;
}

void Emitter::WriteBlockHints(const std::u32string& v) {
  if (!v.empty() && (v[0] == ' ' || IsBreak(v[0]))) {
    const char hint[] = {static_cast<char>('0' + kIndentStep), '\0'};
    WriteIndicator(hint, false, false, false);
  }
  const std::size_t n = v.size();
  const char* chomp = nullptr;
  if (n == 0 || !IsBreak(v[n - 1])) {
    chomp = "-";
  } else if (n == 1 || IsBreak(v[n - 2])) {
    chomp = "+";
  }
  if (chomp != nullptr) WriteIndicator(chomp, false, false, false);
}

void Emitter::WriteLiteral(const std::u32string& v) {
  WriteIndicator("|", true, false, false);
  WriteBlockHints(v);
  PutBreak();
  indention_ = true;
  whitespace_ = true;
  bool breaks = true;
  for (char32_t c : v) {
    if (IsBreak(c)) {
      WriteBreak(c);
      indention_ = true;
      breaks = true;
    } else {
      if (breaks) WriteIndent();
      Write(c);
      indention_ = false;
      breaks = false;
    }
  }
}

}  // namespace quelto::yaml
