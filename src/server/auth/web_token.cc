#include "server/auth/web_token.h"

#include <chrono>
#include <optional>

namespace quelto::server {
namespace {

using Json = nlohmann::json;

Error authenticationFailed() { return Error("Authentication failed"); }

const std::string* textClaim(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A number claim; absent when missing or not a number.
std::optional<double> numberClaim(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The token belongs to the identity project and is current.
bool passesProjectChecks(const Json& claims, const WebTokenSettings& settings, std::int64_t now) {
  const std::string* aud = textClaim(claims, "aud");
  const std::string* iss = textClaim(claims, "iss");
  const std::string* sub = textClaim(claims, "sub");
  if (aud == nullptr || *aud != settings.project_id) return false;
  if (iss == nullptr || *iss != settings.issuer_prefix + settings.project_id) return false;
  if (sub == nullptr || sub->empty()) return false;
  std::optional<double> exp = numberClaim(claims, "exp");
  std::optional<double> iat = numberClaim(claims, "iat");
  // Compared as numbers so that no huge claim is ever squeezed into an integer.
  const double whole_now = static_cast<double>(now);
  return exp && iat && *exp >= whole_now && *iat < whole_now + 1;
}

}  // namespace

Result<AuthenticatedUser> VerifyWebToken(CertificateSource& certificates,
                                         const WebTokenSettings& settings, std::string_view token) {
  // No project to accept tokens for: refuse before any outbound fetch.
  if (settings.project_id.empty()) return authenticationFailed();

  constexpr std::string_view kBearerPrefix = "Bearer: ";
  if (token.starts_with(kBearerPrefix)) token.remove_prefix(kBearerPrefix.size());
  // Whatever cannot be a token of the issuer fails before any fetch: a
  // stream of junk tokens must not keep workers waiting on the network.
  Result<std::string> kid = tokenKeyId(token);
  if (!kid.ok()) return kid.error();

  Result<std::shared_ptr<const CertificateSet>> keys = certificates.Certificates();
  if (!keys.ok()) return keys.error();
  if (!*keys) return authenticationFailed();

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  Result<ParsedToken> parsed = parseToken(token, **keys, now);
  if (!parsed.ok()) return parsed.error();
  const Json& claims = parsed->claims;
  if (!passesProjectChecks(claims, settings, now)) return authenticationFailed();

  // The caller must name an account; the descriptive claims may be missing.
  const std::string* user_id = textClaim(claims, "user_id");
  if (user_id == nullptr || user_id->empty()) return authenticationFailed();
  AuthenticatedUser user;
  user.UserId = *user_id;
  if (auto firebase = claims.find("firebase"); firebase != claims.end() && firebase->is_object()) {
    if (const std::string* provider = textClaim(*firebase, "sign_in_provider")) {
      user.Provider = *provider;
    }
  }
  if (const std::string* name = textClaim(claims, "name")) user.Name = *name;
  if (const std::string* email = textClaim(claims, "email")) user.Email = *email;
  return user;
}

}  // namespace quelto::server
