// delete NAME: removes a config set, locked or not, and prints the record
// the service answers.
#include "cli/service_call.h"

namespace quelto::cli {
namespace {

Status DeleteAction(const ServiceSettings& settings, const Context& c) {
  if (c.Args().size() != 1) return WrongNumberOfArguments();
  const std::string& name = c.Args()[0];
  if (Status checked = CheckConfigSetName(name); !checked.ok()) return checked;
  Result<ServiceTarget> target = TargetOf(settings, c);
  if (!target.ok()) return target.error();
  Result<std::string> body = CallService(*target, "DELETE", "/configsets/" + name);
  if (!body.ok()) return body.error();
  return PrintConfigSet(*body, c);
}

}  // namespace

Command DeleteCommand(const ServiceSettings& settings) {
  return Command{"delete",
                 {},
                 "Delete a config set",
                 "[name]",
                 {},
                 [&settings](const Context& c) { return DeleteAction(settings, c); }};
}

}  // namespace quelto::cli
