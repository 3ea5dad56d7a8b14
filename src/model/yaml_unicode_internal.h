// Code point classes and UTF-8 handling shared by the YAML writer's parts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelto::yaml {

// Unicode general categories L* (letters) and Nd (decimal digits), from the
// generated tables.
bool IsLetterInTables(char32_t cp);
bool IsDecimalDigitInTables(char32_t cp);

// Keys are nearly always ASCII: answered without the tables.
inline bool IsLetter(char32_t cp) {
  if (cp < 0x80) return ((cp | 0x20) - 'a') < 26;
  return IsLetterInTables(cp);
}
inline bool IsDecimalDigit(char32_t cp) {
  if (cp < 0x80) return cp - '0' < 10;
  return IsDecimalDigitInTables(cp);
}

// The code points of `bytes`; each byte that does not start a valid sequence
// reads as U+FFFD on its own, so keys that are not UTF-8 still order.
std::u32string DecodeUtf8(std::string_view bytes);

// One character of text already known to be valid UTF-8.
struct Utf8Char {
  char32_t cp;
  std::size_t length;
};
inline Utf8Char CharAt(std::string_view v, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(v[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xE0) return {(char32_t{b0} & 0x1F) << 6 | (byte(i + 1) & 0x3F), 2};
  if (b0 < 0xF0) {
    return {(char32_t{b0} & 0x0F) << 12 | (char32_t{byte(i + 1)} & 0x3F) << 6 | (byte(i + 2) & 0x3F),
            3};
  }
  return {(char32_t{b0} & 0x07) << 18 | (char32_t{byte(i + 1)} & 0x3F) << 12 |
              (char32_t{byte(i + 2)} & 0x3F) << 6 | (byte(i + 3) & 0x3F),
          4};
}

// The last character of non-empty valid UTF-8 that ends at `end`.
inline Utf8Char CharBefore(std::string_view v, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(v[start]) & 0xC0) == 0x80) --start;
  return CharAt(v, start);
}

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
