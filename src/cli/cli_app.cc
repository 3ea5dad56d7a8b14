#include "cli/cli_app.h"

#include <curl/curl.h>

#include "cli/configure.h"
#include "cli/version.h"

namespace quelto::cli {

App MakeApp(const ServiceSettings& settings) {
  App app;
  app.name = "Quelto CLI";
  app.usage = "Manage environment data";
  app.version = std::string(Version);
  app.flags = {Flag{"apikey", "", true, ""}, Flag{"secret", "", true, ""},
               Flag{"profile", "", true, ""}};
  app.commands = {
      Command{"import",
              {},
              "Import a YAML environment file",
              "[name] [file]",
              {},
              [&settings](const Context& c) { return ImportAction(settings, c); }},
      Command{"env",
              {},
              "Return the environment as key=value line",
              "[name]",
              {Flag{"env-output", "", true,
                    "Set output format for environment variables: "
                    "oneline|json|yaml|yamlhead=parent.child|kubernetes-configmap"}},
              [&settings](const Context& c) { return EnvAction(settings, c); }},
      Command{"configure",
              {},
              "Configure credentials",
              "",
              {},
              [&settings](const Context& c) { return Configure(settings.sources, c.console()); }},
  };
  return app;
}

int RunCli(const std::vector<std::string>& argv, const ServiceSettings& settings,
           Console& console) {
  return RunApp(MakeApp(settings), argv, console);
}

int RunCli(int argc, char** argv, std::string_view base_url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ServiceSettings settings;
  settings.base_url = std::string(base_url);
  while (settings.base_url.ends_with("/")) settings.base_url.pop_back();
  settings.sources = ProfileSourcesFromEnvironment();
  Console console;
  int status = RunCli(std::vector<std::string>(argv, argv + argc), settings, console);
  curl_global_cleanup();
  return status;
}

}  // namespace quelto::cli
