// The one JSON text writer of the system, and the reading helpers shared by
// the client and the service.
//
// Writing: compact, members in the order written, "<" ">" "&" as \u003c
// \u003e \u0026, U+2028/U+2029 escaped, U+0000..U+001F as \n \r \t or
// \u00XX (lower-case hex), each byte that is not valid UTF-8 as U+FFFD.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/result.h"

namespace quelto::json {

// Length of the valid UTF-8 sequence that starts at s[i] (1 to 4), or 0 when
// that byte starts none: overlong forms, surrogates, code points past
// U+10FFFF and cut-short sequences are invalid, one byte at a time.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

// True when `s` is one run of such sequences.
bool IsValidUtf8(std::string_view s);

// Appends the UTF-8 form of `cp` (at most U+10FFFF; the caller checks).
void AppendUtf8(std::string& out, char32_t cp);

// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Streaming writer; commas are placed by the writer.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(std::int64_t value);
  Writer& Null();
  // A text map as an object with keys in byte order; an absent map as null.
  Writer& StringMap(const std::optional<std::map<std::string, std::string>>& map);
  Writer& StringMap(const std::map<std::string, std::string>& map);
  // A value that a Writer already wrote (a StringMap kept for reuse).
  Writer& Written(std::string_view value);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  bool need_comma_ = false;
};

// Parses the first JSON value of `text`; whatever follows it is not looked at
// (an HTTP reply body is decoded this way). Empty input fails with "EOF".
// Bytes that are not valid UTF-8 inside strings read as U+FFFD.
Result<nlohmann::json> ParseFirstValue(std::string_view text);

// Parses `text` as exactly one JSON value (trailing blanks allowed).
Result<nlohmann::json> ParseDocument(std::string_view text);

// Finds a member by exact name, else by a case-insensitive match; nullptr when
// the object has neither.
const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view name);

// The string held by that member; empty when there is none or it holds
// another type.
std::string TextMember(const nlohmann::json& object, std::string_view name);

// The type error of a member that holds the wrong JSON type, e.g.
// "json: cannot unmarshal number into field \"name\" of type string".
Error TypeError(const nlohmann::json& found, std::string_view field, std::string_view want);

}  // namespace quelto::json
