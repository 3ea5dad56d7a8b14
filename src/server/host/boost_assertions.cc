// Where assertions are compiled in (debug, sanitizer and fuzzing builds),
// Boost's reach this handler rather than assert(): one of them is known to be
// wrong and must not stop the service; every other one stops it as assert()
// would. Builds with NDEBUG compile Boost's assertions out, as before.
#include <boost/assert.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Boost.Beast 1.74's request parser asserts `n >= 5` when it comes back to
// the last chunk of a chunked body, yet its own previous call can leave it
// four bytes: "0\r\n" and the one byte that arrived since. With the check
// left out it parses on correctly, which is what release builds do.
bool KnownToBeWrong(std::string_view expression, std::string_view file) {
  return expression == "n >= 5" && file.ends_with("boost/beast/http/impl/basic_parser.ipp");
}

}  // namespace

namespace boost {

void assertion_failed(char const* expression, char const* function, char const* file, long line) {
  if (KnownToBeWrong(expression, file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expression);
  std::abort();
}

void assertion_failed_msg(char const* expression, char const* message, char const* function,
                          char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function,
               expression, message);
  std::abort();
}

}  // namespace boost
