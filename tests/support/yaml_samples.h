// A fixed, reproducible stream of awkward YAML writer inputs: flat maps and
// node trees whose keys and texts mix every rule the writer and the key order
// know about. The same seed gives the same input on every platform, so the
// writer's output on it can be pinned by digest.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "model/yaml_text.h"

namespace quelto::testing {

class YamlSamples {
 public:
  explicit YamlSamples(std::uint64_t seed) : state_(seed) {}

  std::string Key();
  std::string Text();
  std::map<std::string, std::string> FlatMap();
  yaml::Node Tree(int depth = 0);

 private:
  std::uint64_t Next();
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }

  std::uint64_t state_;
};

}  // namespace quelto::testing
