// The history of the caller's config sets and the caller's audit trail:
// /configsets/{name}/versions (newest first, without values),
// /configsets/{name}/versions/{version} (one version with its values),
// /configsets/{name}/versions/{version}/restore (makes a version's values
// current as a new version) and /audit (newest first). Lists take ?limit=
// (1 to 1000, default 100) and ?before= (a version number or event id).
//
// History is kept by account id and name apart, so an account reaches only
// its own, also where two accounts' joined keys are one.
#pragma once

#include "server/api/rest_handler.h"

namespace quelto::server {

class ConfigSetVersionsHandler : public ResourceHandler {
 public:
  Outcome Get(AppContext& ctx, Response& w, const Request& r) override;
};

class ConfigSetVersionHandler : public ResourceHandler {
 public:
  Outcome Get(AppContext& ctx, Response& w, const Request& r) override;
};

class ConfigSetRestoreHandler : public ResourceHandler {
 public:
  Outcome Post(AppContext& ctx, Response& w, const Request& r) override;
};

class AuditHandler : public ResourceHandler {
 public:
  Outcome Get(AppContext& ctx, Response& w, const Request& r) override;
};

}  // namespace quelto::server
