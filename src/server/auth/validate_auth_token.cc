#include "model/signature.h"
#include "server/api/app_handler.h"
#include "server/api/shared_errors.h"
#include "server/auth/credentials.h"
#include "server/auth/web_token.h"

namespace quelto::server {

Result<AuthenticatedUser> validateAuthToken(AppContext& app_ctx, const Request& r) {
  const Service& service = app_ctx.service();
  auto authorization = r.message.find(http::field::authorization);
  if (authorization != r.message.end() && !authorization->value().empty()) {
    if (service.certificates == nullptr) return Error("Authentication failed");
    return VerifyWebToken(*service.certificates, service.web_token, authorization->value());
  }
  Credentials credential;
  credential.ApiKey = std::string(r.Header(kKeyHeader));
  if (credential.ApiKey.empty()) return errApiKey();
  Status loaded = storage::Get(*service.store, credential.IndexKey(), credential);
  if (!loaded.ok()) {
    if (!loaded.error().Is(ErrorCode::kNoSuchEntity)) {
      app_ctx.log().Error("credential lookup: " + loaded.error().message());
    }
    // An unreachable store says nothing about the key: the caller must not be
    // told that valid credentials are wrong.
    if (loaded.error().Is(ErrorCode::kUnavailable)) return loaded.error();
    return errApiKey();
  }
  // A secret that no longer opens (another key file, a damaged record) is a
  // credential that cannot be loaded.
  Result<std::string> secret = service.secrets->Open(credential.Secret);
  if (!secret.ok()) {
    app_ctx.log().Error("credential secret does not open: " + secret.error().message());
    return errApiKey();
  }
  credential.Secret = std::move(*secret);
  return credential.Authenticate(r.method(), r.Header(kTimeHeader), r.Header(kSignatureHeader),
                                 app_ctx.RequestBody);
}

}  // namespace quelto::server
