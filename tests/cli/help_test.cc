// The client's own screens, written out in full.
#include <gtest/gtest.h>

#include "captured_console.h"
#include "cli/cli_app.h"

namespace quelto::cli {
namespace {

// Expected both with no arguments and for "h", and printed after the usage error in the last test.
// Columns are padded to the widest entry plus two spaces. "credentials" is 11 characters, so every
// command name is padded to 13. "--endpoint value" is 16, so described global options are padded
// to 18. Options without a description, such as --apikey, get no padding. The bracketed names are
// the variables each option also reads.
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
    "   import       Import a YAML environment file\n"
    "   env          Return the environment as key=value line\n"
    "   configure    Configure credentials\n"
    "   exec         Run a command with a config set's variables in its environment\n"
    "   list         List the account's config sets\n"
    "   delete       Delete a config set\n"
    "   lock         Lock a config set against imports\n"
    "   unlock       Make a locked config set writable again\n"
    "   credentials  Create, list or revoke API credentials\n"
    "   completion   Print a shell completion script\n"
    "   history      List the kept versions of a config set\n"
    "   diff         Show which keys changed between two versions of a config set\n"
    "   rollback     Make a kept version of a config set current again\n"
    "   audit        List the account's audit trail\n"
    "   help, h      Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --apikey value\n"
    "   --secret value\n"
    "   --profile value\n"
    "   --endpoint value  service address, e.g. https://host:8443 [$QUELTO_ENDPOINT]\n"
    "   --ca-file value   PEM file of CAs to trust for https [$QUELTO_CA_FILE]\n"
    "   --allow-http      allow plain http beyond loopback [$QUELTO_ALLOW_HTTP]\n"
    "   --help, -h        show help\n"
    "   --version, -v     print the version\n"
    "\n"
    "CREDENTIALS:\n"
    "   Taken from the first of these that exists; the others are then ignored:\n"
    "   1. $HOME/.quelto/credentials, the profile --profile names (default \"default\")\n"
    "   2. .quelto/credentials in the working directory, the same profile\n"
    "   3. --apikey and --secret, else QUELTO_API_KEY and QUELTO_API_SECRET\n"
    "   A warning on standard error names what is ignored or skipped, and any use of\n"
    "   the working directory's file (a checked-out repository may carry one).\n";

// One screen: the arguments after the program name and the whole text expected on stdout.
struct Screen {
  std::vector<std::string> args;
  std::string out;
};

// Parameterised by Screen; each value of the table below runs PrintExactly once.
class ClientScreens : public ::testing::TestWithParam<Screen> {};

TEST_P(ClientScreens, PrintExactly) {
  ServiceSettings settings;
  testing::CapturedConsole captured;
  // argv[0] is a build path, yet every screen says "quelto", so the printed program name does not
  // come from argv[0].
  std::vector<std::string> argv{"./build/quelto"};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  // With default settings every screen must return 0, write all its text to stdout and leave
  // stderr empty.
  EXPECT_EQ(RunCli(argv, settings, captured.console()), 0);
  EXPECT_EQ(captured.Out(), GetParam().out);
  EXPECT_EQ(captured.Err(), "");
}

// Help is reached in every spelling: no arguments, "h", "--version", "help CMD", "CMD -h" and "CMD
// --help". Adjacent literals join, so a description split over source lines is still one printed
// line; only \n ends a line. Option columns are padded per screen. In env, "--fallback-max-age
// value" is 24 characters, so every option there is padded to 26. In import, "--if-hash value" is
// 15, so the padding is to 17. rollback and help have no options: they show neither an OPTIONS
// section nor "[command options]" in their usage line.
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
                             "   --env-output value        Set output format for environment "
                             "variables: oneline|json|yaml|yamlhead=parent.child|"
                             "kubernetes-configmap\n"
                             "   --fallback                when the service cannot be reached, use "
                             "the copy kept at the last fetch (also \"fallback: true\" in the "
                             "profile)\n"
                             "   --fallback-max-age value  how old that copy may be: 90s, 15m, 24h, "
                             "7d, 1d12h (default 24h)\n"
                             "\n"
                             "FORMATS:\n"
                             "   yaml is the canonical text: its SHA-256 is the config set's hash.\n"
                             "   kubernetes-configmap and yamlhead= also quote every text that "
                             "kubectl,\n"
                             "   Helm or PyYAML would read as a number, date or anything but that "
                             "text.\n"
                             "   oneline and multiline leave out keys that are not shell names,\n"
                             "   with a warning on standard error.\n"
                             "   shell and dotenv refuse such keys, and values their readers would "
                             "change.\n"},
                      Screen{{"import", "-h"},
                             "NAME:\n"
                             "   quelto import - Import a YAML environment file\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto import [command options] [name] [file]\n"
                             "\n"
                             "OPTIONS:\n"
                             "   --if-hash value  replace only while the stored set has this hash "
                             "(its full 64 digits)\n"
                             "   --create-only    only create: refuse when the set exists\n"},
                      Screen{{"help", "history"},
                             "NAME:\n"
                             "   quelto history - List the kept versions of a config set\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto history [command options] [name]\n"
                             "\n"
                             "OPTIONS:\n"
                             "   --limit value   show at most this many versions, newest first "
                             "(1 to 1000)\n"
                             "   --output value  Set output format: table|json\n"},
                      Screen{{"diff", "--help"},
                             "NAME:\n"
                             "   quelto diff - Show which keys changed between two versions of a "
                             "config set\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto diff [command options] [name] [from] [to]\n"
                             "\n"
                             "OPTIONS:\n"
                             "   --show-values  also print the values (they may be secrets)\n"
                             "\n"
                             "VERSIONS:\n"
                             "   Without versions: the newest kept version against the one before "
                             "it.\n"
                             "   With one version: that version against the newest kept one.\n"
                             "   Values are printed only with --show-values.\n"},
                      Screen{{"help", "rollback"},
                             "NAME:\n"
                             "   quelto rollback - Make a kept version of a config set current "
                             "again\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto rollback [name] [version]\n"},
                      Screen{{"audit", "-h"},
                             "NAME:\n"
                             "   quelto audit - List the account's audit trail\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto audit [command options] [arguments...]\n"
                             "\n"
                             "OPTIONS:\n"
                             "   --limit value   show at most this many events, newest first (1 "
                             "to 1000)\n"
                             "   --output value  Set output format: table|json\n"},
                      Screen{{"help", "configure"},
                             "NAME:\n"
                             "   quelto configure - Configure credentials\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto configure [command options] [arguments...]\n"
                             "\n"
                             "OPTIONS:\n"
                             "   --replace         replace the profile of that name (its place "
                             "and the other profiles kept)\n"
                             "   --endpoint value  service address to keep in the profile\n"
                             "   --ca-file value   CA file to keep in the profile\n"},
                      Screen{{"help", "credentials"},
                             "NAME:\n"
                             "   quelto credentials - Create, list or revoke API credentials\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto credentials [command options] create|list|revoke [apikey]\n"
                             "\n"
                             "OPTIONS:\n"
                             "   --name value       label of a new credential (create)\n"
                             "   --configure value  write a new credential into this new profile "
                             "instead of printing its secret (create)\n"
                             "   --output value     Set output format: table|json (list)\n"},
                      Screen{{"help", "exec"},
                             "NAME:\n"
                             "   quelto exec - Run a command with a config set's variables in its "
                             "environment\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto exec [command options] name -- command [arguments...]\n"
                             "\n"
                             "OPTIONS:\n"
                             "   --preserve-env[=value]    the caller's value wins over the set's: "
                             "for every variable, or for the listed ones (--preserve-env=K1,K2)\n"
                             "   --pristine                start from an empty environment: the "
                             "set's variables only, not even PATH (the command is looked up "
                             "before)\n"
                             "   --fallback                when the service cannot be reached, use "
                             "the copy kept at the last fetch (also \"fallback: true\" in the "
                             "profile)\n"
                             "   --fallback-max-age value  how old that copy may be: 90s, 15m, 24h, "
                             "7d, 1d12h (default 24h)\n"},
                      Screen{{"list", "-h"},
                             "NAME:\n"
                             "   quelto list - List the account's config sets\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto list [command options] [arguments...]\n"
                             "\n"
                             "OPTIONS:\n"
                             "   --output value  Set output format: table|json\n"},
                      Screen{{"help", "help"},
                             "NAME:\n"
                             "   quelto help - Shows a list of commands or help for one command\n"
                             "\n"
                             "USAGE:\n"
                             "   quelto help [command]\n"}));

// An option of env given before the command is taken as a global option and refused with exit
// status 1. stderr then holds the usage error, with the flag shown with one dash, a blank line and
// the whole program help. Nothing goes to stdout.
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
