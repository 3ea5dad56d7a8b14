// The client's commands: the actions of `import` and `env`, and the
// constructors of the others.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "cli/app.h"
#include "cli/profiles.h"
#include "cli/service_client.h"
#include "cli/service_endpoint.h"
#include "model/result.h"

namespace quelto::cli {

// What the service commands need beyond their arguments, fixed at start.
struct ServiceSettings {
  std::string base_url;  // the address built in (or the test's), no trailing "/"
  EndpointEnvironment environment;
  ProfileSources sources;
  TransportLimits limits;
};

struct FileCloser {
  bool owned = true;  // standard input stays open for the process
  void operator()(std::FILE* f) const;
};
using InputFile = std::unique_ptr<std::FILE, FileCloser>;

// "--" gives `stdin_file` (not closed by the result); any other path is
// opened for reading, failing with "open <path>: <reason>".
Result<InputFile> getInputFile(const std::string& filename, std::FILE* stdin_file);

// import NAME FILE: reads the environment file, posts it (under the
// --if-hash or --create-only condition), prints the reply as one JSON line.
Status ImportAction(const ServiceSettings& settings, const Context& c);

// env NAME: fetches the config set and prints it in the `env-output` format.
Status EnvAction(const ServiceSettings& settings, const Context& c);

// The commands beyond import, env and configure, each with its action and
// help row; `settings` must outlive the returned command.
Command ExecCommand(const ServiceSettings& settings);
Command ListCommand(const ServiceSettings& settings);
Command DeleteCommand(const ServiceSettings& settings);
Command LockCommand(const ServiceSettings& settings);
Command UnlockCommand(const ServiceSettings& settings);
Command CredentialsCommand(const ServiceSettings& settings);
Command CompletionCommand(const ServiceSettings& settings);
Command HistoryCommand(const ServiceSettings& settings);
Command DiffCommand(const ServiceSettings& settings);
Command RollbackCommand(const ServiceSettings& settings);
Command AuditCommand(const ServiceSettings& settings);

}  // namespace quelto::cli
