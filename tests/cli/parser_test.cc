// The command-line parser's rules, on a small app whose actions record what
// they were given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_console.h"
#include "cli/app.h"

namespace quelto::cli {
namespace {

// Filled in by the recording action. ran stays false when the parser refuses the command line or
// only prints help or a version.
struct Seen {
  bool ran = false;
  std::string command;
  std::string apikey, profile, env_output;
  std::vector<std::string> args;
};

// Builds an app with global options apikey and profile, plus the commands import and env, where
// env alone takes env-output. fail_with "-" makes the action succeed. Any other text, the empty
// string included, becomes the action's error message.
App RecordingApp(Seen& seen, std::string fail_with = "-") {
  App app{"Test CLI", "Try the parser",
          "1.2.3",    {{"apikey", "", true, ""}, {"profile", "", true, ""}},
          {},         {},
          {}};
  // seen is captured by reference, so it must outlive every run of the returned app. fail_with and
  // the command name are copied.
  auto record = [&seen, fail_with](std::string name) {
    return [&seen, fail_with, name](const Context& c) -> Status {
      seen.ran = true;
      seen.command = name;
      seen.apikey = c.GlobalString("apikey");
      seen.profile = c.GlobalString("profile");
      // Read for every command; the import cases expect it empty because import defines no such
      // option.
      seen.env_output = c.String("env-output");
      seen.args = c.Args();
      if (fail_with != "-") return Error(fail_with);
      return Status::Ok();
    };
  };
  app.commands = {
      {"import", {}, "Import", "[name] [file]", {}, record("import")},
      {"env", {}, "Env", "[name]", {{"env-output", "", true, "format"}}, record("env")},
  };
  return app;
}

struct Outcome {
  int status;
  std::string out, err;
};

// Prepends a full program path as argv[0]. The expected help texts are built with "tool", so help
// must name the program by that path's last component.
Outcome RunWith(const App& app, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/tool");
  testing::CapturedConsole captured;
  int status = RunApp(app, args, captured.console());
  return {status, captured.Out(), captured.Err()};
}

struct ParseCase {
  std::vector<std::string> args;
  std::string command;
  std::string apikey, profile, env_output;
  std::vector<std::string> positional;
};

class ParserAccepts : public ::testing::TestWithParam<ParseCase> {};

// A successful parse writes nothing to either stream and hands the action its values and remaining
// arguments.
TEST_P(ParserAccepts, PassesOptionsAndArguments) {
  const ParseCase& c = GetParam();
  Seen seen;
  Outcome run = RunWith(RecordingApp(seen), c.args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(seen.ran);
  EXPECT_EQ(seen.command, c.command);
  EXPECT_EQ(seen.apikey, c.apikey);
  EXPECT_EQ(seen.profile, c.profile);
  EXPECT_EQ(seen.env_output, c.env_output);
  EXPECT_EQ(seen.args, c.positional);
}

// The rows below show option values taken verbatim, last-wins repetition, and how options are
// reordered. For example, "env a --env-output json b" runs env with env-output "json" and
// arguments {"b", "a"}. "--apikey=" sets an empty value rather than consuming the next word.
INSTANTIATE_TEST_SUITE_P(
    Table, ParserAccepts,
    ::testing::Values(
        ParseCase{{"import", "a", "b"}, "import", "", "", "", {"a", "b"}},
        // one or two dashes, value next or after "="
        ParseCase{{"-apikey", "K", "--profile=P", "env", "x"}, "env", "K", "P", "", {"x"}},
        ParseCase{{"--apikey=", "env", "x"}, "env", "", "", "", {"x"}},
        // a value is taken as it is, even when it looks like an option
        ParseCase{{"--apikey", "-x", "env", "n"}, "env", "-x", "", "", {"n"}},
        // the last value of a repeated option wins
        ParseCase{{"--profile", "a", "--profile", "b", "env", "n"}, "env", "", "b", "", {"n"}},
        // command options before or after the positional arguments
        ParseCase{{"env", "--env-output", "json", "web"}, "env", "", "", "json", {"web"}},
        ParseCase{{"env", "web", "--env-output", "json"}, "env", "", "", "json", {"web"}},
        ParseCase{{"env", "web", "-env-output=yaml"}, "env", "", "", "yaml", {"web"}},
        // arguments after the options come before those that preceded them
        ParseCase{{"env", "a", "--env-output", "json", "b"}, "env", "", "", "json", {"b", "a"}},
        // the options move ahead, so a trailing option takes an earlier argument as its value
        ParseCase{{"env", "x", "--env-output"}, "env", "", "", "x", {}},
        // a lone dash is an argument, not an option
        ParseCase{{"import", "-", "f"}, "import", "", "", "", {"-", "f"}},
        ParseCase{{"env", "-", "--env-output", "json"}, "env", "", "", "json", {"-"}},
        // "--" ends option parsing and stays an argument when parsing stopped before it
        ParseCase{{"import", "web", "--"}, "import", "", "", "", {"web", "--"}},
        ParseCase{{"import", "--", "-a", "--b"}, "import", "", "", "", {"-a", "--b"}},
        ParseCase{{"env", "--env-output", "json", "--", "-n"}, "env", "", "", "json", {"-n"}},
        ParseCase{{"env", "web", "--", "--env-output", "json"},
                  "env",
                  "",
                  "",
                  "",
                  {"web", "--", "--env-output", "json"}},
        ParseCase{{"env", "web", "--env-output", "json", "--", "x"},
                  "env",
                  "",
                  "",
                  "json",
                  {"web", "--", "x"}},
        // "--" before the command ends the global options
        ParseCase{{"--", "env", "n"}, "env", "", "", "", {"n"}},
        // switches take Go-style truth values
        ParseCase{{"--help=false", "env", "n"}, "env", "", "", "", {"n"}},
        ParseCase{{"env", "-h=0", "n"}, "env", "", "", "", {"n"}}));

// command_help chooses env's help text over the app's as the expected trailer.
struct UsageCase {
  std::vector<std::string> args;
  std::string first_line;
  bool command_help;
};

class ParserRefuses : public ::testing::TestWithParam<UsageCase> {};

// A refused command line exits with status 1 and runs no action. It writes the error line, a blank
// line, then help to standard error only.
TEST_P(ParserRefuses, WritesUsageErrorAndHelpToStandardError) {
  const UsageCase& c = GetParam();
  Seen seen;
  App app = RecordingApp(seen);
  Outcome run = RunWith(app, c.args);
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(seen.ran);
  EXPECT_EQ(run.out, "");
  std::string help = c.command_help ? CommandHelp(app.commands[1], "tool") : AppHelp(app, "tool");
  EXPECT_EQ(run.err, c.first_line + "\n\n" + help);
}

// Errors found before the command name use "Incorrect Usage." and those after it use "Incorrect
// Usage:". Messages name a flag with one dash however it was typed. env-output before the command
// is checked against the global options and so is unknown there.
INSTANTIATE_TEST_SUITE_P(
    Table, ParserRefuses,
    ::testing::Values(
        UsageCase{
            {"--nope", "env", "x"}, "Incorrect Usage. flag provided but not defined: -nope", false},
        UsageCase{{"--apikey"}, "Incorrect Usage. flag needs an argument: -apikey", false},
        UsageCase{{"--env-output", "json", "env", "x"},
                  "Incorrect Usage. flag provided but not defined: -env-output",
                  false},
        UsageCase{{"---apikey", "k"}, "Incorrect Usage. bad flag syntax: ---apikey", false},
        UsageCase{{"-v=maybe"},
                  "Incorrect Usage. invalid boolean value \"maybe\" for -v: parse error",
                  false},
        // global options are not recognised after the command name
        UsageCase{{"env", "x", "--profile", "p"},
                  "Incorrect Usage: flag provided but not defined: -profile",
                  true},
        UsageCase{
            {"env", "--env-output"}, "Incorrect Usage: flag needs an argument: -env-output", true},
        UsageCase{{"env", "-=x"}, "Incorrect Usage: bad flag syntax: -=x", true}));

// The action's error is printed with a newline and the exit status is 1. An empty message prints
// nothing, but the status is still 1. seen is reused, so only the streams and status are checked.
TEST(Parser, ActionFailureGoesToStandardErrorWithStatusOne) {
  Seen seen;
  Outcome failed = RunWith(RecordingApp(seen, "it broke"), {"import", "a", "b"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "it broke\n");

  Outcome silent = RunWith(RecordingApp(seen, ""), {"import"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.err, "");
}

// An unknown command, and help for one, whether spelled help or h, both exit with 3 and print the
// same line to standard error.
TEST(Parser, UnknownCommandIsNoHelpTopicWithStatusThree) {
  Seen seen;
  App app = RecordingApp(seen);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"nope", "x"}, std::vector<std::string>{"help", "nope"},
        std::vector<std::string>{"h", "nope"}}) {
    Outcome run = RunWith(app, args);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "No help topic for 'nope'\n");
  }
  EXPECT_FALSE(seen.ran);
}

// Help and version print to standard output with status 0 and never run an action. A -h before the
// command wins over it, -h wins over -v, "help env ignored" drops the extra word, and "help h"
// shows the help command's own help.
TEST(Parser, HelpAndVersionRunNoCommand) {
  Seen seen;
  App app = RecordingApp(seen);
  const std::string app_help = AppHelp(app, "tool");
  const std::string env_help = CommandHelp(app.commands[1], "tool");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {{}, app_help},
           {{"--help"}, app_help},
           {{"-h", "env", "x"}, app_help},
           {{"help"}, app_help},
           {{"h"}, app_help},
           {{"help", "env", "ignored"}, env_help},
           {{"env", "--help"}, env_help},
           {{"env", "x", "-h"}, env_help},
           {{"help", "h"}, CommandHelp(HelpCommand(), "tool")},
           {{"-v"}, "Test CLI version 1.2.3\n"},
           {{"--version", "env", "x"}, "Test CLI version 1.2.3\n"},
           {{"-h", "-v"}, app_help},
       }) {
    Outcome run = RunWith(app, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(seen.ran);
}

}  // namespace
}  // namespace quelto::cli
