// audit: the account's audit trail, newest first. Events name keys, hashes
// and actors, never a value.
#include "cli/history_replies.h"
#include "cli/listing_fetch.h"
#include "cli/terminal_text.h"
#include "cli/text_table.h"

namespace quelto::cli {
namespace {

// Positional arguments are refused; only options are accepted.
Status AuditAction(const ServiceSettings& settings, const Context& c) {
  if (!c.Args().empty()) return WrongNumberOfArguments();
  Result<std::optional<std::string>> body = FetchListing(settings, c, "/audit");
  if (!body.ok()) return body.error();
  // An empty optional ends the command with success and prints no table.
  if (!body->has_value()) return Status::Ok();
  Result<std::vector<AuditEntry>> events = DecodeAuditEvents(**body);
  if (!events.ok()) return events.error();
  // Six headings; the flag list marks COUNT alone, the last column.
  TextTable table{{"TIME", "ACTION", "TARGET", "ACTOR", "REMOTE", "COUNT"},
                  {false, false, false, false, false, true},
                  {}};
  // Each text field comes from the service and is escaped; COUNT is a number formatted here.
  for (const AuditEntry& e : *events) {
    table.rows.push_back({EscapeControls(e.time), EscapeControls(e.action),
                          EscapeControls(e.target), EscapeControls(e.actor),
                          EscapeControls(e.remote_address), std::to_string(e.count)});
  }
  return WriteOut(c.console(), table.Render());
}

}  // namespace

// The action holds `settings` by reference, so `settings` must outlive the returned Command.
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
