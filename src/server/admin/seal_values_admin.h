// `quelto-server seal-values`: seals at once the config values that an
// older release stored in the clear, instead of waiting for their next
// write.
#pragma once

#include <ostream>

#include "server/admin/command_line.h"

namespace quelto::server {

// Writes one JSON object with what was sealed now, e.g.
// {"config_sets":3,"versions":12,"skipped":[]}; 0 on success, 1 with a
// message on `err` otherwise (what was sealed before the failure stays
// sealed, and a new run goes on from there).
int RunSealValuesCommand(const SealValuesCommand& command, std::ostream& out, std::ostream& err);

}  // namespace quelto::server
