// quelto-server: the service (serve) and its admin commands (credentials,
// audit, seal-values).
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "server/admin/audit_admin.h"
#include "server/admin/command_line.h"
#include "server/admin/credentials_admin.h"
#include "server/admin/seal_values_admin.h"
#include "server/admin/serve_command.h"

namespace {

// Writes the message, a blank line and the usage text to standard error and returns 2, the exit
// status for a missing or unknown command and for every option parse failure.
int UsageFailure(const std::string& message) {
  std::cerr << "quelto-server: " << message << "\n\n" << quelto::server::kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quelto::server;
  // A file-size limit (ulimit -f, systemd's LimitFSIZE=) reached by the store
  // then fails that write, answered 500 and logged, instead of killing the
  // whole service with SIGXFSZ.
  std::signal(SIGXFSZ, SIG_IGN);
  // Drops the program name; `rest` below is everything after the command and goes to that
  // command's parser unchanged.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageFailure("no command given");
  const std::string command = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  // A help flag anywhere after the command wins over the command itself, so "serve --help" prints
  // usage and exits 0 without parsing any option.
  for (const std::string& arg : rest) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  if (command == "serve") {
    // Options are parsed against the process environment; only a parse failure prints usage, while
    // a failure while running is left to the Run function's own exit code and streams.
    auto options = ParseServeOptions(rest, ProcessEnvironment());
    if (!options.ok()) return UsageFailure(options.error().message());
    return RunServe(*options);
  }
  if (command == "credentials") {
    auto parsed = ParseCredentialsCommand(rest, ProcessEnvironment());
    if (!parsed.ok()) return UsageFailure(parsed.error().message());
    return RunCredentialsCommand(*parsed, std::cout, std::cerr);
  }
  if (command == "audit") {
    auto parsed = ParseAuditCommand(rest, ProcessEnvironment());
    if (!parsed.ok()) return UsageFailure(parsed.error().message());
    return RunAuditCommand(*parsed, std::cout, std::cerr);
  }
  if (command == "seal-values") {
    auto parsed = ParseSealValuesCommand(rest, ProcessEnvironment());
    if (!parsed.ok()) return UsageFailure(parsed.error().message());
    return RunSealValuesCommand(*parsed, std::cout, std::cerr);
  }
  return UsageFailure("unknown command \"" + command + "\"");
}
