// The values every environment-facing output is judged on: line ends, both
// quotes, "$", backslashes, "=", UTF-8, a PEM block and the empty value.
#pragma once

#include "model/config_map.h"

namespace quelto::cli::testing {

inline KeyValues TrickyValues() {
  return {
      {"PLAIN", "plain"},
      {"EMPTY", ""},
      {"MULTI_LINE", "one\ntwo\n\nthree\n"},
      {"SINGLE", "it's"},
      {"DOUBLE", "say \"hi\""},
      {"BOTH", "it's \"both\"\n"},
      {"DOLLAR", "$HOME $(id) `id` $"},
      {"BACKSLASH", "C:\\dir\\\\n\\x"},
      {"QUOTE_BACKSLASH", "a\\'b\\\"c"},
      {"EQUALS", "a=b==c="},
      {"UTF8", "gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xe6\x97\xa5\xe6\x9c\xac"},
      {"PEM",
       "-----BEGIN PRIVATE KEY-----\nMIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAq7BFUpkGp3+\n"
       "b4Ps2X3Uy6ZpEWq+GQWsdq1z0Pp8+bkE=\n-----END PRIVATE KEY-----\n"},
      {"CRLF", "a\r\nb\r"},
      {"TAB_HASH", "\tx #not a comment "},
      {"SPACES", "  padded  "},
  };
}

}  // namespace quelto::cli::testing
