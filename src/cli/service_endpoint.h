// Where the client finds the service at run time, and whether it may send
// signed requests there.
//
// First match wins: the `endpoint` option, QUELTO_ENDPOINT, the `endpoint`
// key of the profile in use, the address built in. The CA file comes from
// the `ca-file` option, QUELTO_CA_FILE or the profile's `ca_file`; plain
// http to a host that is not loopback needs `allow-http`,
// QUELTO_ALLOW_HTTP=1 or the profile's `allow_http: true`.
#pragma once

#include <string>
#include <string_view>

#include "cli/profiles.h"
#include "model/result.h"

namespace quelto::cli {

// The variables read at program start; each empty when unset.
struct EndpointEnvironment {
  std::string endpoint;    // QUELTO_ENDPOINT
  std::string ca_file;     // QUELTO_CA_FILE
  std::string allow_http;  // QUELTO_ALLOW_HTTP
};

EndpointEnvironment EndpointEnvironmentFromProcess();

// What the command line said; each empty (or false) when not given.
struct EndpointOptions {
  std::string endpoint;
  std::string ca_file;
  bool allow_http = false;
};

// The chosen service address and the trust that goes with it.
struct ServiceEndpoint {
  std::string base_url;  // scheme, host, port and path prefix as given; no trailing "/"
  std::string ca_file;   // PEM bundle trusted instead of the system store; empty: the store
};

// Checks a service address: scheme https or http, a host, an optional port
// and path prefix, nothing else (no user, query or fragment). Returns it
// without trailing "/"; the error is the reason, without the address.
Result<std::string> ParseServiceAddress(std::string_view text);

// Whether `url`'s host is 127.0.0.0/8, ::1 or localhost.
bool IsLoopbackAddress(std::string_view url);

// Chooses the address and CA file. `profile` holds the service keys of the
// profile in use (all empty when there is none), `profile_name` its name.
// An invalid address or allow setting fails with a message naming where it
// came from; plain http to a host that is not loopback fails, before
// anything is sent, unless allowed.
Result<ServiceEndpoint> ChooseEndpoint(const EndpointOptions& options,
                                       const EndpointEnvironment& environment,
                                       const ProfileService& profile,
                                       std::string_view profile_name, std::string_view built_in);

}  // namespace quelto::cli
