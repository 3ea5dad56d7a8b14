// Runs the built client, `quelto-testclient`, as a child process in a
// temporary home and working directory, against a scripted loopback server.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/scripted_http_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quelto::cli::testing {

inline std::string TestClientPath() {
  return std::string(QUELTO_BINARY_DIR) + "/quelto-testclient";
}
inline std::string ClientPath() { return std::string(QUELTO_BINARY_DIR) + "/quelto"; }

class ClientProcess {
 public:
  // Runs the test client with `args`; HOME is the temporary home, the working
  // directory the temporary work directory, and nothing else of the caller's
  // environment is passed on.
  quelto::testing::SubprocessResult Quelto(std::vector<std::string> args, std::string input = "",
                                           std::map<std::string, std::string> env = {}) {
    return Run(TestClientPath(), std::move(args), std::move(input), std::move(env));
  }

  // The same with standard output sent to the file `stdout_path` (through
  // /bin/sh), e.g. /dev/full.
  quelto::testing::SubprocessResult QueltoTo(const std::string& stdout_path,
                                             std::vector<std::string> args, std::string input = "",
                                             std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(),
                {"-c", "exec \"$0\" \"$@\" > \"$QUELTO_TEST_STDOUT\"", TestClientPath()});
    env["QUELTO_TEST_STDOUT"] = stdout_path;
    return Run("/bin/sh", std::move(args), std::move(input), std::move(env));
  }

  quelto::testing::TempDir home;
  quelto::testing::TempDir work;
  quelto::testing::ScriptedHttpServer server;

 private:
  quelto::testing::SubprocessResult Run(const std::string& program, std::vector<std::string> args,
                                        std::string input, std::map<std::string, std::string> env) {
    quelto::testing::SubprocessOptions options;
    options.args = std::move(args);
    options.stdin_bytes = std::move(input);
    options.cwd = work.path().string();
    options.env = {{"HOME", home.path().string()}, {"QUELTO_TEST_SERVICE_URL", server.BaseUrl()}};
    for (auto& [name, value] : env) options.env[name] = value;
    options.time_limit = std::chrono::seconds(60);
    return quelto::testing::RunSubprocess(program, options);
  }
};

}  // namespace quelto::cli::testing
