// libyaml's reason for refusing a text, in words a user can act on.
#pragma once

#include <yaml.h>

#include <string>
#include <string_view>

namespace quelto::yaml {

// "<problem> at line L, column C" (1-based; columns count characters), with
// libyaml's context where it gives one ("while scanning a quoted scalar
// started at line 1, column 4"). `input` is the text the parser was given:
// reader errors carry only a byte offset into it.
std::string DescribeParserProblem(const yaml_parser_t& parser, std::string_view input);

// "line L, column C" of byte `offset` in `input`.
std::string DescribePosition(std::string_view input, std::size_t offset);

}  // namespace quelto::yaml
