#include "model/request_binding.h"
#include "model/rfc3339.h"
#include "model/signature.h"
#include "server/api/app_handler.h"
#include "server/api/shared_errors.h"
#include "server/auth/credentials.h"
#include "server/auth/web_token.h"

namespace quelto::server {

namespace {

bool ChangesSomething(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// The binding signature, when the request carries one (or must): it names
// the exact request, and its nonce is accepted once. A read's nonce is kept
// in this instance's memory; a change's nonce is also claimed in the store
// together with the change, so no instance makes a second change for it.
Status CheckRequestBinding(AppContext& app_ctx, const Request& r, const Credentials& credential) {
  const Service& service = app_ctx.service();
  const Error invalid("Invalid authentication");
  std::string_view nonce = r.Header(kNonceHeader);
  std::string_view signature = r.Header(kBindingSignatureHeader);
  if (nonce.empty() && signature.empty()) {
    return service.require_request_binding ? Status(invalid) : Status();
  }
  auto host = r.message.find(http::field::host);
  BoundRequest bound{r.Header(kTimeHeader),
                     r.method(),
                     host != r.message.end() ? std::string_view(host->value()) : std::string_view(),
                     std::string_view(r.message.target()),
                     r.Header(kKeyHeader),
                     nonce,
                     app_ctx.RequestBody};
  Status verified = VerifyBinding(bound, signature, credential.Secret);
  if (!verified.ok()) return invalid;
  // The time verified above, so it parses; the nonce is kept as long as a
  // request of that time is accepted.
  Result<Timestamp> signed_at = ParseRfc3339(bound.time);
  if (!signed_at.ok() || service.nonces == nullptr) return invalid;
  const std::int64_t now = NowUtc().unix_seconds;
  const std::int64_t expires = signed_at->unix_seconds + kSignatureMaxAgeSeconds + 1;
  // Scoped by API key: one client's nonces never collide with another's.
  std::string scoped = std::string(bound.api_key) + " " + std::string(nonce);
  if (!service.nonces->Claim(scoped, now, expires)) return invalid;
  if (ChangesSomething(bound.method)) app_ctx.ClaimNonceWithChange(std::move(scoped), now, expires);
  return {};
}

// A failed check of a known key hints at a leaked secret or a wrong clock.
// Repeats within one minute count on one event, so a flood of bad requests
// adds one row per key and minute. The answer does not wait on the outcome.
void NoteFailedSignature(const AppContext& app_ctx, const Credentials& credential) {
  const Service& service = app_ctx.service();
  if (service.keep_audit_days <= 0) return;
  storage::AuditEvent event;
  event.account = credential.AccountId;
  event.time = NowUtc().unix_seconds;
  event.actor = credential.ApiKey;
  event.action = "signature_failed";
  event.target = credential.ApiKey;
  event.remote = app_ctx.RemoteAddress;
  event.merge_key = "signature_failed\n" + credential.AccountId + "\n" + credential.ApiKey +
                    "\n" + std::to_string(event.time / 60);
  Status added = service.store->AddAudit(event);
  if (!added.ok()) app_ctx.log().Error("audit: " + added.error().message());
}

// The stored credential of `api_key` with its secret opened.
Result<Credentials> LoadCredential(const AppContext& app_ctx, std::string_view api_key) {
  const Service& service = app_ctx.service();
  Credentials credential;
  credential.ApiKey = std::string(api_key);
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
  Result<std::string> secret = OpenCredentialSecret(credential, api_key, *service.secrets);
  if (!secret.ok()) {
    app_ctx.log().Error("credential secret does not open: " + secret.error().message());
    return errApiKey();
  }
  credential.Secret = std::move(*secret);
  return credential;
}

}  // namespace

Result<AuthenticatedUser> validateAuthToken(AppContext& app_ctx, const Request& r) {
  const Service& service = app_ctx.service();
  auto authorization = r.message.find(http::field::authorization);
  if (authorization != r.message.end() && !authorization->value().empty()) {
    if (service.certificates == nullptr) return Error("Authentication failed");
    return VerifyWebToken(*service.certificates, service.web_token, authorization->value());
  }
  std::string_view api_key = r.Header(kKeyHeader);
  if (api_key.empty()) return errApiKey();
  CredentialCache* cache = service.credentials;
  const CredentialCache::Clock::time_point read_began = CredentialCache::Clock::now();
  std::optional<Credentials> cached;
  if (cache != nullptr) cached = cache->Find(api_key, read_began);
  Credentials credential;
  if (cached) {
    credential = std::move(*cached);
  } else {
    Result<Credentials> loaded = LoadCredential(app_ctx, api_key);
    if (!loaded.ok()) return loaded.error();
    credential = std::move(*loaded);
    if (cache != nullptr) cache->Remember(api_key, credential, read_began);
  }
  Result<AuthenticatedUser> user = credential.Authenticate(
      r.method(), r.Header(kTimeHeader), r.Header(kSignatureHeader), app_ctx.RequestBody);
  if (!user.ok()) {
    NoteFailedSignature(app_ctx, credential);
    return user;
  }
  Status bound = CheckRequestBinding(app_ctx, r, credential);
  if (!bound.ok()) {
    NoteFailedSignature(app_ctx, credential);
    return bound.error();
  }
  app_ctx.CallerApiKey = credential.ApiKey;
  return user;
}

}  // namespace quelto::server
