/*
 * Compares two KeyValues and writes the differences for a terminal. DiffKeyValues walks both maps
 * together in key order and produces KeyChange records. DiffText writes one line per record,
 * quoting keys that are not plain, and values only when asked.
 */
#include "cli/version_diff.h"

#include "cli/terminal_text.h"

namespace quelto::cli {
namespace {

bool IsPlainKey(std::string_view key) {
  // An empty key is not plain, so it is shown as "".
  if (key.empty()) return false;
  for (char c : key) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.';
    if (!plain) return false;
  }
  return true;
}

std::string ShownKey(std::string_view key) {
  return IsPlainKey(key) ? std::string(key) : QuotedForTerminal(key);
}

}  // namespace

std::vector<KeyChange> DiffKeyValues(const KeyValues& from, const KeyValues& to) {
  std::vector<KeyChange> changes;
  auto a = from.begin();
  auto b = to.begin();
  // Both maps are sorted by key: one merge pass.
  while (a != from.end() || b != to.end()) {
    // The key exists only in `from` when `to` is used up or its current key is larger. Example:
    // from {a, c} and to {b, c} give removed a, then added b.
    if (b == to.end() || (a != from.end() && a->first < b->first)) {
      changes.push_back({KeyChange::Kind::kRemoved, a->first, a->second, ""});
      ++a;
    } else if (a == from.end() || b->first < a->first) {
      changes.push_back({KeyChange::Kind::kAdded, b->first, "", b->second});
      ++b;
    } else {
      // The key is on both sides: it is listed only when the values differ.
      if (a->second != b->second) {
        changes.push_back({KeyChange::Kind::kChanged, a->first, a->second, b->second});
      }
      ++a;
      ++b;
    }
  }
  return changes;
}

std::string DiffText(const std::vector<KeyChange>& changes, bool show_values) {
  std::string out;
  for (const KeyChange& change : changes) {
    const std::string key = ShownKey(change.key);
    switch (change.kind) {
      case KeyChange::Kind::kAdded:
        out += "added    " + key;
        // Values go through QuotedForTerminal, so controls in them are escaped and the quotes mark
        // where each value ends.
        if (show_values) out += " = " + QuotedForTerminal(change.after);
        break;
      case KeyChange::Kind::kRemoved:
        out += "removed  " + key;
        if (show_values) out += " (was " + QuotedForTerminal(change.before) + ")";
        break;
      case KeyChange::Kind::kChanged:
        out += "changed  " + key;
        if (show_values) {
          out += ": " + QuotedForTerminal(change.before) + " -> " + QuotedForTerminal(change.after);
        }
        break;
    }
    out += "\n";
  }
  return out;
}

}  // namespace quelto::cli
