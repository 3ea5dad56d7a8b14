// The streams one run of the client reads and writes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string_view>

namespace quelto::cli {

// The process's own streams by default; tests hand in files.
struct Console {
  std::FILE* in = stdin;
  int out = STDOUT_FILENO;
  int err = STDERR_FILENO;
};

// Writes all of `bytes`: one write call unless the kernel takes less at a
// time. A failure is not reported (nobody is left to tell).
void WriteAll(int fd, std::string_view bytes);

}  // namespace quelto::cli
