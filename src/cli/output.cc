/*
 * Renders a config set's key/value pairs in the format that an `env` format text names. outputters
 * builds the format table once; SelectOutput tries its entries in order, and the first Matcher
 * that accepts the text fills the Match. OutputMap hands that match to the entry's renderer, which
 * only builds text and warnings. Warnings and output are written only after rendering succeeded.
 */
#include "cli/output.h"

#include <algorithm>

#include "cli/console.h"
#include "cli/terminal_text.h"
#include "cli/env_quoting.h"
#include "model/json_text.h"

namespace quelto::cli {
namespace {

// "^s$": the whole format text, case included.
Matcher exactStringPattern(std::string s) {
  // The lambda owns its copy of s; the match holds only the whole text, as there are no groups.
  return [s = std::move(s)](std::string_view encoder, Match& match) {
    if (encoder != s) return false;
    match = {s};
    return true;
  };
}

bool IsPathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// "yamlhead=([a-zA-Z0-9_\-.]+)", unanchored: the leftmost "yamlhead=" followed
// by at least one path character, and the longest run of them.
bool MatchYamlHead(std::string_view encoder, Match& match) {
  constexpr std::string_view kPrefix = "yamlhead=";
  // The search goes on from at + 1, so in "yamlhead=/x yamlhead=a" the first occurrence (no path
  // character follows) is passed over and the match is {"yamlhead=a", "a"}.
  for (size_t at = encoder.find(kPrefix); at != std::string_view::npos;
       at = encoder.find(kPrefix, at + 1)) {
    size_t start = at + kPrefix.size();
    size_t end = start;
    while (end < encoder.size() && IsPathChar(encoder[end])) ++end;
    if (end == start) continue;
    match = {std::string(encoder.substr(at, end - at)),
             std::string(encoder.substr(start, end - start))};
    return true;
  }
  return false;
}

// "kubernetes-configmap", unanchored.
bool MatchKubernetes(std::string_view encoder, Match& match) {
  constexpr std::string_view kWord = "kubernetes-configmap";
  // Any text containing the word matches, e.g. "x-kubernetes-configmap-y"; the match holds only
  // the word, not the whole text.
  if (encoder.find(kWord) == std::string_view::npos) return false;
  match = {std::string(kWord)};
  return true;
}

const KeyValues& PairsOf(const ConfigMap& cfg) {
  // A ConfigMap without key_values renders as no pairs; the static gives the returned reference a
  // lifetime beyond the call.
  static const KeyValues kNone;
  return cfg.key_values ? *cfg.key_values : kNone;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // Every dot splits, so "a..b" gives "a", "", "b" and "a." gives "a", ""; with no dot left,
    // npos - start makes substr take the rest.
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

const std::vector<Output>& outputters() {
  // Built once, on the first call; the push order is the order in which SelectOutput tries the
  // entries.
  static const std::vector<Output> table = [] {
    std::vector<Output> t;
    t.push_back({"multiline", exactStringPattern("multiline"), outputMultiline});
    t.push_back({"oneline", exactStringPattern("oneline"), outputOneline});
    t.push_back({"json", exactStringPattern("json"), outputJSON});
    t.push_back({"yaml", exactStringPattern("yaml"), outputYAML});
    t.push_back({"yamlhead", MatchYamlHead, outputYAMLHead});
    t.push_back({"kubernetes-configmap", MatchKubernetes, outputKubernetesConfigmap});
    t.push_back({"dotenv", exactStringPattern("dotenv"), outputDotenv});
    t.push_back({"shell", exactStringPattern("shell"), outputShell});
    return t;
  }();
  return table;
}

const Output* SelectOutput(std::string_view encoder, Match& match) {
  // Cleared first, so a text that matches nothing leaves the match empty.
  match.clear();
  const std::vector<Output>& table = outputters();
  // An empty text picks the first entry, multiline, without running any matcher.
  if (encoder.empty()) return &table.front();
  for (const Output& output : table) {
    if (output.pattern(encoder, match)) return &output;
  }
  return nullptr;
}

Status OutputMap(std::string_view encoder, const ConfigMap& cfg, const Console& console) {
  Match match;
  const Output* output = SelectOutput(encoder, match);
  if (output == nullptr) {
    return Error("Unknown output format \"" + std::string(encoder) +
                 "\" (use multiline, oneline, json, yaml, yamlhead=PATH, "
                 "kubernetes-configmap, dotenv or shell)");
  }
  Warnings warnings;
  // A renderer that fails returns here, before any warning or output is written.
  Result<std::string> rendered = output->fn(cfg, match, warnings);
  if (!rendered.ok()) return rendered.error();
  // Warnings go to the error stream before the single write of the rendered text.
  for (const std::string& warning : warnings) Warn(console, warning);
  return WriteOut(console, *rendered);
}

Result<std::string> outputLines(const KeyValues& m, std::string_view sep, Warnings& warnings) {
  std::string out;
  for (const auto& [key, value] : m) {
    if (!IsShellName(key)) {
      warnings.push_back("key " + QuotedForTerminal(key) + " left out: not a shell variable name");
      continue;
    }
    // Only a warning: the pair is still written, quoted like any other.
    if (value.find('\0') != std::string::npos) {
      warnings.push_back("value of " + QuotedForTerminal(key) +
                         " holds a NUL byte, which a shell drops");
    }
    out += key;
    out += '=';
    out += ShellQuote(value);
    out += sep;
  }
  return out;
}

yaml::Node nest(const std::vector<std::string>& parts, yaml::Node tail, size_t step) {
  // Wraps from the innermost part outward: parts {"a", "b"} with step 0 wrap the tail in b, then
  // in a, giving a: {b: tail}; parts before step are left out.
  for (size_t i = parts.size(); i > step; --i) {
    tail = yaml::Node::Mapping({{parts[i - 1], std::move(tail)}});
  }
  return tail;
}

Result<std::string> outputMultiline(const ConfigMap& cfg, const Match&, Warnings& warnings) {
  return outputLines(PairsOf(cfg), "\n", warnings);
}

Result<std::string> outputOneline(const ConfigMap& cfg, const Match&, Warnings& warnings) {
  return outputLines(PairsOf(cfg), " ", warnings);
}

Result<std::string> outputShell(const ConfigMap& cfg, const Match&, Warnings&) {
  std::string out;
  for (const auto& [key, value] : PairsOf(cfg)) {
    if (!IsShellName(key)) {
      return Error("Invalid variable name " + QuotedForTerminal(key) + " for the shell output");
    }
    // Unlike outputLines, which warns and skips, the shell output fails at the first key or value
    // it cannot carry.
    if (Status carried = CheckEnvironmentValue(key, value); !carried.ok()) return carried.error();
    out += "export " + key + "=" + ShellQuote(value) + "\n";
  }
  return out;
}

Result<std::string> outputDotenv(const ConfigMap& cfg, const Match&, Warnings&) {
  std::string out;
  for (const auto& [key, value] : PairsOf(cfg)) {
    if (!IsShellName(key)) {
      return Error("Invalid variable name " + QuotedForTerminal(key) + " for the dotenv output");
    }
    Result<std::string> quoted = DotenvQuote(key, value);
    if (!quoted.ok()) return quoted.error();
    out += key + "=" + *quoted + "\n";
  }
  return out;
}

Result<std::string> outputJSON(const ConfigMap& cfg, const Match&, Warnings&) {
  json::Writer writer;
  writer.StringMap(cfg.key_values);
  return writer.Take();
}

Result<std::string> outputYAML(const ConfigMap& cfg, const Match&, Warnings&) {
  return yaml::Write(yaml::Node::Mapping(cfg.key_values));
}

Result<std::string> outputYAMLHead(const ConfigMap& cfg, const Match& match, Warnings&) {
  // Only a match with a capture group, as MatchYamlHead fills, carries a path.
  if (match.size() < 2) return Error("yamlhead needs a path");
  // Refused before anything is built (one level per part, one for the
  // pairs); the writer would refuse it too.
  const size_t levels = static_cast<size_t>(std::count(match[1].begin(), match[1].end(), '.')) + 2;
  if (levels > static_cast<size_t>(yaml::kMaxNesting)) {
    return Error("YAML nesting deeper than " + std::to_string(yaml::kMaxNesting) + " levels");
  }
  const std::vector<std::string> parts = SplitPath(match[1]);
  return yaml::Write(nest(parts, yaml::Node::Mapping(cfg.key_values)), yaml::Quoting::kPortable);
}

Result<std::string> outputKubernetesConfigmap(const ConfigMap& cfg, const Match&, Warnings&) {
  return yaml::Write(
      yaml::Node::Mapping(yaml::Node::Entries{
          {"apiVersion", yaml::Node::Text("v1")},
          {"kind", yaml::Node::Text("ConfigMap")},
          {"metadata",
           yaml::Node::Mapping(yaml::Node::Entries{{"name", yaml::Node::Text(cfg.name)}})},
          {"data", yaml::Node::Mapping(cfg.key_values)},
      }),
      yaml::Quoting::kPortable);
}

}  // namespace quelto::cli
