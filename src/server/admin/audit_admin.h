// `quelto-server audit`: an account's audit trail for the operator.
#pragma once

#include <ostream>

#include "server/admin/command_line.h"

namespace quelto::server {

// Writes the events, newest first, one JSON object a line; 0 on success, 1
// with a message on `err` otherwise.
int RunAuditCommand(const AuditCommand& command, std::ostream& out, std::ostream& err);

}  // namespace quelto::server
