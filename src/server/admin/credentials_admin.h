// The admin commands on API credentials, run directly against the store
// (also while a server runs on it). Each prints one JSON line.
#pragma once

#include <ostream>

#include "server/admin/command_line.h"

namespace quelto::server {

// Exit status: 0 on success, 1 on failure (message on `err`).
int RunCredentialsCommand(const CredentialsCommand& command, std::ostream& out, std::ostream& err);

}  // namespace quelto::server
