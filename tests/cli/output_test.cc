// The env output formats: which text selects which format, and the exact
// bytes of each.
#include "cli/output.h"

#include <gtest/gtest.h>

#include "captured_console.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quelto::cli {
namespace {

// The map mixes keys that are shell variable names with two that are not ("1BAD", "a-b"), a value
// holding a single quote and one holding HTML-special characters. This lets each format's
// filtering and escaping show up in one fixture.
ConfigMap Sample() {
  ConfigMap cfg;
  cfg.name = "web";
  cfg.key_values = KeyValues{{"PORT", "8080"}, {"MODE", "fast"}, {"1BAD", "x"},
                             {"a-b", "y"},     {"_ok", "it's"},  {"HTML", "<a&b>"}};
  return cfg;
}

// The result of one OutputMap call. When ok is false, out carries the error message instead of
// output, so callers compare a single field either way.
struct Rendered {
  bool ok;
  std::string out;  // or the error text
  std::string err;  // the warnings written
};

// Runs OutputMap against a captured console. On failure it also checks that standard output stayed
// empty, so a format never leaves partial output behind an error.
Rendered Render(std::string_view format, const ConfigMap& cfg) {
  testing::CapturedConsole captured;
  Status status = OutputMap(format, cfg, captured.console());
  if (!status.ok()) {
    EXPECT_EQ(captured.Out(), "") << "nothing is written on failure";
    return {false, status.error().message(), captured.Err()};
  }
  return {true, captured.Out(), captured.Err()};
}

// One selection case. match holds what SelectOutput captured: the whole matched text first, then,
// for yamlhead, the path alone.
struct SelectCase {
  std::string format;
  std::string key;  // "" when nothing matches
  std::vector<std::string> match;
};

class FormatSelection : public ::testing::TestWithParam<SelectCase> {};

// SelectOutput returns a pointer into the format table, or nullptr, and fills match as a side
// effect.
TEST_P(FormatSelection, PicksTheEntry) {
  Match match;
  const Output* output = SelectOutput(GetParam().format, match);
  // An empty expected key stands for "no entry"; the returned pointer must be null and match is
  // not checked.
  if (GetParam().key.empty()) {
    EXPECT_EQ(output, nullptr) << GetParam().format;
    return;
  }
  ASSERT_NE(output, nullptr) << GetParam().format;
  EXPECT_EQ(output->key, GetParam().key);
  EXPECT_EQ(match, GetParam().match);
}

// Selection is case- and whitespace-sensitive, so "JSON" and " yaml" pick nothing, and an empty
// format picks multiline with no groups. yamlhead= needs a non-empty path, and a comma ends no
// path: "yamlhead=,a" fails. The first non-empty yamlhead= anywhere in the text wins: in "x
// yamlhead= yamlhead=a_b-c.9 yamlhead=z" the empty one is passed over and group 1 is "a_b-c.9".
// kubernetes-configmap matches inside longer text.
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

// A 200,000-character path must still be captured whole, and 200,000 letters that match nothing
// must simply yield nullptr.
TEST(FormatSelection, AVeryLongFormatTextIsMatchedWithoutTrouble) {
  Match match;
  const std::string path(200'000, 'a');
  ASSERT_NE(SelectOutput("yamlhead=" + path, match), nullptr);
  EXPECT_EQ(match.at(1), path);
  EXPECT_EQ(SelectOutput(std::string(200'000, 'k'), match), nullptr);
}

// The error names the format as given and lists every accepted spelling, dotenv and shell
// included.
TEST(OutputMap, UnknownFormatFailsAndNamesTheFormats) {
  Rendered r = Render("xml", Sample());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out,
            "Unknown output format \"xml\" (use multiline, oneline, json, yaml, yamlhead=PATH, "
            "kubernetes-configmap, dotenv or shell)");
}

struct FormatCase {
  std::string format;
  std::string expected;
};

class Formats : public ::testing::TestWithParam<FormatCase> {};

// Each row renders Sample() and compares the output byte for byte.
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

// An empty map and a map whose key_values was never set differ only in json: "{}" versus "null",
// neither with a newline. yaml prints "{}\n" for both, and the shell forms print nothing.
TEST(Formats, EmptyAndAbsentMaps) {
  ConfigMap empty;
  empty.name = "e";
  empty.key_values = KeyValues{};
  ConfigMap absent;
  absent.name = "e";
  struct Case {
    // The reference binds to the locals empty and absent, which outlive the loop below.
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

// Each dot-separated part of the path adds one level, indented two spaces deeper. An empty part,
// at either end or between two dots, becomes a quoted "" key rather than being dropped. For
// example, "a..b" yields a, "", b.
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
  // The values cover single quotes, a trailing newline, shell metacharacters and an empty string.
  // A round trip through /bin/sh shows the quoting holds for each.
  ConfigMap cfg;
  cfg.key_values = KeyValues{{"Q", "it's 'quoted' ''"},
                             {"NL", "two\nlines\n"},
                             {"SPECIAL", "$HOME `x` \\ \" ; & | * ?"},
                             {"EMPTY", ""}};
  for (std::string format : {"multiline", "oneline"}) {
    Rendered r = Render(format, cfg);
    ASSERT_TRUE(r.ok);
    // printf reuses '%s|' once per argument. Four variables therefore give four bars, and EMPTY
    // shows up as nothing between the last two.
    std::string script = r.out + "\nprintf '%s|' \"$Q\" \"$NL\" \"$SPECIAL\" \"$EMPTY\"";
    quelto::testing::SubprocessOptions options;
    options.args = {"-c", script};
    quelto::testing::SubprocessResult shell = quelto::testing::RunSubprocess("/bin/sh", options);
    ASSERT_EQ(shell.exit_status, 0) << shell.Describe();
    EXPECT_EQ(shell.out, "it's 'quoted' ''|two\nlines\n|$HOME `x` \\ \" ; & | * ?||") << format;
  }
}

// Keys that are not shell names are left out, each with one warning. A value holding a NUL byte is
// still written but warned about. The warnings come in byte order of the key, and a control byte
// in a key is printed escaped.
TEST(Formats, ShellFormatsWarnOnceForEachKeyLeftOutOrChanged) {
  ConfigMap cfg;
  cfg.key_values = KeyValues{{"my-var", "x"},
                             {"DB.URL", "y"},
                             {std::string("NUL"), std::string("a\0b", 3)},
                             {"\x1b[31mred", "z"},
                             {"FINE", "v"}};
  const std::string warnings =
      "warning: key \"\\x1b[31mred\" left out: not a shell variable name\n"
      "warning: key \"DB.URL\" left out: not a shell variable name\n"
      "warning: value of \"NUL\" holds a NUL byte, which a shell drops\n"
      "warning: key \"my-var\" left out: not a shell variable name\n";
  struct Case {
    std::string format, out;
  };
  // The expected strings are built with an explicit length of 19 because the embedded NUL would
  // otherwise end the literal. For example, "FINE='v'\n" is 9 bytes and "NUL='a\0b'\n" is 10.
  for (const Case& c : std::vector<Case>{
           {"multiline", std::string("FINE='v'\nNUL='a\0b'\n", 19)},
           {"oneline", std::string("FINE='v' NUL='a\0b' ", 19)},
       }) {
    Rendered r = Render(c.format, cfg);
    ASSERT_TRUE(r.ok) << r.out;
    EXPECT_EQ(r.out, c.out) << c.format;
    EXPECT_EQ(r.err, warnings) << c.format;
  }
  // Only the shell forms warn; the structured formats keep every key and value silently.
  for (std::string format : {"json", "yaml", "yamlhead=a", "kubernetes-configmap"}) {
    EXPECT_EQ(Render(format, cfg).err, "") << format;
  }
}

// Texts that some YAML 1.1 reader in common use takes for a number, a date,
// a merge key or a null when written plain.
const std::vector<std::string> kAmbiguousTexts = {
    "1.",
    "1.e+5",
    "+0b1",
    "0o17",
    "0O17",
    "0B1",
    "<<",
    "=",
    "2024-01-01",
    "2024-1-2",
    "2001-12-14t21:59:43.10-05:00",
    "1e5",
    "1E+5",
    "08",
    "09.5",
    "0x_",
    "0b_",
    "1_000",
    "1__",
    "+.5",
    "-.5E3",
    ".5e+999",
    "1e999",
    "0.",
    "12:30",
    "190:20:30.15",
    "y",
    "n",
    "~",
    "",
    "yes",
    "OFF",
    ".inf",
    "-.Inf",
    ".NaN",
    "0x1F",
    "0xFFFFFFFFFFFFFFFFFFFF",
    "-0b101",
    "99999999999999999999999",
    "0",
    "-0",
    "+12",
    "1_2.3_4",
    // texts that stay texts everywhere, quoted or not
    "1.2.3",
    "10.0.0.1",
    "2001:db8::1",
    "1a",
    "0o",
    "._5",
    "v1",
    "-",
    "1-2",
    "20240101",
    "2024/01/01",
    "e5",
    ".",
    "+",
};

// The manifest and the dotted form are read back by PyYAML as the very texts
// stored; the yaml form stays the canonical text of the hash.
TEST(Formats, ManifestAndDottedFormReadBackAsTheSameStringsInPyYaml) {
  // The name is itself date-like, so the manifest's metadata.name must be quoted to read back as a
  // string.
  ConfigMap cfg;
  cfg.name = "2024-01-01";
  cfg.key_values = KeyValues{};
  // Each text is stored both as a key and as the value of a plain "K<i>" key, so quoting of keys
  // and of values is checked separately.
  for (size_t i = 0; i < kAmbiguousTexts.size(); ++i) {
    (*cfg.key_values)[kAmbiguousTexts[i]] = kAmbiguousTexts[i];
    (*cfg.key_values)["K" + std::to_string(i)] = kAmbiguousTexts[i];
  }
  quelto::testing::TempDir dir;
  // ToJson gives the script an independent record of the exact strings stored.
  dir.WriteFile("expected.json", cfg.ToJson());
  // The script takes data for the manifest or a.b for the dotted form. It flags any stored key
  // whose value is missing, not a string, or different, and any extra or non-string key. It then
  // checks the name and prints ok only when nothing was flagged.
  const std::string script =
      "import json, sys, yaml\n"
      "want = json.load(open(sys.argv[1]))\n"
      "doc = yaml.safe_load(open(sys.argv[2], encoding='utf-8'))\n"
      "got = doc['data'] if sys.argv[3] == 'k8s' else doc['a']['b']\n"
      "name = doc['metadata']['name'] if sys.argv[3] == 'k8s' else want['name']\n"
      "bad = sorted(repr((k, got.get(k))) for k in want['key_values']\n"
      "             if not isinstance(got.get(k), str) or got.get(k) != want['key_values'][k])\n"
      "bad += [repr(k) for k in got if not isinstance(k, str) or k not in want['key_values']]\n"
      "if name != want['name']: bad.append('name ' + repr(name))\n"
      "print('ok' if not bad else '\\n'.join(bad))\n";
  // The dotted form writes no name, so the script compares the expected name with itself in that
  // case.
  for (std::string format : {"kubernetes-configmap", "yamlhead=a.b"}) {
    Rendered r = Render(format, cfg);
    ASSERT_TRUE(r.ok) << r.out;
    dir.WriteFile("out.yaml", r.out);
    quelto::testing::SubprocessOptions options;
    options.args = {"-c", script, dir.Join("expected.json"), dir.Join("out.yaml"),
                    format == "kubernetes-configmap" ? "k8s" : "head"};
    quelto::testing::SubprocessResult python =
        quelto::testing::RunSubprocess("/usr/bin/python3", options);
    ASSERT_EQ(python.exit_status, 0) << python.Describe();
    EXPECT_EQ(python.out, "ok\n") << format << "\n" << r.out;
  }
  // The same ambiguous texts come out plain under yaml but quoted under yamlhead. "<<" and "1."
  // gain quotes there, while "D", a plain key, does not.
  ConfigMap one;
  one.key_values = KeyValues{{"<<", "1."}, {"D", "2024-01-01"}};
  EXPECT_EQ(Render("yaml", one).out, "<<: 1.\nD: 2024-01-01\n");
  EXPECT_EQ(Render("yamlhead=x", one).out, "x:\n  \"<<\": \"1.\"\n  D: \"2024-01-01\"\n");
}

// Paths of 999 parts render. At 1000 parts and beyond, even 20,000 and 25,000, the result is the
// same depth error rather than any other failure.
TEST(Formats, ADottedPathTooDeepFailsWithTheDepthErrorAtAnyLength) {
  ConfigMap cfg;
  cfg.key_values = KeyValues{{"K", "v"}};
  const std::string depth_error = "YAML nesting deeper than 1000 levels";
  for (size_t parts : {999u, 1000u, 20'000u, 25'000u}) {
    std::string path = "a";
    // Builds "a.a.a…" with exactly parts components.
    for (size_t i = 1; i < parts; ++i) path += ".a";
    Rendered r = Render("yamlhead=" + path, cfg);
    if (parts < 1000) {
      EXPECT_TRUE(r.ok) << parts;
    } else {
      EXPECT_FALSE(r.ok) << parts;
      EXPECT_EQ(r.out, depth_error);
    }
  }
}

}  // namespace
}  // namespace quelto::cli
