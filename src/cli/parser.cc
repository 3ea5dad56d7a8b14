// The command-line parser: option syntax, command dispatch, built-in help and
// version, usage errors and exit statuses.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/app.h"

namespace quelto::cli {
namespace {

// The outcome of one ParseOptions pass; once error is set, the other fields hold only what was
// parsed before it.
struct Parsed {
  std::map<std::string, std::string> values;  // text options by name
  std::set<std::string> switches;             // switches that are on
  std::vector<std::string> rest;              // arguments after the options
  std::optional<std::string> error;           // the usage error
};

const Flag* FindFlag(const std::vector<Flag>& flags, std::string_view name) {
  for (const Flag& flag : flags) {
    // The first flag in the vector wins, so help and version, appended after the app's flags, lose
    // to a flag of the same name; an empty alias never matches.
    if (flag.name == name || (!flag.alias.empty() && flag.alias == name)) return &flag;
  }
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view text) {
  // Only these exact spellings count, so "yes" or "TrUe" is a parse error.
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return true;
  }
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Parses options from the front of `args` until the first argument that is
// not an option, or after "--". A later value of an option replaces an
// earlier one.
Parsed ParseOptions(const std::vector<Flag>& flags, const std::vector<std::string>& args) {
  Parsed parsed;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and any text not starting with a dash end the options and stay as arguments.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      // "--" is consumed and ends the options, so an argument after it is positional even if it
      // starts with a dash.
      if (arg.size() == 2) {
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects "---x", "-=v" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      parsed.error = "bad flag syntax: " + arg;
      return parsed;
    }
    ++i;
    std::optional<std::string> value;
    // The value is everything after the first '=': "--output=a=b" gives name "output" and value
    // "a=b", and "--output=" gives an empty value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = FindFlag(flags, name);
    if (flag == nullptr) {
      parsed.error = "flag provided but not defined: -" + name;
      return parsed;
    }
    // A switch is on when bare; "=false" removes one set earlier, so the last mention wins.
    if (!flag->takes_value) {
      bool on = true;
      if (value) {
        std::optional<bool> b = ParseBool(*value);
        if (!b) {
          parsed.error = "invalid boolean value \"" + *value + "\" for -" + name + ": parse error";
          return parsed;
        }
        on = *b;
      }
      if (on) {
        // Stored under the flag's own name, so a switch given by its alias is found by that name.
        parsed.switches.insert(flag->name);
      } else {
        parsed.switches.erase(flag->name);
      }
      continue;
    }
    // A flag with an optional value never takes the next argument: given bare, its value is the
    // empty text.
    if (!value && flag->optional_value) value = std::string();
    if (!value) {
      if (i >= args.size()) {
        parsed.error = "flag needs an argument: -" + name;
        return parsed;
      }
      // Otherwise the next argument is the value even when it starts with a dash: "-limit -x"
      // gives "-x".
      value = args[i++];
    }
    parsed.values[flag->name] = *value;
  }
  // i counts the arguments consumed; the rest are the positional arguments.
  parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return parsed;
}

// A command's options may follow its positional arguments: the arguments from
// the first one that begins with a dash (a lone dash does not count) up to a
// "--" are parsed ahead of the arguments before them.
std::vector<std::string> ReorderCommandArgs(const std::vector<std::string>& args) {
  // E.g. ["web", "--limit", "5", "--", "-x"]: first_option is 1 and terminator 3, giving
  // ["--limit", "5", "web", "--", "-x"]; a dash after the "--" is never taken as the first option.
  size_t first_option = args.size();
  size_t terminator = args.size();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      terminator = i;
      break;
    }
    if (args[i] != "-" && args[i].starts_with("-") && first_option == args.size()) {
      first_option = i;
    }
  }
  // No option before any "--": the order is kept.
  if (first_option == args.size()) return args;
  std::vector<std::string> out(args.begin() + static_cast<std::ptrdiff_t>(first_option),
                               args.begin() + static_cast<std::ptrdiff_t>(terminator));
  out.insert(out.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first_option));
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(terminator), args.end());
  return out;
}

const Command* FindCommand(const std::vector<Command>& commands, std::string_view name) {
  for (const Command& command : commands) {
    if (command.name == name) return &command;
    if (std::find(command.aliases.begin(), command.aliases.end(), name) != command.aliases.end()) {
      return &command;
    }
  }
  return nullptr;
}

std::string BaseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.rfind('/');
  return slash == std::string::npos || trimmed.size() == 1 ? trimmed : trimmed.substr(slash + 1);
}

