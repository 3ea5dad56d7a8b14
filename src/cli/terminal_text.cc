/*
 * Escapes bytes that a terminal could act on. EscapeControls walks the text one UTF-8 sequence at
 * a time with json::Utf8SequenceLength and writes controls and invalid bytes as escapes.
 * EscapeControlsPerLine runs it on each line and keeps the line feeds. QuotedForTerminal wraps the
 * result in double quotes.
 */
#include "cli/terminal_text.h"

#include "model/json_text.h"

namespace quelto::cli {
namespace {

// Example: byte 0x1b gives "\x1b", two lowercase hex digits.
void AppendHex(std::string& out, unsigned char byte) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::size_t length = json::Utf8SequenceLength(text, i);
    // Length 0 means the bytes at i are not valid UTF-8: only that byte is escaped, and the scan
    // goes on at the next byte.
    if (length == 0) {
      AppendHex(out, byte);
      ++i;
    } else if (byte == '\n') {
      out += "\\n";
      ++i;
    } else if (byte == '\r') {
      out += "\\r";
      ++i;
    } else if (byte == '\t') {
      out += "\\t";
      ++i;
    } else if (byte < 0x20 || byte == 0x7f) {
      AppendHex(out, byte);
      ++i;
    } else if (byte == 0xc2 && length == 2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // U+0080-U+009F: C1 controls, CSI (U+009B) among them.
      AppendHex(out, byte);
      AppendHex(out, static_cast<unsigned char>(text[i + 1]));
      i += 2;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string EscapeControlsPerLine(std::string_view text) {
  std::string out;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    // When no line feed is left, end is npos and substr takes the rest of the text.
    out += EscapeControls(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

std::string QuotedForTerminal(std::string_view text) { return "\"" + EscapeControls(text) + "\""; }

}  // namespace quelto::cli
