// What the service commands share: where their credentials come from, one
// signed call whose refusal reads as it does for import and env, and the
// record printout of import.
#pragma once

#include <string>
#include <string_view>

#include "cli/app.h"
#include "cli/commands.h"
#include "model/result.h"

namespace quelto::cli {

// "Wrong number of arguments"
Error WrongNumberOfArguments();

// An error that the parser reports as a usage error, the command's help
// after it.
Error UsageError(std::string text);

// The credentials of a run and where to send them; both may come from the
// profile.
struct ServiceTarget {
  apiCredentials credentials;
  std::string base_url;
  TransportLimits limits;
  // The profile's "fallback" key as written (empty when unset, or when the
  // credentials came from options or variables) and, with it, the profile's
  // name for messages.
  std::string profile_fallback{};
  std::string profile_name{};
};

// Credentials (profile, options, variables) and endpoint (options,
// variables, profile, build) in their documented orders.
Result<ServiceTarget> TargetOf(const ServiceSettings& settings, const Context& c);

// Signs and sends `method` `path` (below the endpoint) with `body`; the reply
// body below 400, else the service's error text (or the transport's).
Result<std::string> CallService(const ServiceTarget& target, std::string method, std::string path,
                                std::string_view body = "");

// Prints a config set reply as import does: one JSON line.
Status PrintConfigSet(std::string_view reply, const Context& c);

// A usage error unless `name` is a config set name the service's routes
// take ("Invalid config set name ...").
Status CheckConfigSetName(std::string_view name);

}  // namespace quelto::cli
