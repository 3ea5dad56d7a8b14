// The env output formats: which text selects which format, and the exact
// bytes of each.
#include "cli/output.h"

#include <gtest/gtest.h>

#include "captured_console.h"
#include "support/subprocess.h"

namespace quelto::cli {
namespace {

ConfigMap Sample() {
  ConfigMap cfg;
  cfg.name = "web";
  cfg.key_values = KeyValues{{"PORT", "8080"}, {"MODE", "fast"}, {"1BAD", "x"},
                             {"a-b", "y"},     {"_ok", "it's"},  {"HTML", "<a&b>"}};
  return cfg;
}

struct Rendered {
  bool ok;
  std::string out;  // or the error text
};

Rendered Render(std::string_view format, const ConfigMap& cfg) {
  testing::CapturedConsole captured;
  Status status = OutputMap(format, cfg, captured.console().out);
  if (!status.ok()) {
    EXPECT_EQ(captured.Out(), "") << "nothing is written on failure";
    return {false, status.error().message()};
  }
  return {true, captured.Out()};
}

struct SelectCase {
  std::string format;
  std::string key;  // "" when nothing matches
  std::vector<std::string> match;
};

class FormatSelection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(FormatSelection, PicksTheEntry) {
  Match match;
  const Output* output = SelectOutput(GetParam().format, match);
  if (GetParam().key.empty()) {
    EXPECT_EQ(output, nullptr) << GetParam().format;
    return;
  }
  ASSERT_NE(output, nullptr) << GetParam().format;
  EXPECT_EQ(output->key, GetParam().key);
  EXPECT_EQ(match, GetParam().match);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatSelection,
    ::testing::Values(
        SelectCase{"", "multiline", {}}, SelectCase{"multiline", "multiline", {"multiline"}},
        SelectCase{"oneline", "oneline", {"oneline"}}, SelectCase{"json", "json", {"json"}},
        SelectCase{"yaml", "yaml", {"yaml"}}, SelectCase{"JSON", "", {}},
        SelectCase{"Json", "", {}}, SelectCase{"json ", "", {}}, SelectCase{" yaml", "", {}},
        SelectCase{"yamlhead=", "", {}}, SelectCase{"yamlhead=,a", "", {}},
        SelectCase{"yamlhead=app.env,x", "yamlhead", {"yamlhead=app.env", "app.env"}},
        SelectCase{
            "x yamlhead= yamlhead=a_b-c.9 yamlhead=z", "yamlhead", {"yamlhead=a_b-c.9", "a_b-c.9"}},
        SelectCase{"my-kubernetes-configmap-v2", "kubernetes-configmap", {"kubernetes-configmap"}},
        // both unanchored entries match: yamlhead comes first in the table
        SelectCase{"yamlhead=kubernetes-configmap",
                   "yamlhead",
                   {"yamlhead=kubernetes-configmap", "kubernetes-configmap"}},
        SelectCase{"kubernetes-configmap yamlhead=a", "yamlhead", {"yamlhead=a", "a"}}));

TEST(FormatSelection, AVeryLongFormatTextIsMatchedWithoutTrouble) {
  Match match;
  const std::string path(200'000, 'a');
  ASSERT_NE(SelectOutput("yamlhead=" + path, match), nullptr);
  EXPECT_EQ(match.at(1), path);
  EXPECT_EQ(SelectOutput(std::string(200'000, 'k'), match), nullptr);
}

TEST(OutputMap, UnknownFormatFailsAndNamesTheFormats) {
  Rendered r = Render("xml", Sample());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out,
            "Unknown output format \"xml\" (use multiline, oneline, json, yaml, yamlhead=PATH or "
            "kubernetes-configmap)");
}

struct FormatCase {
  std::string format;
  std::string expected;
};

class Formats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Formats, RenderExactly) {
  Rendered r = Render(GetParam().format, Sample());
  ASSERT_TRUE(r.ok) << r.out;
  EXPECT_EQ(r.out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Formats,
    ::testing::Values(
        FormatCase{"", "HTML='<a&b>'\nMODE='fast'\nPORT='8080'\n_ok='it'\\''s'\n"},
        FormatCase{"oneline", "HTML='<a&b>' MODE='fast' PORT='8080' _ok='it'\\''s' "},
        FormatCase{"json",
                   R"({"1BAD":"x","HTML":"\u003ca\u0026b\u003e","MODE":"fast","PORT":"8080",)"
                   R"("_ok":"it's","a-b":"y"})"},
        FormatCase{"yaml",
                   "_ok: it's\n1BAD: x\nHTML: <a&b>\nMODE: fast\nPORT: \"8080\"\na-b: \"y\"\n"},
        FormatCase{"yamlhead=app",
                   "app:\n  _ok: it's\n  1BAD: x\n  HTML: <a&b>\n  MODE: fast\n  PORT: \"8080\"\n"
                   "  a-b: \"y\"\n"},
        FormatCase{"kubernetes-configmap",
                   "apiVersion: v1\ndata:\n  _ok: it's\n  1BAD: x\n  HTML: <a&b>\n  MODE: fast\n"
                   "  PORT: \"8080\"\n  a-b: \"y\"\nkind: ConfigMap\nmetadata:\n"
                   "  name: web\n"}));

TEST(Formats, EmptyAndAbsentMaps) {
  ConfigMap empty;
  empty.name = "e";
  empty.key_values = KeyValues{};
  ConfigMap absent;
  absent.name = "e";
  struct Case {
    const ConfigMap& cfg;
    std::string format, expected;
  };
  for (const Case& c : std::vector<Case>{
           {empty, "", ""},
           {empty, "oneline", ""},
           {empty, "json", "{}"},
           {empty, "yaml", "{}\n"},
           {empty, "kubernetes-configmap",
            "apiVersion: v1\ndata: {}\nkind: ConfigMap\nmetadata:\n  name: e\n"},
           {absent, "", ""},
           {absent, "json", "null"},
           {absent, "yaml", "{}\n"},
       }) {
    Rendered r = Render(c.format, c.cfg);
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.out, c.expected) << c.format;
  }
}

TEST(Formats, DottedPathsNestOneLevelPerPartKeepingEmptyParts) {
  ConfigMap cfg;
  cfg.key_values = KeyValues{{"K", "v"}};
  struct Case {
    std::string format, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"yamlhead=a.b.c", "a:\n  b:\n    c:\n      K: v\n"},
           {"yamlhead=a..b", "a:\n  \"\":\n    b:\n      K: v\n"},
           {"yamlhead=.a", "\"\":\n  a:\n    K: v\n"},
           {"yamlhead=a.", "a:\n  \"\":\n    K: v\n"},
       }) {
    Rendered r = Render(c.format, cfg);
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.out, c.expected) << c.format;
  }
}

// What a shell makes of the line forms is the contract that matters.
TEST(Formats, ShellEvaluatesTheLinesBackToTheStoredValues) {
  ConfigMap cfg;
  cfg.key_values = KeyValues{{"Q", "it's 'quoted' ''"},
                             {"NL", "two\nlines\n"},
                             {"SPECIAL", "$HOME `x` \\ \" ; & | * ?"},
                             {"EMPTY", ""}};
  for (std::string format : {"multiline", "oneline"}) {
    Rendered r = Render(format, cfg);
    ASSERT_TRUE(r.ok);
    std::string script = r.out + "\nprintf '%s|' \"$Q\" \"$NL\" \"$SPECIAL\" \"$EMPTY\"";
    quelto::testing::SubprocessOptions options;
    options.args = {"-c", script};
    quelto::testing::SubprocessResult shell = quelto::testing::RunSubprocess("/bin/sh", options);
    ASSERT_EQ(shell.exit_status, 0) << shell.Describe();
    EXPECT_EQ(shell.out, "it's 'quoted' ''|two\nlines\n|$HOME `x` \\ \" ; & | * ?||") << format;
  }
}

}  // namespace
}  // namespace quelto::cli
