// history NAME: the kept versions of a config set, newest first, without
// their values.
#include "cli/history_replies.h"
#include "cli/listing_fetch.h"
#include "cli/terminal_text.h"
#include "cli/text_table.h"

namespace quelto::cli {
namespace {

Status HistoryAction(const ServiceSettings& settings, const Context& c) {
  // The command takes exactly one argument, the set name.
  if (c.Args().size() != 1) return WrongNumberOfArguments();
  const std::string& name = c.Args()[0];
  if (Status checked = CheckConfigSetName(name); !checked.ok()) return checked;
  Result<std::optional<std::string>> body =
      FetchListing(settings, c, "/configsets/" + name + "/versions");
  if (!body.ok()) return body.error();
  // When FetchListing yields no body, the command ends successfully without printing a table.
  if (!body->has_value()) return Status::Ok();
  Result<std::vector<VersionEntry>> versions = DecodeVersions(**body);
  if (!versions.ok()) return versions.error();
  // The second list pairs one flag with each header, set only for VERSION and KEYS, the two
  // numeric columns.
  TextTable table{{"VERSION", "TIME", "ACTION", "ACTOR", "STATE", "KEYS", "HASH"},
                  {true, false, false, false, false, true, false},
                  {}};
  for (const VersionEntry& v : *versions) {
    // All service-supplied text passes through EscapeControls before it is printed. The hash is
    // cut to its first 12 characters, and a shorter hash is kept whole by substr.
    table.rows.push_back({std::to_string(v.number), EscapeControls(v.time),
                          EscapeControls(v.action), EscapeControls(v.actor),
                          EscapeControls(v.state), std::to_string(v.key_count),
                          EscapeControls(v.hash.substr(0, 12))});
  }
  return WriteOut(c.console(), table.Render());
}

}  // namespace

Command HistoryCommand(const ServiceSettings& settings) {
  return Command{
      "history",
      {},
      "List the kept versions of a config set",
      "[name]",
      {Flag{"limit", "", true, "show at most this many versions, newest first (1 to 1000)"},
       Flag{"output", "", true, "Set output format: table|json"}},
      [&settings](const Context& c) { return HistoryAction(settings, c); }};
}

}  // namespace quelto::cli
