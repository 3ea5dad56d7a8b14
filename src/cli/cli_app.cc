/*
 * Builds the client's App, with its global options, command table and help notes, and runs it.
 * MakeApp binds each action to `settings` by reference, so the settings must outlive the App.
 * RunCli over explicit settings only runs a fresh App over argv. The argc/argv overload first sets
 * up libcurl's global state. It then builds the settings from the built-in address and the process
 * environment, and runs the App. Last, it closes standard output to catch a late write failure,
 * then releases libcurl.
 */
#include "cli/cli_app.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/config_set_fetch.h"
#include "cli/configure.h"
#include "cli/version.h"

namespace quelto::cli {

App MakeApp(const ServiceSettings& settings) {
  App app;
  app.name = "Quelto CLI";
  app.usage = "Manage environment data";
  app.version = std::string(Version);
  // apikey, secret and profile have an empty usage; the CREDENTIALS note below explains them.
  app.flags = {
      Flag{"apikey", "", true, ""},
      Flag{"secret", "", true, ""},
      Flag{"profile", "", true, ""},
      Flag{"endpoint", "", true, "service address, e.g. https://host:8443 [$QUELTO_ENDPOINT]"},
      Flag{"ca-file", "", true, "PEM file of CAs to trust for https [$QUELTO_CA_FILE]"},
      Flag{"allow-http", "", false, "allow plain http beyond loopback [$QUELTO_ALLOW_HTTP]"},
  };
  // env-output comes first and the fallback options follow it, so env's help and completion list
  // them in that order.
  std::vector<Flag> env_flags = {
      Flag{"env-output", "", true,
           "Set output format for environment variables: "
           "oneline|json|yaml|yamlhead=parent.child|kubernetes-configmap"}};
  for (Flag& flag : FallbackFlags()) env_flags.push_back(std::move(flag));
  // The order of this vector is the order of the help screen and of the generated completion
  // scripts.
  app.commands = {
      Command{"import",
              {},
              "Import a YAML environment file",
              "[name] [file]",
              {Flag{"if-hash", "", true,
                    "replace only while the stored set has this hash (its full 64 digits)"},
               Flag{"create-only", "", false, "only create: refuse when the set exists"}},
              [&settings](const Context& c) { return ImportAction(settings, c); }},
      Command{"env",
              {},
              "Return the environment as key=value line",
              "[name]",
              std::move(env_flags),
              [&settings](const Context& c) { return EnvAction(settings, c); }},
      Command{"configure",
              {},
              "Configure credentials",
              "",
              {Flag{"replace", "", false,
                    "replace the profile of that name (its place and the other profiles kept)"},
               Flag{"endpoint", "", true, "service address to keep in the profile"},
               Flag{"ca-file", "", true, "CA file to keep in the profile"}},
              [&settings](const Context& c) { return ConfigureAction(settings.sources, c); }},
      // Added commands follow configure in the help screen.
      ExecCommand(settings),
      ListCommand(settings),
      DeleteCommand(settings),
      LockCommand(settings),
      UnlockCommand(settings),
      CredentialsCommand(settings),
      CompletionCommand(settings),
      HistoryCommand(settings),
      DiffCommand(settings),
      RollbackCommand(settings),
      AuditCommand(settings),
  };
  // The keys must equal a Command's name exactly, because the notes are looked up by command name.
  app.command_notes["env"] = {
      HelpSection{"FORMATS",
                  {"yaml is the canonical text: its SHA-256 is the config set's hash.",
                   "kubernetes-configmap and yamlhead= also quote every text that kubectl,",
                   "Helm or PyYAML would read as a number, date or anything but that text.",
                   "oneline and multiline leave out keys that are not shell names,",
                   "with a warning on standard error.",
                   "shell and dotenv refuse such keys, and values their readers would change."}}};
  app.command_notes["diff"] = {
      HelpSection{"VERSIONS",
                  {"Without versions: the newest kept version against the one before it.",
                   "With one version: that version against the newest kept one.",
                   "Values are printed only with --show-values."}}};
  // These sections are printed after GLOBAL OPTIONS on the main help screen.
  app.notes = {HelpSection{
      "CREDENTIALS",
      {"Taken from the first of these that exists; the others are then ignored:",
       "1. $HOME/.quelto/credentials, the profile --profile names (default \"default\")",
       "2. .quelto/credentials in the working directory, the same profile",
       "3. --apikey and --secret, else QUELTO_API_KEY and QUELTO_API_SECRET",
       "A warning on standard error names what is ignored or skipped, and any use of",
       "the working directory's file (a checked-out repository may carry one)."}}};
  return app;
}

int RunCli(const std::vector<std::string>& argv, const ServiceSettings& settings,
           Console& console) {
  return RunApp(MakeApp(settings), argv, console);
}

// The libcurl global init comes before any request is made, and the cleanup at the end is paired
// with it.
int RunCli(int argc, char** argv, std::string_view base_url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ServiceSettings settings;
  settings.base_url = std::string(base_url);
  while (settings.base_url.ends_with("/")) settings.base_url.pop_back();
  settings.sources = ProfileSourcesFromEnvironment();
  settings.environment = EndpointEnvironmentFromProcess();
  Console console;
  int status = RunCli(std::vector<std::string>(argv, argv + argc), settings, console);
  // Some file systems report a failed write only when the file is closed.
  if (status == 0 && ::close(STDOUT_FILENO) != 0 && errno != EINTR && errno != EBADF) {
    // This runs only after a successful run whose close of standard output failed for a reason
    // other than EINTR or EBADF. The message goes straight to descriptor 2 because stdout is now
    // closed, and the exit status becomes 1.
    WriteAll(STDERR_FILENO, WriteError(STDOUT_FILENO, errno).message() + "\n");
    status = 1;
  }
  // This runs after every command, including one that failed.
  curl_global_cleanup();
  return status;
}

}  // namespace quelto::cli
