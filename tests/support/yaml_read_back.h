// The YAML writer's oracle: what libyaml reads back from a written text must
// be the node that was written. Free of GoogleTest, so that the fuzz targets
// use the very same judge as the property tests.
#pragma once

#include <string>

#include "model/yaml_text.h"

namespace quelto::testing {

// Reads `text` with libyaml and compares it with `node`: the same texts (bytes
// that are not UTF-8 as !!binary, and only those), records' fields in writing
// order, mappings' keys in KeyOrder, no plain scalar that YAML 1.1 reads as
// anything but a text (with kPortable: that no reader in common use reads as
// anything else). Returns the first difference found, "" when none.
std::string ReadBackDifference(const yaml::Node& node, const std::string& text,
                               yaml::Quoting quoting = yaml::Quoting::kCanonical);

}  // namespace quelto::testing
