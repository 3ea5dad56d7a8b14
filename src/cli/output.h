// The `env` output formats: shell assignments, JSON, YAML, YAML nested under
// a dotted path, and a Kubernetes ConfigMap manifest.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model/config_map.h"
#include "model/result.h"
#include "model/yaml_text.h"

namespace quelto::cli {

// The match: the whole matched text first, then each capture group.
using Match = std::vector<std::string>;
using Renderer = std::function<Result<std::string>(const ConfigMap& cfg, const Match& match)>;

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

// Renders `cfg` in the format `encoder` names and writes it to `fd` with one
// write. A non-empty text that names no format fails with
// `Unknown output format "X" (...)`; nothing is written on failure.
Status OutputMap(std::string_view encoder, const ConfigMap& cfg, int fd);

// "KEY='value'" + sep per pair, sorted by key; single quotes inside the value
// become '\'' and keys that are not shell names are left out.
Result<std::string> outputLines(const KeyValues& m, std::string_view sep);

// The key/value map under the path `parts`, one mapping level per part, from
// position `step` on.
yaml::Node nest(const std::vector<std::string>& parts, const yaml::Node& tail, size_t step = 0);

Result<std::string> outputMultiline(const ConfigMap& cfg, const Match& match);
Result<std::string> outputOneline(const ConfigMap& cfg, const Match& match);
Result<std::string> outputJSON(const ConfigMap& cfg, const Match& match);
Result<std::string> outputYAML(const ConfigMap& cfg, const Match& match);
Result<std::string> outputYAMLHead(const ConfigMap& cfg, const Match& match);
Result<std::string> outputKubernetesConfigmap(const ConfigMap& cfg, const Match& match);

}  // namespace quelto::cli
