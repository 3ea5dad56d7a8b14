// lock NAME / unlock NAME: the service's state change of a config set; a
// locked set refuses imports until it is unlocked.
#include "cli/service_call.h"
#include "model/json_text.h"

namespace quelto::cli {
namespace {

// Takes exactly one argument, the set's name, and checks it before resolving the target, so a bad
// name fails without any request. The state goes in a one-member JSON body, and the service's
// reply is printed through PrintConfigSet.
Status ChangeState(const ServiceSettings& settings, const Context& c, std::string_view state) {
  if (c.Args().size() != 1) return WrongNumberOfArguments();
  const std::string& name = c.Args()[0];
  if (Status checked = CheckConfigSetName(name); !checked.ok()) return checked;
  Result<ServiceTarget> target = TargetOf(settings, c);
  if (!target.ok()) return target.error();
  // json::Quote escapes the state text; the name goes into the path as given, once
  // CheckConfigSetName accepted it.
  const std::string request_body = "{\"state\":" + json::Quote(state) + "}";
  Result<std::string> body = CallService(*target, "POST", "/configsets/" + name + "/locking",
      request_body);
  if (!body.ok()) return body.error();
  return PrintConfigSet(*body, c);
}

}  // namespace

Command LockCommand(const ServiceSettings& settings) {
  return Command{"lock",
                 {},
                 "Lock a config set against imports",
                 "[name]",
                 {},
                 [&settings](const Context& c) { return ChangeState(settings, c, kStateLocked); }};
}

Command UnlockCommand(const ServiceSettings& settings) {
  return Command{
      "unlock",
      {},
      "Make a locked config set writable again",
      "[name]",
      {},
      [&settings](const Context& c) { return ChangeState(settings, c, kStateWritable); }};
}

}  // namespace quelto::cli
