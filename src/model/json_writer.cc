/*
 * Produces compact JSON text: AppendString escapes one string byte by byte, and Writer builds a
 * document in its buffer while the need_comma_ flag decides where commas go. Every value call
 * first runs BeforeValue, which writes a comma when a sibling came before it; opening a container
 * or writing a key clears the flag so the next item gets none, and closing sets it again.
 * BeginObject, Key("a"), Int(1), Key("b"), Null(), EndObject gives {"a":1,"b":null}. Callers must
 * pair each Key with one value and balance Begin and End, since nothing checks the nesting.
 */
#include <string>

#include "model/json_text.h"

namespace quelto::json {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Control characters, and the characters that matter to HTML, so
          // the text can be embedded in a page unchanged.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask accepts both E2 80 A8 (U+2028) and E2 80 A9 (U+2029); the third byte then picks
      // which escape is written.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

void Writer::BeforeValue() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// Appended verbatim after the comma handling, so the text must already be one complete JSON value.
Writer& Writer::Written(std::string_view value) {
  BeforeValue();
  out_ += value;
  return *this;
}

Writer& Writer::StringMap(const std::optional<std::map<std::string, std::string>>& map) {
  if (!map) return Null();
  return StringMap(*map);
}

Writer& Writer::StringMap(const std::map<std::string, std::string>& map) {
  // std::map orders keys by their bytes already.
  BeginObject();
  for (const auto& [key, value] : map) {
    Key(key);
    String(value);
  }
  return EndObject();
}

}  // namespace quelto::json
