// The shell and dotenv outputs judged by the programs that read them: bash,
// dash and zsh evaluate the shell lines, python-dotenv reads the dotenv file,
// and each must give back every tricky value byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "captured_console.h"
#include "cli/output.h"
#include "env_listing.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "tricky_values.h"

namespace quelto::cli {
namespace {

using quelto::testing::RunSubprocess;
using quelto::testing::SubprocessOptions;
using quelto::testing::TempDir;
using testing::ParseEnv0;

// Names the set "web" and fills it with the shared tricky values, which each test expects back
// byte for byte.
ConfigMap Tricky() {
  ConfigMap cfg;
  cfg.name = "web";
  cfg.key_values = testing::TrickyValues();
  return cfg;
}

// Renders through OutputMap into a captured console. It returns what reached stdout, or the error
// when OutputMap refuses, so a refusal comes back as a failed Result and not as text.
Result<std::string> RenderText(std::string_view format, const ConfigMap& cfg) {
  testing::CapturedConsole captured;
  Status status = OutputMap(format, cfg, captured.console());
  if (!status.ok()) return status.error();
  return captured.Out();
}

TEST(ShellOutput, BashDashAndZshEvaluateItToTheExactValues) {
  Result<std::string> lines = RenderText("shell", Tricky());
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  // Compares the text up to the end of the BOTH line. Values sit in single quotes with backslashes
  // copied as they are. A single quote inside a value is written as '\'' (close, escaped quote,
  // reopen).
  EXPECT_EQ(lines->substr(0, lines->find('\n', lines->find("BOTH"))),
            "export BACKSLASH='C:\\dir\\\\n\\x'\nexport BOTH='it'\\''s \"both\"");
  TempDir dir;
  const std::string file = dir.WriteFile("vars.sh", *lines);
  for (const char* shell : {"/bin/bash", "/bin/dash", "/usr/bin/zsh"}) {
    SubprocessOptions options;
    // Each shell evaluates the file and then execs env -0, so the listing is the environment the
    // export lines produced. "sh" fills $0 and the file path arrives as $1.
    options.args = {"-c", "eval \"$(cat \"$1\")\" && exec /usr/bin/env -0", "sh", file};
    options.time_limit = std::chrono::seconds(20);
    auto run = RunSubprocess(shell, options);
    ASSERT_EQ(run.exit_status, 0) << shell << ": " << run.Describe();
    std::map<std::string, std::string> env = ParseEnv0(run.out);
    for (const auto& [key, value] : testing::TrickyValues()) {
      // Each tricky key must be present and equal its value exactly; the shell's own variables in
      // the listing are not checked.
      ASSERT_TRUE(env.count(key)) << shell << " lost " << key;
      EXPECT_EQ(env[key], value) << shell << " changed " << key;
    }
  }
}

TEST(DotenvOutput, PythonDotenvReadsItBackToTheExactValues) {
  Result<std::string> text = RenderText("dotenv", Tricky());
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Single quotes where they are literal to every reader, double quotes with
  // escapes for the rest.
  for (const char* line : {"PLAIN='plain'\n", "EMPTY=''\n", "DOLLAR='$HOME $(id) `id` $'\n",
                           "SINGLE=\"it's\"\n", "BOTH=\"it's \\\"both\\\"\\n\"\n",
                           "CRLF=\"a\\r\\nb\\r\"\n", "BACKSLASH=\"C:\\\\dir\\\\\\\\n\\\\x\"\n",
                           "MULTI_LINE='one\ntwo\n\nthree\n'\n"}) {
    // Each expected line only has to appear somewhere in the file, so key order plays no part
    // here.
    EXPECT_NE(text->find(line), std::string::npos) << line << "\nin:\n" << *text;
  }
  TempDir dir;
  const std::string file = dir.WriteFile(".env", *text);
  SubprocessOptions options;
  options.args = {"-c",
                  "import json, sys\n"
                  "from dotenv import dotenv_values\n"
                  "sys.stdout.write(json.dumps(dotenv_values(sys.argv[1])))\n",
                  file};
  // The child gets only these two variables: HOME inside the temporary directory and a fixed PATH.
  options.env = {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}};
  options.time_limit = std::chrono::seconds(20);
  auto run = RunSubprocess("/usr/bin/python3", options);
  ASSERT_EQ(run.exit_status, 0) << run.Describe();
  EXPECT_EQ(run.err, "") << "python-dotenv warns of a line it could not parse";
  nlohmann::json read = nlohmann::json::parse(run.out);
  // An equal count means no extra key came out of the file, for example from a line of a
  // multi-line value read as a key of its own.
  ASSERT_EQ(read.size(), testing::TrickyValues().size()) << run.out;
  for (const auto& [key, value] : testing::TrickyValues()) {
    ASSERT_TRUE(read.contains(key)) << key;
    EXPECT_EQ(read[key].get<std::string>(), value) << key;
  }
}

// One refusal: the output format, the pairs to render and the exact message expected.
struct Refused {
  std::string format;
  KeyValues pairs;
  std::string error;
};

TEST(EnvironmentOutputs, RefuseWhatTheirReadersWouldMisreadNamingTheKeyOnly) {
  // Values that are not themselves the fault hold "secret". The later find then shows a message
  // names the key but never prints a value. A NUL byte in a name is shown as \x00.
  for (const Refused& c : std::vector<Refused>{
           {"shell", {{"OK", "1"}, {"a-b", "secret"}},
            "Invalid variable name \"a-b\" for the shell output"},
           {"shell", {{"1X", "secret"}}, "Invalid variable name \"1X\" for the shell output"},
           {"shell", {{"", "secret"}}, "Invalid variable name \"\" for the shell output"},
           {"shell", {{std::string("N\0L", 3), "secret"}},
            "Invalid variable name \"N\\x00L\" for the shell output"},
           {"shell", {{"K", std::string("sec\0ret", 7)}},
            "The value of \"K\" holds a NUL byte, which no environment carries"},
           {"dotenv", {{"a.b", "secret"}}, "Invalid variable name \"a.b\" for the dotenv output"},
           {"dotenv", {{"K", "pre${HOME}post"}},
            "The value of \"K\" holds \"${...}\", which python-dotenv expands in every quoting"},
           {"dotenv", {{"K", "${X:-default}"}},
            "The value of \"K\" holds \"${...}\", which python-dotenv expands in every quoting"},
           {"dotenv", {{"K", "C:\\dir\\"}},
            "The value of \"K\" ends with a backslash, which python-dotenv reads as escaping the "
            "closing quote"},
           {"dotenv", {{"K", "it's $5"}},
            "The value of \"K\" holds \"$\" beside a single quote, backslash or carriage return: "
            "no dotenv quoting keeps both docker compose and python-dotenv from changing it"},
       }) {
    ConfigMap cfg;
    cfg.key_values = c.pairs;
    Result<std::string> out = RenderText(c.format, cfg);
    // The streamed *out is evaluated only when the assertion fails, that is, when rendering
    // succeeded.
    ASSERT_FALSE(out.ok()) << c.format << " wrote " << *out;
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_EQ(out.error().message().find("secret"), std::string::npos);
  }
  // "${" without a closing brace, or with ":" not followed by "-", is
  // literal to python-dotenv and needs no refusal.
  ConfigMap cfg;
  cfg.key_values = KeyValues{{"A", "${open"}, {"B", "${x:y}"}};
  Result<std::string> out = RenderText("dotenv", cfg);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // Both values come out single-quoted and unchanged.
  EXPECT_EQ(*out, "A='${open'\nB='${x:y}'\n");
}

}  // namespace
}  // namespace quelto::cli
