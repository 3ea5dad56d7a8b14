// The command line of quelto-server: `serve` and the admin commands
// `credentials issue|list|revoke`, `audit` and `seal-values`. Options are "--name value" or
// "--name=value"; each has an environment variable, and the option wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/result.h"

namespace quelto::server {

// Reads an environment variable; absent gives nullopt.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup ProcessEnvironment();

struct StoreOptions {
  std::string store = "sqlite:quelto.db";
  std::string secret_key_file;  // empty: the default for the store
};

struct ServeOptions {
  StoreOptions store;
  std::string listen_host = "127.0.0.1";
  unsigned short listen_port = 8080;
  std::vector<std::string> allowed_origins;
  std::string cert_url =
      "https://www.googleapis.com/robot/v1/metadata/x509/securetoken@system.gserviceaccount.com";
  std::string project_id;
  std::string issuer_prefix = "https://securetoken.google.com/";
  std::size_t max_body = 65536;
  int threads = 1;
  // Requests that change something are served on these while they wait for
  // a commit; 0 serves them on the worker threads.
  int write_threads = 64;
  int store_connections = 17;
  std::size_t max_connections_per_address = 256;
  // Prometheus metrics are served on metrics_host:metrics_port when `metrics`.
  bool metrics = false;
  std::string metrics_host;
  unsigned short metrics_port = 0;
  std::string tls_cert;  // both or neither
  std::string tls_key;
  bool json_log = false;
  std::size_t max_sets_per_account = 10000;
  std::size_t max_credentials_per_account = 100;
  bool require_request_binding = false;
  // The web console at /console/.
  bool console = true;
  int keep_versions = 50;
  int keep_audit_days = 90;
};

struct CredentialsCommand {
  enum class Action { kIssue, kList, kRevoke } action = Action::kList;
  StoreOptions store;
  std::string account;
  std::string name;
  std::string api_key;
};

struct AuditCommand {
  StoreOptions store;
  std::string account;
  std::int64_t since = 0;  // seconds since 1970 UTC
};

struct SealValuesCommand {
  StoreOptions store;
};

// Parses the arguments after "serve"; every failure is a usage error.
Result<ServeOptions> ParseServeOptions(const std::vector<std::string>& args, const EnvLookup& env);
// Parses the arguments after "credentials"; every failure is a usage error.
Result<CredentialsCommand> ParseCredentialsCommand(const std::vector<std::string>& args,
                                                   const EnvLookup& env);

// Parses the arguments after "audit"; every failure is a usage error.
Result<AuditCommand> ParseAuditCommand(const std::vector<std::string>& args, const EnvLookup& env);

// Parses the arguments after "seal-values"; every failure is a usage error.
Result<SealValuesCommand> ParseSealValuesCommand(const std::vector<std::string>& args,
                                                 const EnvLookup& env);

// Splits HOST:PORT (IPv6 hosts in brackets); "localhost" means 127.0.0.1 and
// an empty host every address. Errors name `option`.
Status ParseListenAddress(std::string_view text, std::string& host, unsigned short& port,
                          std::string_view option = "--listen");

extern const char kUsage[];

}  // namespace quelto::server
