// credentials create|list|revoke: the account's API credentials on the
// service. A new secret is shown once (or goes straight into a profile).
#include <algorithm>
#include <tuple>
#include <vector>

#include "cli/credentials_file.h"
#include "cli/service_call.h"
#include "cli/terminal_text.h"
#include "model/json_text.h"

namespace quelto::cli {
namespace {

struct IssuedCredential {
  std::string name;
  std::string api_key;
  std::string secret;
};

// Trailing newlines collapse to one: "{}\n\n" gives "{}\n", and an empty body gives a lone "\n".
std::string Line(std::string_view body) {
  std::string line(body);
  while (line.ends_with("\n")) line.pop_back();
  return line + "\n";
}

Result<std::vector<IssuedCredential>> DecodeCredentials(std::string_view body) {
  Result<nlohmann::json> parsed = json::ParseDocument(body);
  if (!parsed.ok()) return parsed.error();
  // A single object is wrapped as a one-element array so that create and list decode alike. Any
  // non-object element fails the whole decode.
  nlohmann::json items = parsed->is_array() ? *parsed : nlohmann::json::array({*parsed});
  std::vector<IssuedCredential> out;
  for (const nlohmann::json& item : items) {
    if (!item.is_object()) {
      return Error("json: cannot unmarshal " + std::string(item.type_name()) +
                   " into a credential");
    }
    out.push_back({json::TextMember(item, "name"), json::TextMember(item, "apikey"),
                   json::TextMember(item, "secret")});
  }
  return out;
}

// "[a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89aAbB][a-f0-9]{3}-[a-f0-9]{12}", the
// service's route for one credential.
bool IsApiKeyShape(std::string_view key) {
  // Uppercase hex is accepted only at index 19, and anywhere else it fails the check.
  if (key.size() != 36) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '4') return false;
    } else if (i == 19) {
      if (std::string_view("89aAbB").find(c) == std::string_view::npos) return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The profile must be free before a credential is issued for it: a secret
// issued and then not stored would be lost.
Status CheckProfileFree(const ServiceSettings& settings, const std::string& profile) {
  if (profile.empty()) return UsageError("--configure needs a profile name");
  Result<std::optional<std::string>> content = ReadCredentialsFile(settings.sources.default_path);
  if (!content.ok()) return content.error();
  // No file yet means every profile name is free.
  if (!content->has_value()) return Status::Ok();
  Result<std::optional<Profiles>> decoded = DecodeCredentialProfiles(**content);
  if (!decoded.ok()) {
    return Error("Credentials file " + CredentialsFilePath(settings.sources.default_path) +
                 " is not a valid list of profiles; not overwriting it");
  }
  // A file that decodes to no profiles leaves the name free as well.
  if (decoded->has_value() && credentialProfile(**decoded, profile) != nullptr) {
    return Error("Profile name \"" + profile + "\" already exists");
  }
  return Status::Ok();
}

Status Create(const ServiceSettings& settings, const Context& c,
              const ServiceTarget& target) {
  // Has tells the option apart from its value, so an empty --configure is refused by
  // CheckProfileFree rather than treated as absent.
  const bool configure = c.Has("configure");
  const std::string profile = c.String("configure");
  if (configure) {
    // Checked before the POST, because a secret cannot be fetched again once the service has
    // issued it.
    if (Status free = CheckProfileFree(settings, profile); !free.ok()) return free;
  }
  json::Writer request;
  request.BeginObject().Key("name").String(c.String("name")).EndObject();
  Result<std::string> body =
      CallService(target, "POST", "/credentials",
                  request.Take());
  if (!body.ok()) return body.error();
  Result<std::vector<IssuedCredential>> issued = DecodeCredentials(*body);
  if (!issued.ok()) return issued.error();
  // Anything but exactly one credential with a key is refused, so front() below always exists.
  if (issued->size() != 1 || issued->front().api_key.empty()) {
    return Error("The service answered no credential");
  }
  const IssuedCredential& credential = issued->front();
  if (!configure) {
    // The raw body goes to stdout and the note to stderr, so stdout holds only the credential
    // JSON.
    WriteAll(c.console().out, Line(*body));
    WriteAll(c.console().err,
             "The secret is shown only this once; store it now (quelto configure).\n");
    return Status::Ok();
  }
  apiCredentialsProfile written{profile, {credential.api_key, credential.secret}};
  // writeCredentials takes the lock and checks the name again. A profile taken since
  // CheckProfileFree fails here, and the secret is then printed.
  if (Status stored = writeCredentials(settings.sources.default_path, written); !stored.ok()) {
    // The secret cannot be fetched again: hand it out rather than lose it.
    WriteAll(c.console().out, Line(*body));
    return Error(stored.error().message() +
                 "\nThe new credential is printed above: store it by hand or revoke it.");
  }
  WriteAll(c.console().out, "API key " + EscapeControls(credential.api_key) +
                                " stored in profile \"" + profile + "\"\n");
  return Status::Ok();
}

Status List(const Context& c, const ServiceTarget& target,
            const std::string& format) {
  Result<std::string> body = CallService(target, "GET", "/credentials");
  if (!body.ok()) return body.error();
  // json passes the service's body through unchanged, with no decoding or sorting.
  if (format == "json") {
    WriteAll(c.console().out, Line(*body));
    return Status::Ok();
  }
  Result<std::vector<IssuedCredential>> listed = DecodeCredentials(*body);
  if (!listed.ok()) return listed.error();
  // Sorted by name, then by key, so equal labels still list in a fixed order.
  std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.api_key) < std::tie(b.name, b.api_key);
  });
  size_t width = 6;  // "APIKEY"
  for (const IssuedCredential& item : *listed) width = std::max(width, item.api_key.size());
  // The key column is the widest key plus two spaces. With 36-character keys the header is APIKEY
  // plus 32 spaces, and each row is a key plus two spaces, so NAME lines up after 38 characters.
  std::string out = "APIKEY" + std::string(width - 6 + 2, ' ') + "NAME\n";
  for (const IssuedCredential& item : *listed) {
    std::string key = EscapeControls(item.api_key);
    // width comes from the raw keys while the printed key is escaped. min keeps the subtraction
    // from going below zero when escaping lengthens a key, which leaves exactly two spaces.
    out += key + std::string(width + 2 - std::min(width, key.size()), ' ') +
           EscapeControls(item.name) + "\n";
  }
  WriteAll(c.console().out, out);
  return Status::Ok();
}

