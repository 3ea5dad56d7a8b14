// diff NAME [FROM [TO]]: what changed between two kept versions of a config
// set, key by key; by default between the newest version and the one before.
#include "cli/history_arguments.h"
#include "cli/history_replies.h"
#include "cli/service_call.h"
#include "cli/terminal_text.h"
#include "cli/version_diff.h"

namespace quelto::cli {
namespace {

std::string VersionPath(const std::string& name, std::int64_t number) {
  return "/configsets/" + name + "/versions/" + std::to_string(number);
}

Result<VersionEntry> FetchVersion(const ServiceTarget& target, const std::string& name,
                                  std::int64_t number) {
  const std::string path = VersionPath(name, number);
  HttpRequest request = NewServiceRequest(target.base_url, "GET", path);
  Result<ServiceReply> reply = sendSigned(request, target.credentials, "", target.limits);
  if (!reply.ok()) return reply.error();
  if (reply->code == 404) {
    return Error("Version " + std::to_string(number) + " of config set \"" + name +
                 "\" is not kept");
  }
  Result<std::string> body = replyBody(*reply, request.url);
  if (!body.ok()) return body.error();
  return DecodeVersion(*body);
}

// The newest kept version numbers, newest first: at most `count` of them.
Result<std::vector<std::int64_t>> NewestVersions(const ServiceTarget& target,
                                                 const std::string& name, int count) {
  Result<std::string> body = CallService(
      target, "GET", "/configsets/" + name + "/versions?limit=" + std::to_string(count));
  if (!body.ok()) return body.error();
  Result<std::vector<VersionEntry>> listed = DecodeVersions(*body);
  if (!listed.ok()) return listed.error();
  std::vector<std::int64_t> numbers;
  for (const VersionEntry& v : *listed) numbers.push_back(v.number);
  if (numbers.empty()) return Error("No versions of config set \"" + name + "\" are kept");
  return numbers;
}

std::string Label(const std::optional<VersionEntry>& v) {
  return v ? "version " + std::to_string(v->number) + " (" + EscapeControls(v->action) + ")"
           : std::string("(nothing)");
}

std::string Comparison(const std::optional<VersionEntry>& from, const VersionEntry& to,
                       bool show_values) {
  static const KeyValues kNone;
  const KeyValues& before = from && from->key_values ? *from->key_values : kNone;
  const KeyValues& after = to.key_values ? *to.key_values : kNone;
  std::string out = Label(from) + " -> " + Label(to) + "\n";
  if (from && from->state != to.state) {
    out += "state    " + EscapeControls(from->state) + " -> " + EscapeControls(to.state) + "\n";
  }
  const std::vector<KeyChange> changes = DiffKeyValues(before, after);
  out += DiffText(changes, show_values);
  if (changes.empty() && (!from || from->state == to.state)) out += "no differences\n";
  return out;
}

Status DiffAction(const ServiceSettings& settings, const Context& c) {
  if (c.Args().empty() || c.Args().size() > 3) return WrongNumberOfArguments();
  const std::string& name = c.Args()[0];
  if (Status checked = CheckConfigSetName(name); !checked.ok()) return checked;
  std::vector<std::int64_t> wanted;  // FROM and TO as given
  for (size_t i = 1; i < c.Args().size(); ++i) {
    Result<std::int64_t> number = VersionArgument(c.Args()[i]);
    if (!number.ok()) return number.error();
    wanted.push_back(*number);
  }
  Result<ServiceTarget> target = TargetOf(settings, c);
  if (!target.ok()) return target.error();

  std::optional<std::int64_t> from_number;
  std::int64_t to_number = 0;
  if (wanted.size() == 2) {
    from_number = wanted[0];
    to_number = wanted[1];
  } else {
    Result<std::vector<std::int64_t>> newest =
        NewestVersions(*target, name, wanted.empty() ? 2 : 1);
    if (!newest.ok()) return newest.error();
    to_number = newest->front();
    if (!wanted.empty()) {
      from_number = wanted[0];
    } else if (newest->size() > 1) {
      from_number = (*newest)[1];
    }
  }

  std::optional<VersionEntry> from;
  if (from_number) {
    Result<VersionEntry> fetched = FetchVersion(*target, name, *from_number);
    if (!fetched.ok()) return fetched.error();
    from = std::move(*fetched);
  }
  Result<VersionEntry> to = FetchVersion(*target, name, to_number);
  if (!to.ok()) return to.error();
  return WriteOut(c.console(), Comparison(from, *to, c.Bool("show-values")));
}

}  // namespace

Command DiffCommand(const ServiceSettings& settings) {
  return Command{"diff",
                 {},
                 "Show which keys changed between two versions of a config set",
                 "[name] [from] [to]",
                 {Flag{"show-values", "", false, "also print the values (they may be secrets)"}},
                 [&settings](const Context& c) { return DiffAction(settings, c); }};
}

}  // namespace quelto::cli
