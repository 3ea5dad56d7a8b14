/*
 * Shared steps of the service commands. TargetOf resolves credentials and endpoint into a
 * ServiceTarget. CallService signs and sends one request with that target and turns an error
 * status into an error, and PrintConfigSet prints the reply. A command calls them in that order
 * and checks each Result before going on.
 */
#include "cli/service_call.h"

#include "cli/terminal_text.h"
#include "model/config_map.h"

namespace quelto::cli {

Error WrongNumberOfArguments() { return Error("Wrong number of arguments"); }

Error UsageError(std::string text) { return Error(ErrorCode::kUsage, std::move(text)); }

Result<ServiceTarget> TargetOf(const ServiceSettings& settings, const Context& c) {
  ProfileService service;
  // Read once: an empty name means the default profile, both for choosing the endpoint and for the
  // fallback's profile name.
  const std::string profile = c.GlobalString("profile");
  std::vector<std::string> warnings;
  Result<apiCredentials> credentials =
      getCredentials(settings.sources, c.GlobalString("apikey"), c.GlobalString("secret"), profile,
                     &warnings, &service);
  // Tell on the error stream what the credentials order passed over.
  for (const std::string& warning : warnings) Warn(c.console(), warning);
  // Warnings are printed before this check, so a skipped file is still reported when resolution
  // then fails.
  if (!credentials.ok()) return credentials.error();
  EndpointOptions options{c.GlobalString("endpoint"), c.GlobalString("ca-file"),
                          c.GlobalBool("allow-http")};
  Result<ServiceEndpoint> endpoint =
      ChooseEndpoint(options, settings.environment, service,
                     profile.empty() ? kDefaultProfile : profile, settings.base_url);
  if (!endpoint.ok()) return endpoint.error();
  ServiceTarget target{std::move(*credentials), std::move(endpoint->base_url), settings.limits};
  // The chosen endpoint's CA file replaces the one in the copied settings limits.
  target.limits.ca_file = std::move(endpoint->ca_file);
  target.profile_fallback = service.fallback;
  // The profile name is kept only alongside a fallback, since it exists only to name that profile
  // in messages.
  if (!service.fallback.empty()) target.profile_name = profile.empty() ? kDefaultProfile : profile;
  return target;
}

Result<std::string> CallService(const ServiceTarget& target, std::string method, std::string path,
                                std::string_view body) {
  HttpRequest request = NewServiceRequest(target.base_url, std::move(method), std::move(path));
  Result<ServiceReply> reply = sendSigned(request, target.credentials, body, target.limits);
  if (!reply.ok()) return reply.error();
  return replyBody(*reply, request.url);
}

Status PrintConfigSet(std::string_view reply, const Context& c) {
  ConfigMap record;
  Status decoded = DecodeConfigMap(reply, record, /*first_value_only=*/true);
  if (!decoded.ok()) return decoded;
  WriteAll(c.console().out, record.ToJson() + "\n");
  return Status::Ok();
}

Status CheckConfigSetName(std::string_view name) {
  if (IsValidConfigSetName(name)) return Status::Ok();
  return UsageError("Invalid config set name " + QuotedForTerminal(name) +
                    ": use letters, digits, \"-\" and \"_\"");
}

}  // namespace quelto::cli
