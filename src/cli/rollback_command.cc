// rollback NAME VERSION: makes a kept version's values current again, as a
// new version; works on a deleted set, not on a locked one.
#include "cli/history_arguments.h"
#include "cli/service_call.h"

namespace quelto::cli {
namespace {

Status RollbackAction(const ServiceSettings& settings, const Context& c) {
  if (c.Args().size() != 2) return WrongNumberOfArguments();
  const std::string& name = c.Args()[0];
  if (Status checked = CheckConfigSetName(name); !checked.ok()) return checked;
  Result<std::int64_t> version = VersionArgument(c.Args()[1]);
  if (!version.ok()) return version.error();
  Result<ServiceTarget> target = TargetOf(settings, c);
  if (!target.ok()) return target.error();
  Result<std::string> body =
      CallService(*target, "POST",
                  "/configsets/" + name + "/versions/" + std::to_string(*version) + "/restore");
  if (!body.ok()) return body.error();
  return PrintConfigSet(*body, c);
}

}  // namespace

Command RollbackCommand(const ServiceSettings& settings) {
  return Command{"rollback",
                 {},
                 "Make a kept version of a config set current again",
                 "[name] [version]",
                 {},
                 [&settings](const Context& c) { return RollbackAction(settings, c); }};
}

}  // namespace quelto::cli
