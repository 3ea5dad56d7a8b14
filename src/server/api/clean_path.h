#pragma once

#include <string>
#include <string_view>

namespace quelto::server {

// The clean form of a request path: a leading "/", no doubled slashes, no
// "." or ".." segments (".." above the root stays at the root). A trailing
// slash survives, except that the root stays "/".
std::string CleanPath(std::string_view path);

// Decodes %XX escapes of a request path; false on a malformed escape.
bool DecodePercent(std::string_view text, std::string& out);

// The value of the hex digit `c` (either case), or -1 when it is none.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes a decoded path for a Location header: bytes outside the
// unreserved and sub-delimiter characters, ":", "@" and "/" become %XX.
std::string EscapePath(std::string_view path);

}  // namespace quelto::server
