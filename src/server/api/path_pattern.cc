/*
 * Compiles a route pattern into one Segment per "/"-separated part, either literal text or a named
 * variable whose expression becomes a list of Atoms (a byte set with a repeat range), and matches
 * request paths against those segments. Compile splits the pattern and hands each variable's
 * expression to CompileExpression. Match walks the path one segment at a time and calls MatchAtoms
 * only for variable segments. The caller's map is written only after the whole path has matched.
 */
#include "server/api/path_pattern.h"

#include <algorithm>

namespace quelto::server {

namespace {

// Keeps empty parts: "/a//b" gives "", "a", "", "b", the same cut Match makes, so the parts line
// up index by index with segments_.
std::vector<std::string_view> SplitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

Error SyntaxError(std::string_view expression, std::string_view why) {
  return Error("route pattern " + std::string(expression) + ": " + std::string(why));
}

}  // namespace

// Reads one atom and at most one quantifier per pass, so "a++" fails as unsupported on its second
// "+". An empty expression gives no atoms.
Result<std::vector<PathPattern::Atom>> PathPattern::CompileExpression(std::string_view e) {
  std::vector<Atom> atoms;
  std::size_t i = 0;
  while (i < e.size()) {
    Atom atom;
    char c = e[i];
    if (c == '[') {
      ++i;
      // A negated class must list "/" itself; otherwise the flip puts "/" in the set and the check
      // after the quantifier refuses the atom.
      bool negate = i < e.size() && e[i] == '^';
      if (negate) ++i;
      // first lets "]" be a literal when it opens the class, as in "[]a]"; "[]" alone reads on to
      // the end and fails with missing ].
      bool first = true;
      bool after_range = false;
      while (i < e.size() && (e[i] != ']' || first)) {
        unsigned char lo = e[i];
        if (lo == '\\' && i + 1 < e.size()) lo = e[++i];
        ++i;
        // A "-" right after a range is literal ("[0-9-_]").
        bool is_range =
            !(after_range && lo == '-') && i + 1 < e.size() && e[i] == '-' && e[i + 1] != ']';
        if (is_range) {
          unsigned char hi = e[i + 1];
          if (hi < lo) return SyntaxError(e, "bad range");
          for (unsigned v = lo; v <= hi; ++v) atom.chars.set(v);
          i += 2;
          after_range = true;
        } else {
          atom.chars.set(lo);
          after_range = false;
        }
        first = false;
      }
      if (i >= e.size()) return SyntaxError(e, "missing ]");
      ++i;  // ']'
      if (negate) atom.chars.flip();
    } else if (c == '\\') {
      if (i + 1 >= e.size()) return SyntaxError(e, "trailing backslash");
      atom.chars.set(static_cast<unsigned char>(e[i + 1]));
      i += 2;
    } else if (c == '(' || c == ')' || c == '|' || c == '.' || c == '^' || c == '$' || c == '{' ||
               c == '+' || c == '*' || c == '?') {
      return SyntaxError(e, "unsupported syntax");
    } else {
      atom.chars.set(static_cast<unsigned char>(c));
      ++i;
    }
    // Quantifier.
    if (i < e.size()) {
      if (e[i] == '+') {
        atom.max = kUnbounded;
        ++i;
      } else if (e[i] == '*') {
        atom.min = 0;
        atom.max = kUnbounded;
        ++i;
      } else if (e[i] == '?') {
        atom.min = 0;
        ++i;
      } else if (e[i] == '{') {
        std::size_t close = e.find('}', i);
        if (close == std::string_view::npos) return SyntaxError(e, "missing }");
        std::string_view body = e.substr(i + 1, close - i - 1);
        std::size_t comma = body.find(',');
        // Accepts one to four digits, so a bound is at most 9999 and cannot overflow; empty text
        // or a non-digit fails.
        auto number = [](std::string_view digits, std::size_t& out) {
          if (digits.empty() || digits.size() > 4) return false;
          out = 0;
          for (char d : digits) {
            if (d < '0' || d > '9') return false;
            out = out * 10 + static_cast<std::size_t>(d - '0');
          }
          return true;
        };
        // Worked cases: "{3}" gives 3 to 3, "{2,}" gives 2 with no upper bound, "{2,5}" gives 2 to
        // 5, and "{,5}" and "{5,2}" fail as bad repeat.
        if (!number(body.substr(0, comma), atom.min)) return SyntaxError(e, "bad repeat");
        if (comma == std::string_view::npos) {
          atom.max = atom.min;
        } else if (comma + 1 == body.size()) {
          atom.max = kUnbounded;
        } else if (!number(body.substr(comma + 1), atom.max) || atom.max < atom.min) {
          return SyntaxError(e, "bad repeat");
        }
        i = close + 1;
      }
    }
    // The check comes after the quantifier, so it applies to every kind of atom: bracketed,
    // escaped or plain.
    if (atom.chars.test('/')) return SyntaxError(e, "a variable may not match /");
    atoms.push_back(atom);
  }
  return atoms;
}

// A leading "/" gives an empty first literal segment, which matches the empty text before a path's
// first "/".
Result<PathPattern> PathPattern::Compile(std::string_view pattern) {
  PathPattern compiled;
  compiled.text_ = std::string(pattern);
  // Variables hold no "/" (checked below), so the pattern splits at every
  // "/" outside braces.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Counting depth lets quantifier braces nest inside a variable: in "{id:[0-9]{4}}" the depth
  // goes 1, 2, 1, 0, so no "/" inside is a split point.
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') ++depth;
    if (pattern[i] == '}') --depth;
    if (pattern[i] == '/' && depth == 0) {
      parts.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(pattern.substr(start));
  for (std::string_view part : parts) {
    Segment segment;
    // The part must also end with "}" and have a name before ":", so "{id}" and "{:x}" fail;
    // "v{id:x}" fails in the other branch.
    if (!part.empty() && part.front() == '{') {
      if (part.back() != '}') return SyntaxError(pattern, "variable must fill its segment");
      std::string_view inner = part.substr(1, part.size() - 2);
      std::size_t colon = inner.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return SyntaxError(pattern, "variable needs name:expression");
      }
      segment.is_variable = true;
      segment.name = std::string(inner.substr(0, colon));
      auto atoms = CompileExpression(inner.substr(colon + 1));
      if (!atoms.ok()) return atoms.error();
      segment.atoms = std::move(*atoms);
    } else {
      if (part.find_first_of("{}") != std::string_view::npos) {
        return SyntaxError(pattern, "variable must fill its segment");
      }
      segment.literal = std::string(part);
    }
    compiled.segments_.push_back(std::move(segment));
  }
  return compiled;
}

// reach[p]: the atoms so far can consume text[0, p). For each atom, position
// q is reachable when some reachable p lies in [q - max, q - min] and all of
// text[p, q) is in the atom's set, i.e. p > the last byte before q outside
// the set. Prefix sums make each atom one linear pass.
bool PathPattern::MatchAtoms(const std::vector<Atom>& atoms, std::string_view text) {
  const std::size_t n = text.size();
  // One atom, the usual variable: its length and its characters decide.
  if (atoms.size() == 1) {
    const Atom& atom = atoms.front();
    if (n < atom.min || (atom.max != kUnbounded && n > atom.max)) return false;
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return atom.chars.test(static_cast<unsigned char>(c)); });
  }
  std::vector<char> reach(n + 1, 0);
  reach[0] = 1;
  // Sized n+2 so prefix[p+1] exists for p = n; prefix[b+1] - prefix[a] counts reachable positions
  // in [a, b].
  std::vector<std::size_t> prefix(n + 2, 0);
  // Example: atoms [0-9]{1,2} then "x" on "12x". The first atom reaches 1 and 2 but not 3, because
  // "x" is not a digit. The second reaches 3 from 2, so the text matches.
  for (const Atom& atom : atoms) {
    for (std::size_t p = 0; p <= n; ++p) prefix[p + 1] = prefix[p] + (reach[p] ? 1 : 0);
    std::vector<char> next(n + 1, 0);
    std::size_t first_allowed = 0;  // smallest p with text[p, q) all in the set
    for (std::size_t q = 0; q <= n; ++q) {
      if (q > 0 && !atom.chars.test(static_cast<unsigned char>(text[q - 1]))) first_allowed = q;
      if (q < atom.min) continue;
      // q >= min holds here, so hi cannot wrap. lo is raised to q - max only when q >= max, and
      // never for an unbounded atom.
      std::size_t hi = q - atom.min;
      std::size_t lo = first_allowed;
      if (atom.max != kUnbounded && q >= atom.max && q - atom.max > lo) lo = q - atom.max;
      if (lo <= hi && prefix[hi + 1] - prefix[lo] > 0) next[q] = 1;
    }
    reach.swap(next);
  }
  return reach[n] != 0;
}

