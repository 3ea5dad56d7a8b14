#include "server/api/app_handler.h"

#include <algorithm>

#include "server/api/error_body.h"
#include "server/api/shared_errors.h"

namespace quelto::server {

namespace {

// Beyond the limit the body is refused, not cut: a cut body would fail the
// signature check or decode as something the caller never sent.
Error BodyTooLarge() { return Error("Request body too large"); }

// Reasons come from a fixed set, so that callers cannot add metric series.
void CountAuthFailure(const AppContext& app_ctx, const Request& r, const Error& error) {
  ServiceMetrics* metrics = app_ctx.service().metrics;
  if (metrics == nullptr) return;
  std::string_view reason = "other";
  if (!r.Header("Authorization").empty()) {
    reason = "id_token";
  } else if (error.message() == errApiKey().message()) {
    reason = "api_key";
  } else if (error.message() == errAuthentication().message()) {
    reason = "signature";
  } else if (error.message() == "Invalid time") {
    reason = "time";
  }
  metrics->CountAuthFailure(reason);
}

}  // namespace

AppHandler NewAppHandler(std::shared_ptr<RestHandler> handler, const Service& service) {
  return AppHandler(std::move(handler), service);
}

void AppHandler::ServeHTTP(RequestContext& ctx, Response& w, const Request& r) const {
  AppContext app_ctx(ctx, *service_);
  app_ctx.RemoteAddress = r.remote_address;
  w.set(http::field::content_type, Handler->ContentType());
  // Changes log from inside the store's writer: their lines wait for the end.
  const bool changes = r.method() != "GET" && r.method() != "HEAD" && r.method() != "OPTIONS";
  if (changes) ctx.log().Hold();
  Outcome outcome = dispatchMethod(app_ctx, w, r);
  if (changes) ctx.log().Release();
  if (!outcome.error) {
    w.result(http::status::ok);
    return;
  }
  int status = outcome.status;
  // A store that cannot be reached or fails is the service's failure,
  // whatever step met it; its text names database hosts and stays in the log.
  if (outcome.error->Is(ErrorCode::kUnavailable) || outcome.error->Is(ErrorCode::kStoreFailure)) {
    status = 500;
    if (service_->metrics != nullptr) service_->metrics->CountStoreError();
  }
  // A change whose nonce another instance (or an earlier attempt) already
  // used is a replay: the caller failed authentication.
  if (outcome.error->Is(ErrorCode::kReusedNonce)) {
    outcome.error = Error("Invalid authentication");
    status = 401;
  }
  ctx.log().Info("HTTP " + std::to_string(status) + ": " + QuoteForLog(outcome.error->message()));
  w.body().clear();
  w.stream = nullptr;
  if (status == 400 || status == 401 || status == 413) {
    WriteError(w, *outcome.error, status);
  } else {
    WriteError(w, Error(std::string(StatusText(status))), status);
  }
}

Outcome AppHandler::dispatchMethod(AppContext& app_ctx, Response& w, const Request& r) const {
  setCors(app_ctx, w, r);
  std::string_view method = r.method();
  if (method == "OPTIONS") return Handler->Options(app_ctx, w, r);
  Status read = readRequestBody(app_ctx, r);
  if (!read.ok()) return Outcome::Fail(413, read.error());
  Result<AuthenticatedUser> user = validateAuthToken(app_ctx, r);
  if (!user.ok()) {
    if (!user.error().Is(ErrorCode::kUnavailable)) CountAuthFailure(app_ctx, r, user.error());
    return Outcome::Fail(401, user.error());
  }
  app_ctx.SetUser(std::move(*user));
  app_ctx.Context().SetAccount(app_ctx.AccountId());
  if (method == "GET") return Handler->Get(app_ctx, w, r);
  if (method == "POST") return Handler->Post(app_ctx, w, r);
  if (method == "DELETE") return Handler->Delete(app_ctx, w, r);
  return Outcome::Fail(501, Error("Method not implemented"));
}

Status AppHandler::readRequestBody(AppContext& app_ctx, const Request& r) const {
  if (r.body_too_large || r.message.body().size() > app_ctx.service().max_body) {
    return BodyTooLarge();
  }
  app_ctx.RequestBody = r.message.body();
  return {};
}

void AppHandler::setCors(const AppContext& app_ctx, Response& w, const Request& r) const {
  auto origin = r.message.find(http::field::origin);
  if (origin != r.message.end()) {
    const auto& allowed = app_ctx.service().allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), origin->value()) != allowed.end()) {
      w.set(http::field::access_control_allow_origin, origin->value());
    }
  }
  w.set(http::field::access_control_allow_methods, "GET, POST, DELETE, PUT, OPTIONS");
  w.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
  w.set(http::field::access_control_allow_credentials, "true");
}

}  // namespace quelto::server
