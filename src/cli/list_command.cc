// list: the account's config sets as a table or as the service's JSON.
#include <algorithm>
#include <vector>

#include "cli/service_call.h"
#include "cli/terminal_text.h"
#include "model/json_text.h"

namespace quelto::cli {
namespace {

// One table row, every field already text: keys holds the count as digits, so Table aligns by
// string size alone.
struct SetRow {
  std::string name;
  std::string state;
  std::string keys;
  std::string hash;
};

// A JSON null body reads as no sets and any other non-array is an error; items that are not
// objects are skipped. keys stays "0" unless key_values is an object, and the hash keeps its first
// 12 characters (all of a shorter one). Rows are sorted by name in byte order.
Result<std::vector<SetRow>> DecodeSets(std::string_view body) {
  Result<nlohmann::json> parsed = json::ParseDocument(body);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) return std::vector<SetRow>();
  if (!parsed->is_array()) {
    return Error("json: cannot unmarshal " + std::string(parsed->type_name()) +
                 " into a list of config sets");
  }
  std::vector<SetRow> rows;
  for (const nlohmann::json& item : *parsed) {
    if (!item.is_object()) continue;
    SetRow row{json::TextMember(item, "name"), json::TextMember(item, "state"), "0",
               json::TextMember(item, "hash").substr(0, 12)};
    if (const nlohmann::json* kv = json::FindMember(item, "key_values");
        kv != nullptr && kv->is_object()) {
      row.keys = std::to_string(kv->size());
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(),
            [](const SetRow& a, const SetRow& b) { return a.name < b.name; });
  return rows;
}

// Columns two blanks apart, the key count right-aligned.
std::string Table(const std::vector<SetRow>& rows) {
  // The header is a row of its own so its texts count towards the widths: names "a" and "web"
  // still give a name column 4 wide, from "NAME".
  std::vector<SetRow> shown{{"NAME", "STATE", "KEYS", "HASH"}};
  for (const SetRow& row : rows) {
    // Texts from the network go to a terminal.
    shown.push_back(
        {EscapeControls(row.name), EscapeControls(row.state), row.keys, EscapeControls(row.hash)});
  }
  size_t name_width = 0, state_width = 0, keys_width = 0;
  for (const SetRow& row : shown) {
    name_width = std::max(name_width, row.name.size());
    state_width = std::max(state_width, row.state.size());
    keys_width = std::max(keys_width, row.keys.size());
  }
  std::string out;
  for (const SetRow& row : shown) {
    // Each width is the maximum over all rows, this one included, so the subtraction never wraps;
    // the hash column comes last and is not padded.
    out += row.name + std::string(name_width + 2 - row.name.size(), ' ');
    out += row.state + std::string(state_width + 2 - row.state.size(), ' ');
    // The key count is padded on the left: with a width of 4, "7" gets three blanks before it.
    out += std::string(keys_width - row.keys.size(), ' ') + row.keys + "  ";
    out += row.hash + "\n";
  }
  return out;
}

Status ListAction(const ServiceSettings& settings, const Context& c) {
  if (!c.Args().empty()) return WrongNumberOfArguments();
  // The format is checked before any target is resolved or any request is sent.
  const std::string format = c.Has("output") ? c.String("output") : "table";
  if (format != "table" && format != "json") {
    return UsageError("Unknown output format " + QuotedForTerminal(format) + " (use table or json)");
  }
  Result<ServiceTarget> target = TargetOf(settings, c);
  if (!target.ok()) return target.error();
  Result<std::string> body =
      CallService(*target, "GET", "/configsets");
  if (!body.ok()) return body.error();
  if (format == "json") {
    // The JSON is written as the service sent it, with a newline added only when it lacks one.
    WriteAll(c.console().out, body->ends_with("\n") ? *body : *body + "\n");
    return Status::Ok();
  }
  Result<std::vector<SetRow>> rows = DecodeSets(*body);
  if (!rows.ok()) return rows.error();
  WriteAll(c.console().out, Table(*rows));
  return Status::Ok();
}

}  // namespace

Command ListCommand(const ServiceSettings& settings) {
  return Command{"list",
                 {},
                 "List the account's config sets",
                 "",
                 {Flag{"output", "", true, "Set output format: table|json"}},
                 [&settings](const Context& c) { return ListAction(settings, c); }};
}

}  // namespace quelto::cli
