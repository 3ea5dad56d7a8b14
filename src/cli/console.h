// The streams one run of the client reads and writes.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "model/result.h"

namespace quelto::cli {

// The process's own streams by default; tests hand in files.
struct Console {
  std::FILE* in = stdin;
  int out = STDOUT_FILENO;
  int err = STDERR_FILENO;
};

// Writes all of `bytes`: one write call unless the kernel takes less at a
// time. False (errno set) when a write fails; the first failure on each
// descriptor is also kept for FirstWriteError, so a run can still fail
// when a caller had nothing better to do with it.
bool WriteAll(int fd, std::string_view bytes);

// The errno of the first failed WriteAll on `fd` since the last
// ClearWriteError, or 0.
int FirstWriteError(int fd);
void ClearWriteError(int fd);

// "write stdout: No space left on device" (stderr and other descriptors by
// name or number).
Error WriteError(int fd, int err);

// WriteAll to the console's output, its failure as a WriteError.
Status WriteOut(const Console& console, std::string_view bytes);

// One warning line on the console's error stream: "warning: " + `text`.
void Warn(const Console& console, std::string_view text);

}  // namespace quelto::cli
