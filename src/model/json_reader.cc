// JSON reading: a small iterative parser that builds nlohmann::json values,
// so that error texts say what was found where, nesting is bounded without
// recursion, and bytes that are not UTF-8 inside strings read as U+FFFD
// instead of failing the whole text.
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "model/json_text.h"

namespace quelto::json {
namespace {

// Bounds the open non-empty containers; past it the parse fails with "exceeded max depth" instead
// of growing the stack further.
constexpr std::size_t kMaxDepth = 10000;
// U+FFFD as UTF-8 bytes, appended for each byte that does not start a valid sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Only the four JSON blank bytes; form feed and vertical tab are not among them.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte as error texts show it: 'x', '\n', '\x01', or the Latin-1 letter.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  char buf[16];
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c <= 0xa0 || c == 0xad) {
    std::snprintf(buf, sizeof buf, "'\\u%04x'", c);
  } else {
    // Any other high byte shows as the UTF-8 form of that Latin-1 code point: for 0xe9,
    // 0xC0|(0xe9>>6) is 0xC3 and 0x80|(0xe9&0x3f) is 0xA9.
    std::snprintf(buf, sizeof buf, "'%c%c'", 0xC0 | (c >> 6), 0x80 | (c & 0x3f));
  }
  return buf;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  // `whole`: the text must hold exactly one value; otherwise reading stops at
  // the end of the first one.
  Parser(std::string_view text, bool whole) : s_(text), whole_(whole) {}

  Result<nlohmann::json> Run() {
    SkipSpace();
    // For blank or empty input, a whole document reports unexpected end of input, while a
    // first-value read gives plain "EOF", unlike Eof's "unexpected EOF" for a value cut off
    // midway.
    if (AtEnd()) return whole_ ? Error("unexpected end of JSON input") : Error("EOF");
    std::optional<nlohmann::json> result;
    Status st = ParseValue(result);
    if (!st.ok()) return st.error();
    if (whole_) {
      SkipSpace();
      // Trailing text such as "{} x" fails with invalid character 'x' after top-level value.
      if (!AtEnd()) return Invalid("after top-level value");
    }
    return std::move(*result);
  }

 private:
  // A container still open: the value built so far and, for objects, the key whose value comes
  // next.
  struct Frame {
    nlohmann::json value;
    std::string key;  // objects: the member being read
  };

