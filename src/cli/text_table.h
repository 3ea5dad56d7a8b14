// Tables for a terminal: a heading row, columns two blanks apart, no blanks
// at line ends.
#pragma once

#include <string>
#include <vector>

namespace quelto::cli {

struct TextTable {
  std::vector<std::string> headings;
  std::vector<bool> right_aligned;  // by column; missing entries: left
  std::vector<std::vector<std::string>> rows;

  // Cells are written as they are: callers escape texts from the network
  // first (EscapeControls). A row shorter than the headings leaves its last
  // cells empty.
  std::string Render() const;
};

}  // namespace quelto::cli
