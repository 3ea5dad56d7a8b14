// The context every resource operation receives; made fresh for each
// request and dropped when it ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "server/api/nonce_claiming_store.h"
#include "server/api/service.h"
#include "server/auth/authenticated_user.h"
#include "server/host/request_context.h"

namespace quelto::server {

class AppContext {
 public:
  AppContext(RequestContext& ctx, const Service& service) : ctx_(&ctx), service_(&service) {}

  RequestContext& Context() const { return *ctx_; }
  void SetContext(RequestContext& ctx) { ctx_ = &ctx; }
  void SetUser(AuthenticatedUser user) { User = std::move(user); }

  const Service& service() const { return *service_; }
  // The store for this request's resource operation: the service's store,
  // or, for a change asked for with a binding nonce, one whose first
  // committed write also claims that nonce.
  storage::EntityStore& store() {
    return claiming_ ? static_cast<storage::EntityStore&>(*claiming_) : *service_->store;
  }
  // Makes store() claim `nonce` (until `expires_unix`) with the first change.
  void ClaimNonceWithChange(std::string nonce, std::int64_t now_unix, std::int64_t expires_unix) {
    claiming_.emplace(*service_->store, std::move(nonce), now_unix, expires_unix);
  }
  const RequestLog& log() const { return ctx_->log(); }
  // The caller's account; empty before authentication.
  const std::string& AccountId() const {
    static const std::string kNone;
    return User ? User->UserId : kNone;
  }

  // Who acts, as history and audit name them: the API key of a signature
  // caller, the user id of an ID-token caller.
  const std::string& Actor() const {
    return CallerApiKey.empty() ? AccountId() : CallerApiKey;
  }

  std::optional<AuthenticatedUser> User;
  std::string RequestBody;
  // The caller's IP address as the host saw it.
  std::string RemoteAddress;
  // The API key a signature caller was authenticated with; empty otherwise.
  std::string CallerApiKey;
  std::map<std::string, std::string> Settings;

 private:
  RequestContext* ctx_;
  const Service* service_;
  std::optional<NonceClaimingStore> claiming_;
};

}  // namespace quelto::server
