// completion scripts loaded by the shells they are for, and bash's offering
// the commands, formats, profile names and config set names.
#include <gtest/gtest.h>

#include "client_credentials.h"
#include "client_process.h"

namespace quelto::cli {
namespace {

using quelto::testing::RunSubprocess;
using quelto::testing::ScriptedResponse;
using quelto::testing::SubprocessOptions;
using testing::kSecret;

// Each test gets a fresh home, work directory and server from ClientProcess, and then runs real
// shells on the generated completion scripts.
class Completion : public ::testing::Test, protected testing::ClientProcess {
 protected:
  // Produces a script with "quelto completion" and saves it in the work directory. Its return
  // value is handed to the shell, which sources it as the script argument.
  std::string Script(const std::string& shell) {
    auto run = Quelto({"completion", shell});
    EXPECT_EQ(run.exit_status, 0) << run.Describe();
    EXPECT_EQ(run.err, "");
    return work.WriteFile("completion." + shell, run.out);
  }

  // Runs `script` in `shell` with the test client as "quelto" on PATH.
  quelto::testing::SubprocessResult Shell(const std::string& shell,
                                          std::vector<std::string> args) {
    // The symlink puts the test client on PATH as "quelto". Its error_code overload does not throw
    // when a second call in the same test finds the link already there.
    std::filesystem::create_directories(work.Join("bin"));
    std::filesystem::create_symlink(testing::TestClientPath(), work.Join("bin/quelto"),
                                    ignored_);
    SubprocessOptions options;
    options.args = std::move(args);
    options.cwd = work.path().string();
    // The work bin directory comes first on PATH, and the environment credentials let completion
    // query the scripted server for set names.
    options.env = {{"HOME", home.path().string()},
                   {"PATH", work.Join("bin") + ":/usr/bin:/bin"},
                   {"QUELTO_TEST_SERVICE_URL", server.BaseUrl()},
                   {"QUELTO_API_KEY", "KEY-1"},
                   {"QUELTO_API_SECRET", kSecret}};
    options.time_limit = std::chrono::seconds(20);
    return RunSubprocess(shell, options);
  }

  std::error_code ignored_;
};

TEST_F(Completion, ScriptsLoadInTheirShells) {
  // "complete -p quelto" prints the registration that sourcing the script made.
  auto bash = Shell("/bin/bash", {"-c", "source \"$1\" && complete -p quelto", "bash",
                                  Script("bash")});
  EXPECT_EQ(bash.exit_status, 0) << bash.Describe();
  EXPECT_EQ(bash.out, "complete -o default -F _quelto quelto\n");
  EXPECT_EQ(bash.err, "");

  // compinit -u accepts insecure directories without asking and -D writes no dump file.
  // $_comps[quelto] names the function zsh will use for quelto.
  auto zsh = Shell("/usr/bin/zsh", {"-c",
                                    "autoload -Uz compinit && compinit -u -D && source \"$1\" && "
                                    "print -r -- $_comps[quelto]",
                                    "zsh", Script("zsh")});
  EXPECT_EQ(zsh.exit_status, 0) << zsh.Describe();
  EXPECT_EQ(zsh.out, "_quelto\n");
  EXPECT_EQ(zsh.err, "");

  // complete -C lists the candidates for "quelto lo", one per line, each name followed by a tab
  // and its description.
  auto fish = Shell("/usr/bin/fish", {"-c", "source $argv[1]; and complete -C 'quelto lo'",
                                      Script("fish")});
  EXPECT_EQ(fish.exit_status, 0) << fish.Describe();
  EXPECT_NE(fish.out.find("lock\t"), std::string::npos) << fish.out;
  EXPECT_EQ(fish.err, "");
}

struct Offer {
  std::vector<std::string> words;  // after "quelto"; the last one is completed
  std::string expected;            // COMPREPLY, one per line
};

TEST_F(Completion, BashOffersCommandsFormatsProfilesAndSetNames) {
  home.WriteFile(".quelto/credentials",
                 std::string("- profile: default\n  credentials:\n    api_key: KEY-1\n"
                             "    secret: ") +
                     kSecret + "\n- profile: ci\n  credentials:\n    api_key: K\n    secret: S\n");
  // Every request gets the same list of two sets, web then api.
  server.SetHandler([](const quelto::testing::RecordedRequest&) {
    ScriptedResponse r;
    r.body = R"([{"name":"web","state":"writable","key_values":{},"hash":"ab"},)"
             R"({"name":"api","state":"locked","key_values":{},"hash":"cd"}])";
    return r;
  });
  const std::string script = Script("bash");
  // Set names come back as api then web, the reverse of the reply's order. Profile names follow
  // the credentials file, and a word after a complete "env web" gets no candidates.
  for (const Offer& c : std::vector<Offer>{
           {{"lo"}, "lock\n"},
           {{"env", "--env-output", "d"}, "dotenv\n"},
           {{"env", "--e"}, "--env-output\n"},
           {{"--profile", ""}, "default\nci\n"},
           {{"credentials", ""}, "create\nlist\nrevoke\n"},
           {{"lock", ""}, "api\nweb\n"},
           {{"env", "w"}, "web\n"},
           {{"env", "web", ""}, ""},
           {{"list", "--output", ""}, "table\njson\n"},
       }) {
    std::string words = "quelto";
    // Single quotes keep an empty final word as an element of COMP_WORDS.
    for (const std::string& w : c.words) words += " '" + w + "'";
    // COMP_CWORD points at the last word. grep drops empty entries, and the trailing true keeps
    // grep's status 1 (no lines) from failing the run.
    auto run = Shell("/bin/bash",
                     {"-c",
                      "source \"$1\"; COMP_WORDS=(" + words +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quelto; "
                          "printf '%s\\n' \"${COMPREPLY[@]}\" | grep -v '^$'; true",
                      "bash", script});
    EXPECT_EQ(run.exit_status, 0) << run.Describe();
    EXPECT_EQ(run.out, c.expected) << words;
  }
}

TEST_F(Completion, SetNamesAreSilentlyNothingWhenTheServiceIsDown) {
  const std::string script = Script("bash");
  // With the server stopped, completing a set name must yield zero candidates and nothing on
  // standard error.
  server.Stop();
  auto run = Shell("/bin/bash", {"-c",
                                 "source \"$1\"; COMP_WORDS=(quelto env ''); COMP_CWORD=2; "
                                 "_quelto; echo \"${#COMPREPLY[@]}\"",
                                 "bash", script});
  EXPECT_EQ(run.exit_status, 0) << run.Describe();
  EXPECT_EQ(run.out, "0\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace quelto::cli