Status Revoke(const Context& c, const ServiceTarget& target,
              const std::string& api_key) {
  // The key has already matched IsApiKeyShape in CredentialsAction, so it holds only hex digits
  // and dashes.
  Result<std::string> body = CallService(target, "DELETE", "/credentials/" + api_key);
  if (!body.ok()) return body.error();
  WriteAll(c.console().out, Line(*body));
  return Status::Ok();
}

Status CredentialsAction(const ServiceSettings& settings, const Context& c) {
  if (c.Args().empty()) return UsageError("name a subcommand: create, list or revoke");
  const std::string& sub = c.Args()[0];
  // revoke takes the key as a second argument; create and list take no further argument.
  const size_t wanted = sub == "revoke" ? 2 : 1;
  if (sub != "create" && sub != "list" && sub != "revoke") {
    return UsageError("unknown subcommand " + QuotedForTerminal(sub) + " (use create, list or revoke)");
  }
  if (c.Args().size() != wanted) return WrongNumberOfArguments();
  // All usage checks come before TargetOf, so a wrong command line fails without needing a profile
  // or credentials.
  if (sub != "create" && (c.Has("name") || c.Has("configure"))) {
    return UsageError("--name and --configure go with create only");
  }
  const std::string format = c.Has("output") ? c.String("output") : "table";
  if (sub != "list" && c.Has("output")) return UsageError("--output goes with list only");
  if (format != "table" && format != "json") {
    return UsageError("Unknown output format " + QuotedForTerminal(format) + " (use table or json)");
  }
  if (sub == "revoke" && !IsApiKeyShape(c.Args()[1])) {
    return UsageError("Invalid API key " + QuotedForTerminal(c.Args()[1]));
  }
  Result<ServiceTarget> target = TargetOf(settings, c);
  if (!target.ok()) return target.error();
  if (sub == "create") return Create(settings, c, *target);
  if (sub == "list") return List(c, *target, format);
  return Revoke(c, *target, c.Args()[1]);
}

}  // namespace

// The action captures settings by reference, so settings must outlive the returned Command.
Command CredentialsCommand(const ServiceSettings& settings) {
  return Command{"credentials",
                 {},
                 "Create, list or revoke API credentials",
                 "create|list|revoke [apikey]",
                 {Flag{"name", "", true, "label of a new credential (create)"},
                  Flag{"configure", "", true,
                       "write a new credential into this new profile instead of printing its "
                       "secret (create)"},
                  Flag{"output", "", true, "Set output format: table|json (list)"}},
                 [&settings](const Context& c) { return CredentialsAction(settings, c); }};
}

}  // namespace quelto::cli
