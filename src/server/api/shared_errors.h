// Failure texts the service shares between its parts, made once.
#pragma once

#include "model/result.h"

namespace quelto::server {

// A request signature does not match.
const Error& errAuthentication();
// The credential for the presented API key cannot be loaded.
const Error& errApiKey();
// A locked config set is written.
const Error& errConfigurationLocked();

}  // namespace quelto::server
