/*
 * Lays out a TextTable as text. The width of each column is the widest cell in it, headings
 * included, where Width counts one column per UTF-8 sequence or invalid byte. Each cell is then
 * padded left or right, and blanks at line ends are cut.
 */
#include "cli/text_table.h"

#include <algorithm>

#include "model/json_text.h"

namespace quelto::cli {
namespace {

// Terminal columns, roughly: one per UTF-8 sequence, so that names with
// accents stay aligned.
size_t Width(const std::string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = json::Utf8SequenceLength(text, i);
    i += length == 0 ? 1 : length;
    ++width;
  }
  return width;
}

}  // namespace

std::string TextTable::Render() const {
  std::vector<std::vector<std::string>> all{headings};
  all.insert(all.end(), rows.begin(), rows.end());
  // The number of columns comes from the headings; cells beyond it in a longer row are not shown.
  std::vector<size_t> widths(headings.size(), 0);
  for (const auto& row : all) {
    for (size_t i = 0; i < widths.size() && i < row.size(); ++i) {
      widths[i] = std::max(widths[i], Width(row[i]));
    }
  }
  std::string out;
  for (const auto& row : all) {
    std::string line;
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string cell = i < row.size() ? row[i] : std::string();
      // widths[i] is the maximum over all rows, so this never underflows; a column 5 wide holding
      // "abc" gets 2 blanks.
      const std::string pad(widths[i] - Width(cell), ' ');
      if (i > 0) line += "  ";
      const bool right = i < right_aligned.size() && right_aligned[i];
      line += right ? pad + cell : cell + pad;
    }
    while (line.ends_with(" ")) line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace quelto::cli
