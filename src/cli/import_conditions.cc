/*
 * Reads the import command's --if-hash and --create-only into an ImportCondition, then sends the
 * import with that condition as an HTTP precondition. ImportConditionOf runs first; SendImport
 * turns a 412 reply into a sentence naming the condition that refused it, and otherwise decodes
 * the reply into the caller's map.
 */
#include "cli/import_conditions.h"

#include "cli/terminal_text.h"

namespace quelto::cli {

Result<ImportCondition> ImportConditionOf(const Context& c) {
  ImportCondition condition;
  condition.create_only = c.Bool("create-only");
  if (!c.Has("if-hash")) return condition;
  // --create-only is only weighed against a hash here; on its own it already returned above.
  if (condition.create_only) return UsageError("--if-hash and --create-only exclude each other");
  std::string hash = c.String("if-hash");
  // hex starts true only at exactly 64 characters; the loop still lower-cases A-F in place, so a
  // valid mixed-case hash is stored in lower case, and any other character clears hex.
  bool hex = hash.size() == 64;
  for (char& ch : hash) {
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) hex = false;
  }
  if (!hex) {
    // `list` shows 12 digits only; the condition needs them all.
    return UsageError("Invalid --if-hash " + QuotedForTerminal(c.String("if-hash")) +
                      ": use the set's full hash of 64 hex digits (list --output json)");
  }
  condition.if_hash = std::move(hash);
  return condition;
}

Status SendImport(const ServiceTarget& target, const ImportCondition& condition,
                  std::string_view name, std::string_view body, ConfigMap& out) {
  HttpRequest request = NewImportRequest(target.base_url);
  // Sent as a quoted entity tag, so the header reads If-Match: "<64 hex digits>".
  if (!condition.if_hash.empty()) request.SetHeader("If-Match", "\"" + condition.if_hash + "\"");
  if (condition.create_only) request.SetHeader("If-None-Match", "*");
  Result<ServiceReply> reply = sendSigned(request, target.credentials, body, target.limits);
  if (!reply.ok()) return reply.error();
  // A 412 is read by which condition was set; with neither set it falls through to replyBody like
  // any other reply.
  if (reply->code == 412 && !condition.if_hash.empty()) {
    return Error("Not imported: config set " + QuotedForTerminal(name) + " changed since " +
                 condition.if_hash + " (or does not exist)");
  }
  if (reply->code == 412 && condition.create_only) {
    return Error("Not imported: config set " + QuotedForTerminal(name) + " already exists");
  }
  Result<std::string> answer = replyBody(*reply, request.url);
  if (!answer.ok()) return answer.error();
  Status decoded = DecodeConfigMap(*answer, out, /*first_value_only=*/true);
  // Decode errors have control characters escaped before they can reach the terminal.
  if (!decoded.ok()) return Error(EscapeControls(decoded.message()));
  return decoded;
}

}  // namespace quelto::cli
