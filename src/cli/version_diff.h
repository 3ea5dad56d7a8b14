// What changed between two states of a config set, key by key, and its text
// for a terminal. Values may be secrets: the text names keys only unless the
// caller asks for the values.
#pragma once

#include <string>
#include <vector>

#include "model/config_map.h"

namespace quelto::cli {

struct KeyChange {
  enum class Kind { kAdded, kRemoved, kChanged };
  Kind kind = Kind::kChanged;
  std::string key;
  std::string before;  // empty for kAdded
  std::string after;   // empty for kRemoved
};

// The keys of `from` and `to` that differ, in key order. A key whose value is
// the same on both sides is not listed.
std::vector<KeyChange> DiffKeyValues(const KeyValues& from, const KeyValues& to);

// One line per change: "added    KEY", "removed  KEY", "changed  KEY".
// With `show_values` each line goes on with the values quoted for a
// terminal: `added    KEY = "v"`, `removed  KEY (was "v")`,
// `changed  KEY: "old" -> "new"`. A key that is not made of letters, digits,
// "_", "-" and "." is quoted too, so that it cannot pass for a value.
std::string DiffText(const std::vector<KeyChange>& changes, bool show_values);

}  // namespace quelto::cli
