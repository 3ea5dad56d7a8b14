/*
 * Gives the address in QUELTO_SERVICE_URL, a macro set when building.
 */
#include "cli/version.h"

namespace quelto::cli {

std::string_view ServiceBaseUrl() { return QUELTO_SERVICE_URL; }

}  // namespace quelto::cli
