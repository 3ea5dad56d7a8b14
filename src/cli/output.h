// The `env` output formats: shell assignments, JSON, YAML, YAML nested under
// a dotted path, a Kubernetes ConfigMap manifest, shell exports and dotenv.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "model/config_map.h"
#include "model/result.h"
#include "model/yaml_text.h"

namespace quelto::cli {

// The match: the whole matched text first, then each capture group.
using Match = std::vector<std::string>;
// What a renderer had to leave out or change, one line each (no "warning: ").
using Warnings = std::vector<std::string>;
using Renderer = std::function<Result<std::string>(const ConfigMap& cfg, const Match& match,
                                                   Warnings& warnings)>;

// Decides whether a format text selects an entry and fills the match.
using Matcher = std::function<bool(std::string_view encoder, Match& match)>;

// The patterns are matched by hand rather than with std::regex, whose
// recursive matcher overflows the stack on a long format text.
struct Output {
  std::string key;
  Matcher pattern;  // "^key$" for the anchored entries
  Renderer fn;
};

// The format table, in the order in which entries are tried. A format text
// that matches both unanchored entries ("yamlhead=kubernetes-configmap")
// selects yamlhead: it comes first, and its path is then simply that word.
const std::vector<Output>& outputters();

// The entry that `encoder` selects (multiline when empty) and its match;
// nullptr when a non-empty text matches no entry.
const Output* SelectOutput(std::string_view encoder, Match& match);

// Renders `cfg` in the format `encoder` names, writes the renderer's warnings
// to the console's error stream and the bytes to its output with one write.
// A non-empty text that names no format fails with
// `Unknown output format "X" (...)`; nothing is written on failure. A failed
// write fails with its WriteError.
Status OutputMap(std::string_view encoder, const ConfigMap& cfg, const Console& console);

// "KEY='value'" + sep per pair, sorted by key; single quotes inside the value
// become '\'' and keys that are not shell names are left out. Each key left
// out, and each value holding NUL (which no shell variable can hold), adds a
// warning naming the key.
Result<std::string> outputLines(const KeyValues& m, std::string_view sep, Warnings& warnings);

// The key/value map under the path `parts`, one mapping level per part, from
// position `step` on. Built without recursion: the path may be long (Write
// then refuses it).
yaml::Node nest(const std::vector<std::string>& parts, yaml::Node tail, size_t step = 0);

Result<std::string> outputMultiline(const ConfigMap& cfg, const Match& match, Warnings& warnings);
Result<std::string> outputOneline(const ConfigMap& cfg, const Match& match, Warnings& warnings);
Result<std::string> outputJSON(const ConfigMap& cfg, const Match& match, Warnings& warnings);
Result<std::string> outputYAML(const ConfigMap& cfg, const Match& match, Warnings& warnings);
// The two outputs that other programs read quote with yaml::Quoting::kPortable;
// `yaml` stays the canonical text, whose SHA-256 is the config set's hash.
Result<std::string> outputYAMLHead(const ConfigMap& cfg, const Match& match, Warnings& warnings);
Result<std::string> outputKubernetesConfigmap(const ConfigMap& cfg, const Match& match,
                                              Warnings& warnings);
// "export KEY='value'" lines; a key that is not a shell name, or a value no
// environment can carry, fails naming the key.
Result<std::string> outputShell(const ConfigMap& cfg, const Match& match, Warnings& warnings);
// "KEY=quoted" lines as DotenvQuote writes them; a key that is not a shell
// name fails.
Result<std::string> outputDotenv(const ConfigMap& cfg, const Match& match, Warnings& warnings);

}  // namespace quelto::cli
