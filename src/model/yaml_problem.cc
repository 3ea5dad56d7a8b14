/*
 * Turns a libyaml parser's failure into a user-facing message with 1-based line and column. Reader
 * errors give only a byte offset, so DescribePosition walks the input to count lines and
 * characters up to it. Other errors use libyaml's marks directly, adding the context mark when
 * there is one.
 */
#include "model/yaml_problem.h"

#include <cstdio>

namespace quelto::yaml {
namespace {

std::string LineColumn(std::size_t line, std::size_t column) {
  // libyaml marks and the counts below are 0-based; +1 gives what a user sees.
  return "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1);
}

}  // namespace

std::string DescribePosition(std::string_view input, std::size_t offset) {
  std::size_t line = 0;
  std::size_t column = 0;
  // An offset past the end is clamped to the input size, so the position reported is that of the
  // end.
  for (std::size_t i = 0; i < offset && i < input.size(); ++i) {
    const auto byte = static_cast<unsigned char>(input[i]);
    if (byte == '\n') {
      ++line;
      column = 0;
    } else if ((byte & 0xc0) != 0x80) {  // one per character, not per byte
      ++column;
    }
  }
  return LineColumn(line, column);
}

std::string DescribeParserProblem(const yaml_parser_t& parser, std::string_view input) {
  std::string problem = parser.problem != nullptr ? parser.problem : "not YAML";
  if (parser.error == YAML_READER_ERROR) {
    if (parser.problem_value >= 0) {
      char value[16];
      // Appends the offending byte, e.g. 0x9F as " 0x9F".
      std::snprintf(value, sizeof value, " 0x%02X", parser.problem_value);
      problem += value;
    }
    return problem + " at " + DescribePosition(input, parser.problem_offset);
  }
  // Memory errors carry no useful position, so libyaml's problem text is dropped.
  if (parser.error == YAML_MEMORY_ERROR) return "out of memory";
  problem += " at " + LineColumn(parser.problem_mark.line, parser.problem_mark.column);
  if (parser.context != nullptr) {
    problem += std::string(", ") + parser.context + " started at " +
               LineColumn(parser.context_mark.line, parser.context_mark.column);
  }
  return problem;
}

}  // namespace quelto::yaml
