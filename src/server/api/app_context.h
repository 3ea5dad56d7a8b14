// The context every resource operation receives; made fresh for each
// request and dropped when it ends.
#pragma once

#include <map>
#include <optional>
#include <string>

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
  const RequestLog& log() const { return ctx_->log(); }
  // The caller's account; empty before authentication.
  const std::string& AccountId() const {
    static const std::string kNone;
    return User ? User->UserId : kNone;
  }

  std::optional<AuthenticatedUser> User;
  std::string RequestBody;
  std::map<std::string, std::string> Settings;

 private:
  RequestContext* ctx_;
  const Service* service_;
};

}  // namespace quelto::server
