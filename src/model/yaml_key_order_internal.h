// The order in which a mapping's entries are written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelto::yaml {

// KeyLess over keys already decoded to code points.
bool CodePointKeyLess(const std::u32string& a, const std::u32string& b);

// The positions of `keys` in writing order. A merge sort, stable, that asks
// only "does b come before a" of neighbours: well defined even where the key
// comparison is not transitive, where it yields one of the orders such a sort
// can produce from the order the keys are given in.
std::vector<std::size_t> KeyOrder(const std::vector<std::string_view>& keys);
std::vector<std::size_t> KeyOrder(const std::vector<std::string>& keys);

}  // namespace quelto::yaml