int NoHelpTopic(Console& console, const std::string& name) {
  WriteAll(console.err, "No help topic for '" + name + "'\n");
  // Exit status 3 marks an unknown command or help topic, apart from the 1 of usage errors.
  return 3;
}

}  // namespace

std::string Context::GlobalString(std::string_view name) const {
  // A missing option reads as the empty text; Has tells absent from empty.
  auto it = globals_.find(std::string(name));
  return it == globals_.end() ? std::string() : it->second;
}

std::string Context::String(std::string_view name) const {
  auto it = options_.find(std::string(name));
  return it == options_.end() ? std::string() : it->second;
}

bool Context::Has(std::string_view name) const { return options_.count(std::string(name)) != 0; }

namespace {

int Dispatch(const App& app, const std::vector<std::string>& argv, Console& console) {
  // The program name shown in help texts; an empty argv falls back to "quelto".
  const std::string program = argv.empty() ? std::string("quelto") : BaseName(argv[0]);
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());

  // A copy, so help and version join the flags without changing the app.
  std::vector<Flag> global_flags = app.flags;
  global_flags.push_back(HelpFlag());
  global_flags.push_back(VersionFlag());
  // Global options end at the first non-option, which is the command's name.
  Parsed globals = ParseOptions(global_flags, args);
  if (globals.error) {
    WriteAll(console.err, "Incorrect Usage. " + *globals.error + "\n\n" + AppHelp(app, program));
    return 1;
  }
  // Help is checked before version, so giving both prints the help.
  if (globals.switches.count("help")) {
    WriteAll(console.out, AppHelp(app, program));
    return 0;
  }
  if (globals.switches.count("version")) {
    WriteAll(console.out, app.name + " version " + app.version + "\n");
    return 0;
  }
  if (globals.rest.empty()) {
    WriteAll(console.out, AppHelp(app, program));
    return 0;
  }

  const std::string& name = globals.rest.front();
  std::vector<Command> commands = app.commands;
  // The built-in help command comes last, so an app command of the same name is found first.
  commands.push_back(HelpCommand());
  const Command* command = FindCommand(commands, name);
  if (command == nullptr) return NoHelpTopic(console, name);

  std::vector<Flag> command_flags = command->flags;
  command_flags.push_back(HelpFlag());
  // Only the arguments after the command name are reordered, so options may follow the command's
  // positional arguments.
  Parsed options = ParseOptions(command_flags, ReorderCommandArgs(std::vector<std::string>(
                                                   globals.rest.begin() + 1, globals.rest.end())));
  if (options.error) {
    WriteAll(console.err,
             "Incorrect Usage: " + *options.error + "\n\n" + CommandHelp(app, *command, program));
    return 1;
  }
  if (options.switches.count("help")) {
    WriteAll(console.out, CommandHelp(app, *command, program));
    return 0;
  }

  // A command without an action is taken as the built-in help command: no topic prints the app's
  // help, a known topic its command help.
  if (!command->action) {  // the built-in help command
    if (options.rest.empty()) {
      WriteAll(console.out, AppHelp(app, program));
      return 0;
    }
    const Command* topic = FindCommand(commands, options.rest.front());
    if (topic == nullptr) return NoHelpTopic(console, options.rest.front());
    WriteAll(console.out, CommandHelp(app, *topic, program));
    return 0;
  }

  // The parsed values are moved out; neither globals nor options is used after this.
  Context context(std::move(globals.values), std::move(options.values), std::move(options.rest),
                  console, std::move(options.switches), std::move(globals.switches));
  Status status = command->action(context);
  if (status.ok()) return 0;
  // A usage error from an action prints the command's help like a parse error; any other error
  // prints only its message, nothing when empty, and both exit with 1.
  if (status.error().Is(ErrorCode::kUsage)) {
    WriteAll(console.err, "Incorrect Usage: " + status.error().message() + "\n\n" +
                              CommandHelp(app, *command, program));
    return 1;
  }
  if (!status.error().message().empty()) WriteAll(console.err, status.error().message() + "\n");
  return 1;
}

}  // namespace

int RunApp(const App& app, const std::vector<std::string>& argv, Console& console) {
  // Cleared before dispatch so that only this run's writes can fail it.
  ClearWriteError(console.out);
  const int status = Dispatch(app, argv, console);
  // Output that did not all arrive fails the run, whoever wrote it: a
  // caller's `quelto env ... > file && apply file` must not go on.
  if (const int err = FirstWriteError(console.out); err != 0 && status == 0) {
    WriteAll(console.err, WriteError(console.out, err).message() + "\n");
    return 1;
  }
  return status;
}

}  // namespace quelto::cli