bool PathPattern::Match(std::string_view path, std::map<std::string, std::string>* vars) const {
  // Segment by segment as the path is read, with nothing allocated: the
  // router asks every pattern in turn, and most fail at a literal.
  std::size_t start = 0;
  // A path with more segments than the pattern stops when i reaches segments_.size(); one with
  // fewer stops when it ends early. "/credentials/" has three parts and so fails "/credentials".
  for (std::size_t i = 0;; ++i) {
    if (i == segments_.size()) return false;
    const std::size_t slash = path.find('/', start);
    const std::string_view part =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const Segment& segment = segments_[i];
    if (!segment.is_variable) {
      if (part != segment.literal) return false;
    } else if (part.empty() || !MatchAtoms(segment.atoms, part)) {
      return false;
    }
    if (slash == std::string_view::npos) {
      if (i + 1 != segments_.size()) return false;
      break;
    }
    start = slash + 1;
  }
  // After a full match both cuts have as many parts as segments_. The map is cleared first, so it
  // holds only this route's variables.
  if (vars != nullptr) {
    vars->clear();
    std::vector<std::string_view> parts = SplitSegments(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (segments_[i].is_variable) (*vars)[segments_[i].name] = std::string(parts[i]);
    }
  }
  return true;
}

}  // namespace quelto::server
