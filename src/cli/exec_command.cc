// exec NAME -- COMMAND [ARGS...]: replaces the client with COMMAND, the
// config set's variables in its environment.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "cli/config_set_fetch.h"
#include "cli/env_quoting.h"
#include "cli/service_call.h"
#include "cli/terminal_text.h"

// The process's own list of NAME=VALUE entries. It is read directly so that every entry is seen,
// in its order.
extern char** environ;

namespace quelto::cli {
namespace {

// Which of the caller's variables win over the set's.
struct Precedence {
  // With pristine, a caller variable is kept only when its name is in `preserved`; preserve_all
  // does not keep anything here.
  bool pristine = false;      // start from nothing but the set
  bool preserve_all = false;  // every variable of the caller wins
  std::set<std::string> preserved;
};

// A bare --preserve-env sets preserve_all, and a list fills `preserved`. With --pristine, a bare
// --preserve-env would keep nothing, because ComposeEnvironment filters on `preserved` only, so
// the bare form is refused with a usage error.
Result<Precedence> PrecedenceOf(const Context& c) {
  Precedence p;
  p.pristine = c.Bool("pristine");
  if (!c.Has("preserve-env")) return p;
  const std::string list = c.String("preserve-env");
  if (list.empty()) {
    if (p.pristine) {
      return UsageError("--pristine keeps none of the caller's variables: name the ones to keep "
                        "with --preserve-env=K1,K2");
    }
    p.preserve_all = true;
    return p;
  }
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // For the last name, comma is npos, and substr takes the rest of the list. An empty item, as
    // in "A,,B" or a trailing comma, gives "", which CheckEnvironmentName rejects.
    std::string name = list.substr(start, comma - start);
    if (!CheckEnvironmentName(name).ok()) {
      return UsageError("--preserve-env: invalid variable name " + QuotedForTerminal(name));
    }
    p.preserved.insert(std::move(name));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return p;
}

// The caller's environment in its order, one entry per name.
std::vector<std::pair<std::string, std::string>> CallerEnvironment() {
  std::vector<std::pair<std::string, std::string>> vars;
  std::set<std::string> seen;
  // The null check on environ itself guards a process started with no environment list at all.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    // Entries with no '=' or an empty name are skipped. For a name that appears twice, the first
    // entry is kept.
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(text.substr(0, eq));
    if (!seen.insert(name).second) continue;
    vars.emplace_back(std::move(name), std::string(text.substr(eq + 1)));
  }
  return vars;
}

// Caller variables come first, in their order; set keys the caller lacks are appended after them.
// `index` gives each name's slot, so a set value overwrites in place and keeps the caller's order.
// Example: caller HOME, PATH and set PATH=/x, APP=1 give HOME, PATH=/x, APP=1; with
// --preserve-env=PATH, the caller's PATH stays.
std::vector<std::string> ComposeEnvironment(const KeyValues& set, const Precedence& p) {
  std::vector<std::pair<std::string, std::string>> vars;
  std::map<std::string, size_t> index;
  for (auto& [name, value] : CallerEnvironment()) {
    if (p.pristine && p.preserved.count(name) == 0) continue;
    index[name] = vars.size();
    vars.emplace_back(name, value);
  }
  for (const auto& [key, value] : set) {
    auto at = index.find(key);
    if (at == index.end()) {
      index[key] = vars.size();
      vars.emplace_back(key, value);
      continue;
    }
    // A preserved name wins under --pristine as well, since the same `preserved` set both lets it
    // through and decides the conflict.
    const bool caller_wins = p.preserve_all || p.preserved.count(key) != 0;
    if (!caller_wins) vars[at->second].second = value;
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // access() checks X_OK against the real user and group ids.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The command's file: as given when it holds a "/", otherwise the first
// match along the PATH the command will see, or along the caller's when it
// will see none (--pristine without PATH in the set).
Result<std::string> ResolveCommand(const std::string& command,
                                   const std::vector<std::string>& env) {
  if (command.find('/') != std::string::npos) return command;
  std::string path;
  bool found_path = false;
  for (const std::string& entry : env) {
    // The environment has one entry per name, so at most one PATH= entry matches here.
    if (entry.starts_with("PATH=")) {
      path = entry.substr(5);
      found_path = true;
    }
  }
  if (!found_path) {
    const char* caller = std::getenv("PATH");
    // When the caller has no PATH either, a fixed list of the usual system directories is
    // searched.
    path = caller != nullptr ? caller : "/usr/local/bin:/usr/bin:/bin";
  }
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon - start);
    // An empty PATH element, whether leading, trailing or between two colons, means the current
    // directory, as shells read it.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return Error("exec: " + QuotedForTerminal(command) + ": executable file not found in $PATH");
}

Status ExecAction(const ServiceSettings& settings, const Context& c) {
  const std::vector<std::string>& args = c.Args();
  if (args.empty()) return WrongNumberOfArguments();
  // The "--" is optional: `exec app -- ls` and `exec app ls` both run ls, and `first` is the index
  // of the command word.
  size_t first = args.size() > 1 && args[1] == "--" ? 2 : 1;
  if (first >= args.size()) return UsageError("exec needs a command after the config set name");
  Result<Precedence> precedence = PrecedenceOf(c);
  if (!precedence.ok()) return precedence.error();

  Result<ConfigMap> cfg = FetchConfigSet(settings, c, args[0]);
  if (!cfg.ok()) return cfg.error();

  // A set without key_values runs the command with an empty set. Every key and value is checked
  // before anything is composed, so bad data fails before any exec.
  const KeyValues set = cfg->key_values ? *cfg->key_values : KeyValues();
  for (const auto& [key, value] : set) {
    if (Status name = CheckEnvironmentName(key); !name.ok()) return name;
    if (Status carried = CheckEnvironmentValue(key, value); !carried.ok()) return carried;
  }
  std::vector<std::string> env = ComposeEnvironment(set, *precedence);
  // The command is resolved here because execve does not search PATH.
  Result<std::string> file = ResolveCommand(args[first], env);
  if (!file.ok()) return file.error();

  std::vector<char*> argv;
  for (size_t i = first; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // envp points into the strings in env, and argv points into args. Both must stay alive,
  // unchanged, until execve.
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  ::execve(file->c_str(), argv.data(), envp.data());
  // execve returns only on failure, so reaching this line means it failed; errno still holds its
  // error.
  return Error("exec " + QuotedForTerminal(args[first]) + ": " + std::strerror(errno));
}

}  // namespace

Command ExecCommand(const ServiceSettings& settings) {
  Command exec{
      "exec",
      {},
      "Run a command with a config set's variables in its environment",
      "name -- command [arguments...]",
      {Flag{"preserve-env", "", true,
            "the caller's value wins over the set's: for every variable, or for the listed ones "
            "(--preserve-env=K1,K2)",
            true},
       Flag{"pristine", "", false,
            "start from an empty environment: the set's variables only, not even PATH (the "
            "command is looked up before)"}},
      [&settings](const Context& c) { return ExecAction(settings, c); }};
  // The fallback flags are appended after exec's own two.
  for (Flag& flag : FallbackFlags()) exec.flags.push_back(std::move(flag));
  return exec;
}

}  // namespace quelto::cli
