// Code point classes and UTF-8 handling shared by the YAML writer's parts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelto::yaml {

// Unicode general categories L* (letters) and Nd (decimal digits).
bool IsLetter(char32_t cp);
bool IsDecimalDigit(char32_t cp);

// The code points of `bytes`; each byte that does not start a valid sequence
// reads as U+FFFD on its own, so keys that are not UTF-8 still order.
std::u32string DecodeUtf8(std::string_view bytes);

// YAML's printable set: what may appear unescaped in any scalar.
inline bool IsPrintable(char32_t c) {
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF);
}

inline bool IsBreak(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

inline bool IsBlank(char32_t c) { return c == ' ' || c == '\t'; }

}  // namespace quelto::yaml
