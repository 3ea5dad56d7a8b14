// audit: the account's audit trail, newest first. Events name keys, hashes
// and actors, never a value.
#include "cli/history_arguments.h"
#include "cli/history_replies.h"
#include "cli/service_call.h"
#include "cli/terminal_text.h"
#include "cli/text_table.h"

namespace quelto::cli {
namespace {

Status AuditAction(const ServiceSettings& settings, const Context& c) {
  if (!c.Args().empty()) return WrongNumberOfArguments();
  Result<std::string> limit = LimitQuery(c);
  if (!limit.ok()) return limit.error();
  Result<std::string> format = TableOrJson(c);
  if (!format.ok()) return format.error();
  Result<ServiceTarget> target = TargetOf(settings, c);
  if (!target.ok()) return target.error();
  Result<std::string> body = CallService(*target, "GET", "/audit" + *limit);
  if (!body.ok()) return body.error();
  if (*format == "json") return WriteOut(c.console(), AsLine(*body));
  Result<std::vector<AuditEntry>> events = DecodeAuditEvents(*body);
  if (!events.ok()) return events.error();
  TextTable table{{"TIME", "ACTION", "TARGET", "ACTOR", "REMOTE", "COUNT"},
                  {false, false, false, false, false, true},
                  {}};
  for (const AuditEntry& e : *events) {
    table.rows.push_back({EscapeControls(e.time), EscapeControls(e.action),
                          EscapeControls(e.target), EscapeControls(e.actor),
                          EscapeControls(e.remote_address), std::to_string(e.count)});
  }
  return WriteOut(c.console(), table.Render());
}

}  // namespace

Command AuditCommand(const ServiceSettings& settings) {
  return Command{
      "audit",
      {},
      "List the account's audit trail",
      "",
      {Flag{"limit", "", true, "show at most this many events, newest first (1 to 1000)"},
       Flag{"output", "", true, "Set output format: table|json"}},
      [&settings](const Context& c) { return AuditAction(settings, c); }};
}

}  // namespace quelto::cli
