// POST /preview: what a config set with the given content would be, with
// nothing stored: its map, its keys in the order the YAML text writes them,
// the YAML text and the hash. The body is an environment file, read by the
// reader of `quelto import` (refused with that reader's message), or, sent
// as application/json, {"key_values": {...}} as POST /configsets takes it.
// The web console validates its YAML editor and dropped files through it.
#pragma once

#include "server/api/rest_handler.h"

namespace quelto::server {

class ConfigSetPreviewHandler : public ResourceHandler {
 public:
  Outcome Post(AppContext& ctx, Response& w, const Request& r) override;
};

}  // namespace quelto::server
