#pragma once

#include "server/admin/command_line.h"

namespace quelto::server {

// Runs the service until SIGINT/SIGTERM; 0 after a graceful stop, 1 when it
// cannot start (message on standard error).
int RunServe(const ServeOptions& options);

}  // namespace quelto::server
