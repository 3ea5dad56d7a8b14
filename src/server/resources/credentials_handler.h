// The API credential resources: list (GET /credentials), issue (POST
// /credentials) and revoke (DELETE /credentials/{uuid}) of the caller's
// account. A secret is shown only in the answer that issues it.
#pragma once

#include "server/api/rest_handler.h"

namespace quelto::server {

class CredentialsHandler : public ResourceHandler {
 public:
  Outcome Get(AppContext& ctx, Response& w, const Request& r) override;
  Outcome Post(AppContext& ctx, Response& w, const Request& r) override;
  Outcome Delete(AppContext& ctx, Response& w, const Request& r) override;
};

}  // namespace quelto::server
