// completion bash|zsh|fish: a completion script built from the command table,
// so it offers exactly the commands and options the client has. Profile names
// come from `completion profiles`, config set names from `list` under a two
// second limit (nothing at all when the service cannot be reached).
#include <set>

#include "cli/cli_app.h"
#include "cli/service_call.h"
#include "cli/terminal_text.h"
#include "model/json_text.h"

namespace quelto::cli {
namespace {

// The first positional argument of these commands is a config set name.
const std::set<std::string> kTakesSetName = {"import", "env",     "exec", "delete",  "lock",
                                             "unlock", "history", "diff", "rollback"};

// Option values the scripts can offer.
constexpr std::string_view kEnvOutputs =
    "multiline oneline json yaml yamlhead= kubernetes-configmap dotenv shell";
// Offered after --output whichever command it follows, in all three scripts.
constexpr std::string_view kListOutputs = "table json";

// Joins with single blanks and no leading one: {"a","b"} gives "a b", and {} gives "".
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// "help" is added because RunApp supplies that built-in command and it is not in app.commands.
std::vector<std::string> CommandNames(const App& app) {
  std::vector<std::string> names;
  for (const Command& command : app.commands) names.push_back(command.name);
  names.push_back("help");
  return names;
}

// Every name gets two dashes, aliases are not offered, and "--help" is added because RunApp gives
// each command that option.
std::vector<std::string> OptionWords(const std::vector<Flag>& flags) {
  std::vector<std::string> words;
  for (const Flag& flag : flags) words.push_back("--" + flag.name);
  words.push_back("--help");
  return words;
}

// Gives fixed first-argument words for the two commands that take a subcommand; an empty string
// means no words.
std::string SubcommandWords(const std::string& command) {
  if (command == "credentials") return "create list revoke";
  if (command == "completion") return "bash zsh fish profiles";
  return "";
}

// The shell `case` arms that set each command's options, subcommand words
// and whether it takes a set name; `open` and `close` quote a word list
// ('…' for bash, (…) for zsh arrays).
std::string CaseTable(const App& app, const std::string& open, const std::string& close) {
  // For the audit command with open "'" this gives "    audit) opts='--limit --output --help'
  // words='' sets=0 ;;".
  auto arm = [&](const std::string& name, const std::string& opts, const std::string& words,
                 bool sets) {
    return "    " + name + ") opts=" + open + opts + close + " words=" + open + words + close +
           " sets=" + (sets ? "1" : "0") + " ;;\n";
  };
  std::string cases;
  for (const Command& command : app.commands) {
    cases += arm(command.name, Join(OptionWords(command.flags)), SubcommandWords(command.name),
                 kTakesSetName.count(command.name) > 0);
  }
  // A last arm for the built-in help command: it has no options, and its first argument may be any
  // command name.
  return cases + arm("help", "", Join(CommandNames(app)), false);
}

std::string BashScript(const App& app) {
  // For bash the lists are single-quoted strings; $opts and $words are later split by compgen -W.
  std::string cases = CaseTable(app, "'", "'");
  // The words offered before a command are the app's options, --help, then --version.
  std::vector<std::string> globals = OptionWords(app.flags);
  globals.push_back("--version");
  // The script finds the command as the first word before the cursor that is not an option. It
  // skips the values of --profile, --apikey and --secret, and keeps those pairs so that the `list`
  // call for set names uses the same credentials. _quelto_sets drops the first line of `list` and
  // keeps the first blank-separated field of each other line. With -o default, bash falls back to
  // file names when nothing is offered.
  return "# bash completion for quelto: eval \"$(quelto completion bash)\"\n"
         "_quelto_sets() {\n"
         "  timeout 2 \"$@\" list 2>/dev/null | tail -n +2 | cut -d' ' -f1\n"
         "}\n"
         "_quelto() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "  local prog=${COMP_WORDS[0]} cmd= at=0 i opts= words= sets=0\n"
         "  local -a globals=()\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    case ${COMP_WORDS[i]} in\n"
         "      --profile|-profile|--apikey|-apikey|--secret|-secret)\n"
         "        globals+=(\"${COMP_WORDS[i]}\" \"${COMP_WORDS[i+1]}\"); ((i++)) ;;\n"
         "      -*) ;;\n"
         "      *) cmd=${COMP_WORDS[i]}; at=$i; break ;;\n"
         "    esac\n"
         "  done\n"
         "  COMPREPLY=()\n"
         "  case $prev in\n"
         "    --profile|-profile)\n"
         "      COMPREPLY=($(compgen -W \"$(\"$prog\" completion profiles 2>/dev/null)\" -- \"$cur\"))\n"
         "      return ;;\n"
         "    --env-output|-env-output)\n"
         "      COMPREPLY=($(compgen -W '" + std::string(kEnvOutputs) + "' -- \"$cur\")); return ;;\n"
         "    --output|-output)\n"
         "      COMPREPLY=($(compgen -W '" + std::string(kListOutputs) + "' -- \"$cur\")); return ;;\n"
         "    --apikey|-apikey|--secret|-secret|--name|--configure|--fallback-max-age) return ;;\n"
         "  esac\n"
         "  if [[ -z $cmd ]]; then\n"
         "    COMPREPLY=($(compgen -W '" + Join(globals) + " " + Join(CommandNames(app)) +
         "' -- \"$cur\"))\n"
         "    return\n"
         "  fi\n"
         "  case $cmd in\n" + cases +
         "    *) return ;;\n"
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
         "  elif ((COMP_CWORD == at + 1)) && [[ -n $words ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "  elif ((COMP_CWORD == at + 1 && sets)); then\n"
         "    COMPREPLY=($(compgen -W \"$(_quelto_sets \"$prog\" \"${globals[@]}\")\" -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o default -F _quelto quelto\n";
}

std::string ZshScript(const App& app) {
  // For zsh the lists are parenthesised, so opts and the word list become arrays.
  std::string cases = CaseTable(app, "(", ")");
  std::vector<std::string> globals = OptionWords(app.flags);
  globals.push_back("--version");
  // Same scan as the bash script, over zsh's 1-based words array from position 2; ${(f)...} splits
  // command output at line ends.
  return "#compdef quelto\n"
         "# zsh completion for quelto: eval \"$(quelto completion zsh)\" after compinit\n"
         "_quelto() {\n"
         "  local prog=${words[1]} cmd= at=0 i sets=0\n"
         "  local -a opts subwords globals\n"
         "  for ((i = 2; i < CURRENT; i++)); do\n"
         "    case ${words[i]} in\n"
         "      --profile|-profile|--apikey|-apikey|--secret|-secret)\n"
         "        globals+=(${words[i]} ${words[i+1]}); ((i++)) ;;\n"
         "      -*) ;;\n"
         "      *) cmd=${words[i]}; at=$i; break ;;\n"
         "    esac\n"
         "  done\n"
         "  case ${words[CURRENT-1]} in\n"
         "    --profile|-profile)\n"
         "      compadd -- ${(f)\"$($prog completion profiles 2>/dev/null)\"}; return ;;\n"
         "    --env-output|-env-output) compadd -- " + std::string(kEnvOutputs) + "; return ;;\n"
         "    --output|-output) compadd -- " + std::string(kListOutputs) + "; return ;;\n"
         "    --apikey|-apikey|--secret|-secret|--name|--configure|--fallback-max-age) return ;;\n"
         "  esac\n"
         "  if [[ -z $cmd ]]; then\n"
         "    compadd -- " + Join(globals) + " " + Join(CommandNames(app)) + "\n"
         "    return\n"
         "  fi\n"
         "  case $cmd in\n" +
         [&cases] {
           // zsh arrays: the same table with the array names of this script.
           std::string z = cases;
           // words= becomes subwords= because zsh's completion system uses `words` for the command
           // line itself, which this function reads. The replacement holds no " words=(", so the
           // search cannot find its own output again.
           for (size_t at = z.find(" words=("); at != std::string::npos;
                at = z.find(" words=(", at + 1)) {
             // 8 is the length of " words=(".
             z.replace(at, 8, " subwords=(");
           }
           return z;
         }() +
         "    *) return ;;\n"
         "  esac\n"
         "  if [[ ${words[CURRENT]} == -* ]]; then\n"
         "    compadd -- $opts\n"
         "  elif (( CURRENT == at + 1 && ${#subwords} )); then\n"
         "    compadd -- $subwords\n"
         "  elif (( CURRENT == at + 1 && sets )); then\n"
         "    compadd -- ${(f)\"$(timeout 2 $prog $globals list 2>/dev/null | tail -n +2 | "
         "cut -d' ' -f1)\"}\n"
         "  else\n"
         "    _files\n"
         "  fi\n"
         "}\n"
         "compdef _quelto quelto\n";
}

std::string FishScript(const App& app) {
  // -e drops earlier quelto completions, so sourcing the script twice adds no duplicates. The
  // global options here are written out by hand rather than taken from app.flags.
  std::string out =
      "# fish completion for quelto: quelto completion fish | source\n"
      "complete -c quelto -e\n"
      "complete -c quelto -l profile -x -a '(quelto completion profiles 2>/dev/null)'\n"
      "complete -c quelto -l apikey -x\n"
      "complete -c quelto -l secret -x\n"
      "complete -c quelto -l version\n"
      "complete -c quelto -l help\n";
  std::string set_commands;
  for (const Command& command : app.commands) {
    // Each command is offered only before any subcommand is typed, with its usage as a
    // single-quoted description.
    out += "complete -c quelto -f -n __fish_use_subcommand -a " + command.name + " -d '" +
           [&] {
             std::string d = command.usage;
             // Each ' becomes \'; the search resumes two bytes on, past the inserted pair, so
             // "Don't" gives "Don\'t".
             for (size_t at = d.find('\''); at != std::string::npos; at = d.find('\'', at + 2)) {
               d.replace(at, 1, "\\'");
             }
             return d;
           }() +
           "'\n";
    // The condition limits the option rules that follow to the time after this command has been
    // typed.
    const std::string seen = "'__fish_seen_subcommand_from " + command.name + "'";
    for (const Flag& flag : command.flags) {
      out += "complete -c quelto -n " + seen + " -l " + flag.name;
      // env-output and output get their value lists. Other options that need a value get -x, which
      // marks the value as required and turns off file names. Switches and options whose value may
      // be left out get neither.
      if (flag.name == "env-output") {
        out += " -x -a '" + std::string(kEnvOutputs) + "'";
      } else if (flag.name == "output") {
        out += " -x -a '" + std::string(kListOutputs) + "'";
      } else if (flag.takes_value && !flag.optional_value) {
        out += " -x";
      }
      out += "\n";
    }
    // Only credentials and completion have subcommand words.
    if (std::string words = SubcommandWords(command.name); !words.empty()) {
      out += "complete -c quelto -f -n " + seen + " -a '" + words + "'\n";
    }
    // Each name is added with a leading blank so the list splices straight after
    // "__fish_seen_subcommand_from".
    if (kTakesSetName.count(command.name)) set_commands += " " + command.name;
  }
  // One rule covers all set-taking commands. It offers set names at any position after such a
  // command, and runs `list` without the credentials typed on the line.
  out += "complete -c quelto -f -n '__fish_seen_subcommand_from" + set_commands +
         "' -a '(timeout 2 quelto list 2>/dev/null | tail -n +2 | string split -f1 \" \")'\n";
  return out;
}

// Exactly one argument is taken. "profiles" is not a shell but the helper the scripts call for
// profile names.
Status CompletionAction(const ServiceSettings& settings, const Context& c) {
  if (c.Args().size() != 1) return WrongNumberOfArguments();
  const std::string& shell = c.Args()[0];
  if (shell == "profiles") {
    // Silent on every failure: this runs under the user's Tab key.
    std::vector<std::string> ignored;
    // Warnings collected in `ignored` are dropped so nothing reaches the terminal.
    std::optional<FoundProfiles> found = FindCredentialProfiles(settings.sources, ignored);
    std::string out;
    if (found) {
      for (const apiCredentialsProfile& p : found->profiles) {
        // A name is listed only if it is UTF-8, prints as itself, and holds no blank, tab, quote,
        // backslash, dollar or backquote. The scripts splice this output unquoted into compgen -W,
        // compadd and fish -a.
        if (json::IsValidUtf8(p.profile) && EscapeControls(p.profile) == p.profile &&
            p.profile.find_first_of(" \t'\"\\$`") == std::string::npos) {
          out += p.profile + "\n";
        }
      }
    }
    return WriteOut(c.console(), out);
  }
  // The scripts are built from a fresh MakeApp, so they offer the same commands and options the
  // parser accepts.
  const App app = MakeApp(settings);
  if (shell == "bash") return WriteOut(c.console(), BashScript(app));
  if (shell == "zsh") return WriteOut(c.console(), ZshScript(app));
  if (shell == "fish") return WriteOut(c.console(), FishScript(app));
  // A usage error is shown with the command's help after it.
  return UsageError("Unknown shell " + QuotedForTerminal(shell) + " (use bash, zsh or fish)");
}

}  // namespace

// The args_usage "bash|zsh|fish" leaves out the "profiles" helper.
Command CompletionCommand(const ServiceSettings& settings) {
  return Command{"completion",
                 {},
                 "Print a shell completion script",
                 "bash|zsh|fish",
                 {},
                 [&settings](const Context& c) { return CompletionAction(settings, c); }};
}

}  // namespace quelto::cli
