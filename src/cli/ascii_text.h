// Case folding for URL schemes and host names, which compare without case.
#pragma once

#include <string>

namespace quelto::cli {

// ASCII letters only, whatever the locale: non-ASCII bytes stay as they are.
inline std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace quelto::cli
