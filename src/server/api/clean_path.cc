/*
 * Normalises, decodes and escapes request paths: CleanPath roots a path and cleans it lexically,
 * DecodePercent turns %XX escapes into bytes, and EscapePath turns a decoded path back into
 * header-safe text.
 */
#include "server/api/clean_path.h"

#include <vector>

namespace quelto::server {

namespace {

// Lexical cleaning of a rooted path, without the trailing-slash rule.
std::string CleanRooted(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  // Runs up to i == size inclusive, so the text after the last slash is read as a segment; e.g.
  // "/a/b/../c" keeps a and b, drops b at "..", then keeps c, giving "/a/c".
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(i, slash - i);
    if (segment.empty() || segment == ".") {
      // dropped
    } else if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(segment);
    }
    i = slash + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out.append(segment);
  }
  // When every segment was dropped, e.g. for "/../.", the result is the root.
  return out.empty() ? "/" : out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::string rooted =
      path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  std::string cleaned = CleanRooted(rooted);
  // Restores a trailing slash of the input: "a/b/" gives "/a/b/", while "//" stays "/".
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

bool DecodePercent(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A "%" needs two more characters after it, so "%4" or a trailing "%" fails.
    if (i + 2 >= text.size()) return false;
    int hi = HexDigitValue(text[i + 1]);
    int lo = HexDigitValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // E.g. "%2f" gives 2*16+15 = 47, the byte "/".
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space, 0x20, becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace quelto::server
