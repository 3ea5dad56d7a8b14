// Help screens: sections headed "NAME:", "USAGE:", ..., lines indented by
// three blanks, two-column sections aligned with at least two blanks.
#include <string>
#include <utility>
#include <vector>

#include "cli/app.h"

namespace quelto::cli {
namespace {

// Every line of a help screen, in rows and in notes, starts with this three-blank indent.
constexpr std::string_view kIndent = "   ";

using Rows = std::vector<std::pair<std::string, std::string>>;

// Right-hand texts start in one column, two blanks past the widest left text
// that has one; rows without a right-hand text carry no trailing blanks.
std::string Columns(const Rows& rows) {
  // Only rows with a right-hand text set the width, so a long flag with no usage does not push the
  // column out. For example, rows "--limit value" (13 characters, with usage) and
  // "--verbose-trace" (no usage) give a width of 13.
  size_t width = 0;
  for (const auto& [left, right] : rows) {
    if (!right.empty()) width = std::max(width, left.size());
  }
  std::string out;
  for (const auto& [left, right] : rows) {
    out += kIndent;
    out += left;
    if (!right.empty()) {
      // Pads to width + 2, so with width 13 a 13-character left text gets two blanks and "-h" gets
      // thirteen. This cannot underflow, because every row that reaches here was counted in the
      // width.
      out.append(width + 2 - left.size(), ' ');
      out += right;
    }
    out += '\n';
  }
  return out;
}

// One-letter names take a single dash: "h" gives "-h", "help" gives "--help".
std::string Dashed(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

std::string FlagLeft(const Flag& flag) {
  std::string left = Dashed(flag.name);
  if (!flag.alias.empty()) left += ", " + Dashed(flag.alias);
  // An optional value is shown joined to the flag ("--output[=value]"), a required one after a
  // blank ("--limit value").
  if (flag.takes_value) left += flag.optional_value ? "[=value]" : " value";
  return left;
}

Rows FlagRows(const std::vector<Flag>& flags) {
  Rows rows;
  for (const Flag& flag : flags) rows.emplace_back(FlagLeft(flag), flag.usage);
  return rows;
}

std::string CommandNames(const Command& command) {
  std::string names = command.name;
  for (const std::string& alias : command.aliases) names += ", " + alias;
  return names;
}

// Each section starts with an empty line, then its heading with a colon, then its lines indented.
std::string Notes(const std::vector<HelpSection>& sections) {
  std::string out;
  for (const HelpSection& section : sections) {
    out += "\n" + section.heading + ":\n";
    for (const std::string& line : section.lines) out += std::string(kIndent) + line + "\n";
  }
  return out;
}

}  // namespace

Flag HelpFlag() { return Flag{"help", "h", false, "show help"}; }
Flag VersionFlag() { return Flag{"version", "v", false, "print the version"}; }

Command HelpCommand() {
  return Command{"help",      {"h"}, "Shows a list of commands or help for one command",
                 "[command]", {},    nullptr};
}

std::string AppHelp(const App& app, std::string_view program) {
  std::string out = "NAME:\n";
  out += std::string(kIndent) + app.name + " - " + app.usage + "\n\n";
  out += "USAGE:\n";
  out += std::string(kIndent) + std::string(program) +
         " [global options] command [command options] [arguments...]\n\n";
  out += "VERSION:\n";
  out += std::string(kIndent) + app.version + "\n\n";
  out += "COMMANDS:\n";
  Rows commands;
  for (const Command& command : app.commands) {
    commands.emplace_back(CommandNames(command), command.usage);
  }
  // The help command and the help and version flags are added after the app's own, so they always
  // come last. `flags` is a copy, so `app` is left unchanged.
  Command help = HelpCommand();
  commands.emplace_back(CommandNames(help), help.usage);
  out += Columns(commands);
  out += "\nGLOBAL OPTIONS:\n";
  std::vector<Flag> flags = app.flags;
  flags.push_back(HelpFlag());
  flags.push_back(VersionFlag());
  out += Columns(FlagRows(flags));
  out += Notes(app.notes);
  return out;
}

std::string CommandHelp(const App& app, const Command& command, std::string_view program) {
  auto it = app.command_notes.find(command.name);
  // A command with no entry in command_notes gets no note sections.
  return CommandHelp(command, program,
                     it == app.command_notes.end() ? std::vector<HelpSection>{} : it->second);
}

std::string CommandHelp(const Command& command, std::string_view program,
                        const std::vector<HelpSection>& notes) {
  std::string out = "NAME:\n";
  out += std::string(kIndent) + std::string(program) + " " + command.name + " - " + command.usage +
         "\n\n";
  out += "USAGE:\n";
  out += std::string(kIndent) + std::string(program) + " " + command.name;
  // "[command options]" appears only when the command has flags, matching the OPTIONS section
  // below.
  if (!command.flags.empty()) out += " [command options]";
  out += " " + (command.args_usage.empty() ? std::string("[arguments...]") : command.args_usage);
  out += "\n";
  if (!command.flags.empty()) {
    out += "\nOPTIONS:\n";
    out += Columns(FlagRows(command.flags));
  }
  out += Notes(notes);
  return out;
}

}  // namespace quelto::cli
