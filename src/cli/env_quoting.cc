/*
 * These functions check and quote values for the environment. IsShellName and ShellQuote serve
 * shell-style lines. CheckEnvironmentName and CheckEnvironmentValue reject what an environment
 * cannot hold. DotenvQuote first runs the value check, then refuses python-dotenv variables, then
 * picks single quotes when the value allows them and escaped double quotes otherwise, and refuses
 * the values neither form reads back unchanged.
 */
#include "cli/env_quoting.h"

#include "cli/terminal_text.h"

namespace quelto::cli {
namespace {

std::string Named(std::string_view key) { return QuotedForTerminal(key); }

// python-dotenv's variable pattern: "${", a name without "}" or ":", an
// optional ":-default" without "}", then "}".
bool HoldsDotenvVariable(std::string_view value) {
  // Each "${" is tried in turn, the search restarting one byte after it, so in "${${a}" the inner
  // "${a}" is still found.
  for (size_t at = value.find("${"); at != std::string_view::npos;
       at = value.find("${", at + 1)) {
    size_t i = at + 2;
    while (i < value.size() && value[i] != '}' && value[i] != ':') ++i;
    if (i < value.size() && value[i] == ':') {
      // A ':' not followed by '-' ends the pattern for this "${", so "${a:b}" is not a variable
      // but "${a:-b}" is.
      if (i + 1 >= value.size() || value[i + 1] != '-') continue;
      i += 2;
      while (i < value.size() && value[i] != '}') ++i;
    }
    // An empty name also matches: for "${}", i stops at once on '}' and the function returns true.
    if (i < value.size() && value[i] == '}') return true;
  }
  return false;
}

}  // namespace

bool IsShellName(std::string_view key) {
  // A leading digit is rejected here; the loop below then allows digits in later places.
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Each quote closes the quoted run, adds an escaped quote and opens a new run: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Status CheckEnvironmentName(std::string_view key) {
  // The '=' check is needed because an entry is read as NAME=VALUE at its first '='. A
  // std::string_view can hold a NUL, which would cut the entry short.
  if (key.empty() || key.find('=') != std::string_view::npos ||
      key.find('\0') != std::string_view::npos) {
    return Error("Invalid environment variable name " + Named(key));
  }
  return Status::Ok();
}

Status CheckEnvironmentValue(std::string_view key, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return Error("The value of " + Named(key) + " holds a NUL byte, which no environment carries");
  }
  return Status::Ok();
}

Result<std::string> DotenvQuote(std::string_view key, std::string_view value) {
  if (Status carried = CheckEnvironmentValue(key, value); !carried.ok()) return carried.error();
  if (HoldsDotenvVariable(value)) {
    return Error("The value of " + Named(key) +
                 " holds \"${...}\", which python-dotenv expands in every quoting");
  }
  // Single quotes expand nothing, so a value such as a$b is written as 'a$b'. The checks below
  // apply only to values that need the double-quoted form.
  if (value.find_first_of("'\\\r") == std::string_view::npos) {
    return "'" + std::string(value) + "'";
  }
  if (value.ends_with('\\')) {
    return Error("The value of " + Named(key) +
                 " ends with a backslash, which python-dotenv reads as escaping the closing quote");
  }
  if (value.find('$') != std::string_view::npos) {
    return Error("The value of " + Named(key) +
                 " holds \"$\" beside a single quote, backslash or carriage return: no dotenv "
                 "quoting keeps both docker compose and python-dotenv from changing it");
  }
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      // Line ends are written as \n and \r so each entry stays on one line of the file.
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace quelto::cli
