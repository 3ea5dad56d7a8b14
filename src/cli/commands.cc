/*
 * Implements the import and env actions and the input-file helper they share. ImportAction checks
 * the argument count, the import condition and the credentials before it opens any file. It then
 * reads the file into a ConfigMap, refuses any key or value that is not UTF-8, and posts the JSON
 * form under the condition. Last, it prints the service's reply. EnvAction fetches one set and
 * hands it to OutputMap in the chosen format. Input files are unique_ptrs whose FileCloser leaves
 * standard input open.
 */
#include "cli/commands.h"

#include <cerrno>
#include <cstring>

#include "cli/config_set_fetch.h"
#include "cli/import_conditions.h"
#include "cli/output.h"
#include "cli/service_call.h"
#include "cli/terminal_text.h"
#include "model/json_text.h"

namespace quelto::cli {

void FileCloser::operator()(std::FILE* f) const {
  // Borrowed handles such as standard input have owned false and are never closed.
  if (f != nullptr && owned) std::fclose(f);
}

Result<InputFile> getInputFile(const std::string& filename, std::FILE* stdin_file) {
  // The marker for standard input is "--", not "-"; any other name, "-" included, is opened as a
  // path.
  if (filename == "--") return InputFile(stdin_file, FileCloser{false});
  std::FILE* f = std::fopen(filename.c_str(), "rb");
  if (f == nullptr) return Error("open " + filename + ": " + std::strerror(errno));
  return InputFile(f);
}

Status ImportAction(const ServiceSettings& settings, const Context& c) {
  if (c.Args().size() != 2) return WrongNumberOfArguments();
  Result<ImportCondition> condition = ImportConditionOf(c);
  if (!condition.ok()) return condition.error();
  Result<ServiceTarget> target = TargetOf(settings, c);
  if (!target.ok()) return target.error();
  if (!target->credentials.Valid()) return Error("invalid API credentials");

  const std::string& filename = c.Args()[1];
  Result<InputFile> file = getInputFile(filename, c.console().in);
  if (!file.ok()) return file.error();
  // The third argument names the source: "/dev/stdin" when the data came from standard input.
  Result<ConfigMap> cfg =
      NewConfigMapFromFile(c.Args()[0], file->get(), filename == "--" ? "/dev/stdin" : filename);
  if (!cfg.ok()) return cfg.error();
  // JSON carries only UTF-8: other bytes would arrive as U+FFFD while the
  // hash covers the bytes themselves. The value is never shown: it may be a
  // secret.
  static const KeyValues kNone;
  // A map without key_values loops over the empty kNone, so it passes the check and is sent as is.
  for (const auto& [key, value] : cfg->key_values ? *cfg->key_values : kNone) {
    if (!json::IsValidUtf8(key)) {
      return Error("Key " + QuotedForTerminal(key) +
                   " is not UTF-8 text; the service cannot keep it");
    }
    if (!json::IsValidUtf8(value)) {
      return Error("Value of " + QuotedForTerminal(key) +
                   " is not UTF-8 text; the service cannot keep it");
    }
  }
  const std::string body = cfg->ToJson();

  // SendImport fills the reply, which is printed only when the send succeeded.
  ConfigMap reply;
  Status sent = SendImport(*target, *condition, c.Args()[0], body, reply);
  if (!sent.ok()) return sent;
  return WriteOut(c.console(), reply.ToJson() + "\n");
}

Status EnvAction(const ServiceSettings& settings, const Context& c) {
  if (c.Args().size() != 1) return WrongNumberOfArguments();
  Result<ConfigMap> cfg = FetchConfigSet(settings, c, c.Args()[0]);
  if (!cfg.ok()) return cfg.error();
  return OutputMap(c.String("env-output"), *cfg, c.console());
}

}  // namespace quelto::cli
