// exec end to end: the environment `env -0` sees under each precedence rule,
// values byte for byte, and what is refused before anything runs.
#include <gtest/gtest.h>

#include "client_credentials.h"
#include "client_process.h"
#include "env_listing.h"
#include "tricky_values.h"

namespace quelto::cli {
namespace {

using quelto::testing::ScriptedResponse;
using testing::kSecret;
using testing::ParseEnv0;

// Builds the reply to a fetch of "web": the set's JSON as the body, with the other response fields
// left at their defaults.
ScriptedResponse SetReply(KeyValues pairs) {
  ConfigMap cfg;
  cfg.name = "web";
  cfg.key_values = std::move(pairs);
  ScriptedResponse response;
  response.body = cfg.ToJson();
  return response;
}

class Exec : public ::testing::Test, protected testing::ClientProcess {
 protected:
  // The caller's environment beside HOME and the test service address.
  std::map<std::string, std::string> Caller() {
    // The caller gives credentials by variable, a PATH, SHARED and OTHER (which the set also
    // defines), and ONLY_CALLER (which the set lacks).
    return {{"QUELTO_API_KEY", "KEY-1"}, {"QUELTO_API_SECRET", kSecret},
            {"PATH", "/usr/bin:/bin"},   {"SHARED", "from caller"},
            {"ONLY_CALLER", "c"},        {"OTHER", "caller other"}};
  }
  // The tricky values plus SHARED and OTHER overridden and ONLY_SET added, so each rule shows
  // which side won for each variable.
  KeyValues Set() {
    KeyValues set = testing::TrickyValues();
    set["SHARED"] = "from set";
    set["OTHER"] = "set other";
    set["ONLY_SET"] = "s";
    return set;
  }
};

// Stands for a variable missing from the listing; no variable is expected to hold this text.
constexpr char kAbsent[] = "<absent>";

// One precedence rule: the exec flags and the expected value of each variable either side may
// hold.
struct PrecedenceCase {
  std::vector<std::string> flags;
  // Expected values of the variables both sides may hold.
  std::string shared, other, only_caller, only_set, path, home;
};

TEST_F(Exec, EachPrecedenceRuleGivesTheCommandItsEnvironment) {
  const std::string caller = "from caller", set = "from set";
  // By default the set wins. A bare --preserve-env lets the caller win everywhere, and a list lets
  // the caller win only for the names listed; NOT_SET, which the caller lacks, changes nothing.
  // --pristine drops every caller variable, even PATH and HOME. Combined with a list, it brings
  // back only the listed names the caller has, so MISSING stays absent.
  for (const PrecedenceCase& c : std::vector<PrecedenceCase>{
           // flags                         SHARED  OTHER          ONLY_CALLER ONLY_SET PATH HOME
           {{}, set, "set other", "c", "s", "/usr/bin:/bin", "home"},
           {{"--preserve-env"}, caller, "caller other", "c", "s", "/usr/bin:/bin", "home"},
           {{"--preserve-env=SHARED"}, caller, "set other", "c", "s", "/usr/bin:/bin", "home"},
           {{"--preserve-env=NOT_SET,OTHER"}, set, "caller other", "c", "s", "/usr/bin:/bin",
            "home"},
           {{"--pristine"}, set, "set other", kAbsent, "s", kAbsent, kAbsent},
           {{"--pristine", "--preserve-env=SHARED,PATH,MISSING"},
            caller, "set other", kAbsent, "s", "/usr/bin:/bin", kAbsent},
       }) {
    server.Enqueue(SetReply(Set()));
    std::vector<std::string> args{"exec"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // "env" by name: found along the caller's PATH even when the command
    // gets none.
    args.insert(args.end(), {"web", "--", "env", "-0"});
    auto run = Quelto(args, "", Caller());
    ASSERT_EQ(run.exit_status, 0) << run.Describe();
    EXPECT_EQ(run.err, "");
    std::map<std::string, std::string> env = ParseEnv0(run.out);
    auto value = [&env](const std::string& name) {
      return env.count(name) ? env[name] : std::string(kAbsent);
    };
    const std::string flags = c.flags.empty() ? "(none)" : c.flags.back();
    EXPECT_EQ(value("SHARED"), c.shared) << flags;
    EXPECT_EQ(value("OTHER"), c.other) << flags;
    EXPECT_EQ(value("ONLY_CALLER"), c.only_caller) << flags;
    EXPECT_EQ(value("ONLY_SET"), c.only_set) << flags;
    EXPECT_EQ(value("PATH"), c.path) << flags;
    // HOME's value is the harness's own, so only its presence is compared.
    EXPECT_EQ(value("HOME") == kAbsent ? kAbsent : "home", c.home) << flags;
    EXPECT_EQ(value("MISSING"), kAbsent);
    for (const auto& [key, tricky] : testing::TrickyValues()) {
      EXPECT_EQ(value(key), tricky) << flags << " " << key;
    }
    // With --pristine alone the listing holds exactly Set().size() entries, so nothing from the
    // caller or the client slipped in.
    if (c.flags == std::vector<std::string>{"--pristine"}) {
      EXPECT_EQ(env.size(), Set().size()) << "nothing but the set";
    }
  }
}

// "exit $CODE" reads 7 from the set, and the client exits 7. A command that kills itself with
// SIGTERM shows up as the client ending on that same signal.
TEST_F(Exec, TheCommandsExitStatusAndSignalAreItsOwn) {
  server.Enqueue(SetReply({{"CODE", "7"}}));
  auto exited = Quelto({"exec", "web", "--", "sh", "-c", "exit $CODE"}, "", Caller());
  EXPECT_EQ(exited.exit_status, 7) << exited.Describe();
  server.Enqueue(SetReply({}));
  auto killed = Quelto({"exec", "web", "--", "sh", "-c", "kill -TERM $$"}, "", Caller());
  EXPECT_EQ(killed.signal, SIGTERM) << killed.Describe();
}

struct ExecRefusal {
  KeyValues set;
  std::vector<std::string> args;
  std::string err_first_line;
  bool sends;  // whether the set is fetched first
};

TEST_F(Exec, RefusesBeforeRunningAnythingAndNeverShowsAValue) {
  // The command would create this file, so its absence after each run shows nothing was executed.
  const std::string marker = work.Join("ran");
  const std::vector<std::string> touch = {"--", "touch", marker};
  auto with = [&touch](std::vector<std::string> head) {
    head.insert(head.end(), touch.begin(), touch.end());
    return head;
  };
  // Cases that fetch nothing come last: their queued replies stay unused.
  for (const ExecRefusal& c : std::vector<ExecRefusal>{
           {{{"A=B", "secret"}}, with({"exec", "web"}),
            "Invalid environment variable name \"A=B\"", true},
           {{{"", "secret"}}, with({"exec", "web"}), "Invalid environment variable name \"\"",
            true},
           {{{std::string("A\0B", 3), "secret"}}, with({"exec", "web"}),
            "Invalid environment variable name \"A\\x00B\"", true},
           {{{"K", std::string("sec\0ret", 7)}}, with({"exec", "web"}),
            "The value of \"K\" holds a NUL byte, which no environment carries", true},
           {{{"PATH", "/nowhere"}}, {"exec", "web", "--", "touch", marker},
            "exec: \"touch\": executable file not found in $PATH", true},
           {{}, {"exec", "web"}, "Incorrect Usage: exec needs a command after the config set name",
            false},
           {{}, {"exec", "web", "--"},
            "Incorrect Usage: exec needs a command after the config set name", false},
           {{}, {"exec"}, "Wrong number of arguments", false},
           {{}, with({"exec", "--pristine", "--preserve-env", "web"}),
            "Incorrect Usage: --pristine keeps none of the caller's variables: name the ones to "
            "keep with --preserve-env=K1,K2",
            false},
           {{}, with({"exec", "--preserve-env=A,,B", "web"}),
            "Incorrect Usage: --preserve-env: invalid variable name \"\"", false},
       }) {
    // The first five cases fetch the set and refuse its contents. In the PATH case the set's value
    // wins by default, so touch is looked up along /nowhere and not found. The rest fail on the
    // command line alone.
    const size_t before = server.Requests().size();
    server.Enqueue(SetReply(c.set));
    auto run = Quelto(c.args, "", Caller());
    EXPECT_EQ(run.exit_status, 1) << run.Describe();
    EXPECT_EQ(run.out, "");
    // Only the first line of stderr is compared; any lines after it are not checked.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err_first_line);
    EXPECT_EQ(run.err.find("secret"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.err_first_line;
    // sends tells apart refusals made after the fetch from those made before any request.
    EXPECT_EQ(server.Requests().size(), before + (c.sends ? 1 : 0)) << c.err_first_line;
  }
}

}  // namespace
}  // namespace quelto::cli