  bool AtEnd() const { return pos_ >= s_.size(); }
  unsigned char Cur() const { return static_cast<unsigned char>(s_[pos_]); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(s_[pos_])) ++pos_;
  }
  Error Eof() const {
    return whole_ ? Error("unexpected end of JSON input") : Error("unexpected EOF");
  }
  Error Invalid(std::string_view context) const {
    return Error("invalid character " + QuoteChar(Cur()) + " " + std::string(context));
  }

  // Reads values with an explicit stack of open containers.
  Status ParseValue(std::optional<nlohmann::json>& result) {
    std::vector<Frame> stack;
    for (;;) {
      // At the start of a value.
      SkipSpace();
      if (AtEnd()) return Eof();
      nlohmann::json value;
      bool complete = true;
      const unsigned char c = Cur();
      if (c == '{' || c == '[') {
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Eof();
        const bool object = c == '{';
        // An empty container is complete at once and needs no frame, so it never counts toward
        // kMaxDepth. A non-empty one is pushed and, for an object, its first key is read right
        // away.
        if (Cur() == (object ? '}' : ']')) {
          ++pos_;
          value = object ? nlohmann::json::object() : nlohmann::json::array();
        } else {
          if (stack.size() >= kMaxDepth) return Error("exceeded max depth");
          stack.push_back(Frame{object ? nlohmann::json::object() : nlohmann::json::array(), {}});
          if (object) {
            Status st = ReadKey(stack.back().key);
            if (!st.ok()) return st;
          }
          // The container's first element is read on the next pass of the outer loop.
          complete = false;
        }
      } else if (c == '"') {
        std::string text;
        Status st = ReadString(text);
        if (!st.ok()) return st;
        value = std::move(text);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        Status st = ReadNumber(value);
        if (!st.ok()) return st;
      } else if (c == 't') {
        Status st = ReadLiteral("true");
        if (!st.ok()) return st;
        value = true;
      } else if (c == 'f') {
        Status st = ReadLiteral("false");
        if (!st.ok()) return st;
        value = false;
      } else if (c == 'n') {
        Status st = ReadLiteral("null");
        // value stays default-constructed, which nlohmann::json holds as null.
        if (!st.ok()) return st;
      } else {
        return Invalid("looking for beginning of value");
      }
      if (!complete) continue;

      // After a value: hand it to its container and close containers that end.
      for (;;) {
        // With no open container the value is the result. After a comma the loop breaks to read
        // the next element. After a closing bracket the finished container becomes the value and
        // is handed to its parent in turn, so "[[1]]" closes two frames in one pass.
        if (stack.empty()) {
          result = std::move(value);
          return Status::Ok();
        }
        Frame& top = stack.back();
        if (top.value.is_object()) {
          top.value[top.key] = std::move(value);  // a repeated member: the last one wins
        } else {
          top.value.push_back(std::move(value));
        }
        SkipSpace();
        if (AtEnd()) return Eof();
        const bool object = top.value.is_object();
        if (Cur() == ',') {
          ++pos_;
          if (object) {
            SkipSpace();
            if (AtEnd()) return Eof();
            Status st = ReadKey(top.key);
            if (!st.ok()) return st;
          }
          break;  // the next element
        }
        if (Cur() == (object ? '}' : ']')) {
          ++pos_;
          value = std::move(top.value);
          stack.pop_back();
          continue;
        }
        // For example "[1 2]" fails with invalid character '2' after array element.
        return Invalid(object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // At the key of an object member; reads it and the colon after it.
  Status ReadKey(std::string& key) {
    // Callers reach this only after skipping blanks and checking for the end, so Cur() is in
    // range.
    if (Cur() != '"') return Invalid("looking for beginning of object key string");
    key.clear();
    Status st = ReadString(key);
    if (!st.ok()) return st;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Cur() != ':') return Invalid("after object key");
    ++pos_;
    return Status::Ok();
  }

  // Four hex digits at `at`, or -1.
  int Hex4(std::size_t at) const {
    // The bounds check comes first, so a short tail gives -1 instead of reading past the text.
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = HexValue(s_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  Status ReadString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (AtEnd()) return Eof();
      const unsigned char c = Cur();
      if (c == '"') {
        ++pos_;
        return Status::Ok();
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Eof();
        const char e = s_[pos_];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out.push_back(e);
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            // Each of the four digits is checked in turn and pos_ is moved onto the first missing
            // or bad one, so the error quotes that character.
            for (std::size_t k = 1; k <= 4; ++k) {
              if (pos_ + k >= s_.size()) {
                pos_ += k;
                return Eof();
              }
              if (HexValue(s_[pos_ + k]) < 0) {
                pos_ += k;
                return Invalid("in \\u hexadecimal character escape");
              }
            }
            std::uint32_t cp = static_cast<std::uint32_t>(Hex4(pos_ + 1));
            // The digits were checked above, so Hex4 cannot give -1 here. pos_ now rests on the
            // last hex digit, and the shared ++pos_ below steps past it.
            pos_ += 4;
            if (cp >= 0xD800 && cp <= 0xDFFF) {
              // Only a high surrogate directly followed by a low one forms a
              // character; anything else reads as U+FFFD.
              const int low = pos_ + 2 < s_.size() && s_[pos_ + 1] == '\\' && s_[pos_ + 2] == 'u'
                                  ? Hex4(pos_ + 3)
                                  : -1;
              if (cp < 0xDC00 && low >= 0xDC00 && low <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                pos_ += 6;
              } else {
                cp = 0xFFFD;
              }
            }
            AppendUtf8(out, cp);
            break;
          }
          default:
            return Invalid("in string escape code");
        }
        ++pos_;
        continue;
      }
      // ASCII is copied as it is. Any other byte is checked as the start of a UTF-8 sequence; a
      // byte that starts none is replaced by U+FFFD and skipped alone, so the next byte is tried
      // as a fresh start.
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const std::size_t n = Utf8SequenceLength(s_, pos_);
      if (n == 0) {
        out += kReplacement;
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  bool DigitHere() const { return !AtEnd() && Cur() >= '0' && Cur() <= '9'; }
  void SkipDigits() {
    while (DigitHere()) ++pos_;
  }

  Status ReadNumber(nlohmann::json& value) {
    const std::size_t start = pos_;
    bool integral = true;
    if (Cur() == '-') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (!DigitHere()) return Invalid("in numeric literal");
    }
    // A leading zero is taken alone: "012" reads as 0, and the '1' then fails in the caller as a
    // character after the value.
    if (Cur() == '0') {
      ++pos_;
    } else {
      SkipDigits();
    }
    if (!AtEnd() && Cur() == '.') {
      integral = false;
      ++pos_;
      if (AtEnd()) return Eof();
      if (!DigitHere()) return Invalid("after decimal point in numeric literal");
      SkipDigits();
    }
    if (!AtEnd() && (Cur() == 'e' || Cur() == 'E')) {
      integral = false;
      ++pos_;
      if (!AtEnd() && (Cur() == '+' || Cur() == '-')) ++pos_;
      if (AtEnd()) return Eof();
      if (!DigitHere()) return Invalid("in exponent of numeric literal");
      SkipDigits();
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // Integers try int64, then uint64: 18446744073709551615 is kept as unsigned. Anything larger,
    // and any value with a fraction or exponent, goes through strtod as a double.
    if (integral) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc() && r.ptr == last) {
        value = i;
        return Status::Ok();
      }
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        value = u;
        return Status::Ok();
      }
    }
    // Out-of-range values become infinities or zero; they are still numbers.
    value = std::strtod(std::string(first, last).c_str(), nullptr);
    return Status::Ok();
  }

  Status ReadLiteral(std::string_view word) {
    // The caller already matched the first letter. "trux" fails at 'x' with (expecting 'e'), and
    // "tru" at the end of the text gives an EOF error.
    ++pos_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (AtEnd()) return Eof();
      if (s_[pos_] != word[k]) {
        return Invalid("in literal " + std::string(word) + " (expecting " +
                       QuoteChar(static_cast<unsigned char>(word[k])) + ")");
      }
      ++pos_;
    }
    return Status::Ok();
  }

  std::string_view s_;
  bool whole_;
  std::size_t pos_ = 0;
};

// Compares byte by byte through std::tolower; texts of different lengths never match.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // Integer, unsigned and floating values all fall here and read as "number".
    default:
      return "number";
  }
}

}  // namespace

// ParseFirstValue stops after the first value and ignores what follows, while ParseDocument needs
// the rest to be blank.
Result<nlohmann::json> ParseFirstValue(std::string_view text) { return Parser(text, false).Run(); }

Result<nlohmann::json> ParseDocument(std::string_view text) { return Parser(text, true).Run(); }

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  // An exact key wins. Otherwise the first key equal to name ignoring ASCII case, in the object's
  // iteration order, is taken, so a "Name" member answers "name". A non-object gives nullptr.
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), name)) return &*it;
  }
  return nullptr;
}

std::string TextMember(const nlohmann::json& object, std::string_view name) {
  const nlohmann::json* member = FindMember(object, name);
  // A missing member and a member of another type both give an empty string.
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

Error TypeError(const nlohmann::json& found, std::string_view field, std::string_view want) {
  // For example, a number under name gives: json: cannot unmarshal number into field "name" of
  // type string.
  return Error("json: cannot unmarshal " + KindName(found) + " into field \"" + std::string(field) +
               "\" of type " + std::string(want));
}

}  // namespace quelto::json
