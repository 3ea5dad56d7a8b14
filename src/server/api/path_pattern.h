// Route path patterns: literal text with variables written
// {variable:expression}, matched against the whole path.
//
// Expressions are the small regular-expression subset that route tables
// use: literal characters, "\" escapes, bracket classes with ranges (a "-"
// first or last, or right after a range, is literal), and the quantifiers
// {n}, {n,m}, {n,}, +, * and ?. A variable's expression may not match "/",
// so every variable spans exactly one path segment. Matching runs in time
// linear in the path length, without recursion.
#pragma once

#include <bitset>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"

namespace quelto::server {

class PathPattern {
 public:
  // Fails on a syntax outside the subset above.
  static Result<PathPattern> Compile(std::string_view pattern);

  // True when the whole path matches; each variable then holds a non-empty
  // text that its expression matches in full.
  bool Match(std::string_view path, std::map<std::string, std::string>* vars) const;

  const std::string& text() const { return text_; }

 private:
  struct Atom {
    std::bitset<256> chars;
    std::size_t min = 1;
    std::size_t max = 1;  // kUnbounded for no upper bound
  };
  struct Segment {
    bool is_variable = false;
    std::string literal;  // whole segment text when not a variable
    std::string name;
    std::vector<Atom> atoms;
  };
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  static Result<std::vector<Atom>> CompileExpression(std::string_view expression);
  static bool MatchAtoms(const std::vector<Atom>& atoms, std::string_view text);

  std::string text_;
  std::vector<Segment> segments_;
};

}  // namespace quelto::server
