// The client's own screens, written out in full.
#include <gtest/gtest.h>

#include "captured_console.h"
#include "cli/cli_app.h"

namespace quelto::cli {
namespace {

constexpr char kProgramHelp[] =
    "NAME:\n"
    "   Quelto CLI - Manage environment data\n"
    "\n"
    "USAGE:\n"
    "   quelto [global options] command [command options] [arguments...]\n"
    "\n"
    "VERSION:\n"
    "   0.0.1\n"
    "\n"
    "COMMANDS:\n"
    "   import     Import a YAML environment file\n"
    "   env        Return the environment as key=value line\n"
    "   configure  Configure credentials\n"
    "   help, h    Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --apikey value\n"
    "   --secret value\n"
    "   --profile value\n"
    "   --help, -h     show help\n"
    "   --version, -v  print the version\n";

struct Screen {
  std::vector<std::string> args;
  std::string out;
};

class ClientScreens : public ::testing::TestWithParam<Screen> {};

TEST_P(ClientScreens, PrintExactly) {
  ServiceSettings settings;
  testing::CapturedConsole captured;
  std::vector<std::string> argv{"./build/quelto"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  EXPECT_EQ(RunCli(argv, settings, captured.console()), 0);
  EXPECT_EQ(captured.Out(), GetParam().out);
  EXPECT_EQ(captured.Err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientScreens,
    ::testing::Values(Screen{{}, kProgramHelp}, Screen{{"h"}, kProgramHelp},
                      Screen{{"--version"}, "Quelto CLI version 0.0.1\n"},
                      Screen{{"help", "env"},
                             "NAME:\n"
                             "   quelto env - Return the environment as key=value line\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto env [command options] [name]\n"
                             "\n"
                             "OPTIONS:\n"
                             "   --env-output value  Set output format for environment variables: "
                             "oneline|json|yaml|yamlhead=parent.child|kubernetes-configmap\n"},
                      Screen{{"import", "-h"},
                             "NAME:\n"
                             "   quelto import - Import a YAML environment file\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto import [name] [file]\n"},
                      Screen{{"help", "configure"},
                             "NAME:\n"
                             "   quelto configure - Configure credentials\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto configure [arguments...]\n"},
                      Screen{{"help", "help"},
                             "NAME:\n"
                             "   quelto help - Shows a list of commands or help for one command\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto help [command]\n"}));

TEST(ClientScreens, OptionOfEnvBeforeTheCommandIsAUsageError) {
  ServiceSettings settings;
  testing::CapturedConsole captured;
  EXPECT_EQ(RunCli({"quelto", "--env-output", "json", "env", "web"}, settings, captured.console()),
            1);
  EXPECT_EQ(captured.Out(), "");
  EXPECT_EQ(captured.Err(), std::string("Incorrect Usage. flag provided but not defined: "
                                        "-env-output\n\n") +
                                kProgramHelp);
}

}  // namespace
}  // namespace quelto::cli
