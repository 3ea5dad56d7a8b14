// The config set resources of the caller's account: create or replace and
// list (/configsets), fetch and delete (/configsets/{name}), and lock or
// unlock (/configsets/{name}/locking).
//
// Keys join account id and name with "-", so two accounts can address one
// key; every read therefore checks the stored account id and name, and a
// record of another account counts as absent (a create or replace on it
// fails with "Name not available").
#pragma once

#include "server/api/rest_handler.h"

namespace quelto::server {

class ConfigSetsHandler : public ResourceHandler {
 public:
  Outcome Get(AppContext& ctx, Response& w, const Request& r) override;
  Outcome Post(AppContext& ctx, Response& w, const Request& r) override;
  // Not routed; writes nothing and reports no failure.
  Outcome Delete(AppContext&, Response&, const Request&) override { return {}; }
};

class ConfigSetHandler : public ResourceHandler {
 public:
  Outcome Get(AppContext& ctx, Response& w, const Request& r) override;
  Outcome Delete(AppContext& ctx, Response& w, const Request& r) override;
};

class ConfigSetLockingHandler : public ResourceHandler {
 public:
  Outcome Post(AppContext& ctx, Response& w, const Request& r) override;
};

}  // namespace quelto::server
