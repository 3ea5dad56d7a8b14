// The application description and the command-line parser that runs it.
//
// Users see the parser's rules: options behind one or two dashes, values as
// the next argument or after "=", global options only before the command,
// command options before or after the positional arguments, "--" ending
// option parsing, built-in help and version.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "model/result.h"

namespace quelto::cli {

struct Flag {
  std::string name;         // written with "--" (or "-" when one letter)
  std::string alias;        // one-letter second name, or empty
  bool takes_value = true;  // a text option; otherwise a switch
  std::string usage;        // may be empty
  // A text option whose value may be left out: given only after "=", never
  // taken from the next argument ("--preserve-env" or "--preserve-env=A,B").
  bool optional_value = false;
};

// What an action reads of its run.
class Context {
 public:
  Context(std::map<std::string, std::string> globals, std::map<std::string, std::string> options,
          std::vector<std::string> args, Console& console, std::set<std::string> switches = {},
          std::set<std::string> global_switches = {})
      : globals_(std::move(globals)),
        options_(std::move(options)),
        args_(std::move(args)),
        console_(console),
        switches_(std::move(switches)),
        global_switches_(std::move(global_switches)) {}

  // A global option's value; empty when not given.
  std::string GlobalString(std::string_view name) const;
  // One of the command's own options; empty when not given.
  std::string String(std::string_view name) const;
  // Whether one of the command's switches is on.
  bool Bool(std::string_view name) const { return switches_.count(std::string(name)) != 0; }
  // Whether a global switch is on.
  bool GlobalBool(std::string_view name) const {
    return global_switches_.count(std::string(name)) != 0;
  }
  // Whether one of the command's text options was given, even as empty.
  bool Has(std::string_view name) const;
  // The positional arguments left after option parsing.
  const std::vector<std::string>& Args() const { return args_; }
  Console& console() const { return console_; }

 private:
  std::map<std::string, std::string> globals_;
  std::map<std::string, std::string> options_;
  std::vector<std::string> args_;
  Console& console_;
  std::set<std::string> switches_;
  std::set<std::string> global_switches_;
};

// A failed action ends the run with status 1 and its message (plus a line
// end) on the error stream; an empty message writes nothing. An error of
// code kUsage is written as the parser's usage errors are, with the
// command's help after it.
using Action = std::function<Status(const Context&)>;

// A help section of our own, after the standard ones: "HEADING:" and its
// lines, indented like every section.
struct HelpSection {
  std::string heading;
  std::vector<std::string> lines;
};

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string args_usage;
  std::vector<Flag> flags;
  Action action;
};

struct App {
  std::string name;
  std::string usage;
  std::string version;
  std::vector<Flag> flags;
  std::vector<Command> commands;
  std::vector<HelpSection> notes;  // after GLOBAL OPTIONS
  // Sections after OPTIONS in a command's help, by command name.
  std::map<std::string, std::vector<HelpSection>> command_notes;
};

// Runs `app` over `argv` (program path first) and returns the exit status:
// 0, 1 for a failed action or a usage error, 3 for an unknown command.
int RunApp(const App& app, const std::vector<std::string>& argv, Console& console);

// The help screens. `program` is the base name the program was started under.
std::string AppHelp(const App& app, std::string_view program);
std::string CommandHelp(const Command& command, std::string_view program,
                        const std::vector<HelpSection>& notes = {});
// The same with the command's notes from `app`.
std::string CommandHelp(const App& app, const Command& command, std::string_view program);

// The built-in `help` command and options that RunApp adds to every app.
Command HelpCommand();
Flag HelpFlag();
Flag VersionFlag();

}  // namespace quelto::cli
