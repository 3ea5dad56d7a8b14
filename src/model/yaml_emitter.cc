// The writer's position in its output: where lines break and how far they
// are indented.
#include "model/yaml_scalar_internal.h"
#include "model/yaml_unicode_internal.h"

namespace quelto::yaml {

// A '\n' goes through PutBreak; any other break is copied as its `length` bytes and moves the
// column back to 0.
void Emitter::WriteBreak(std::string_view v, std::size_t pos, std::size_t length) {
  if (v[pos] == '\n') {
    PutBreak();
  } else {
    out_.append(v.data() + pos, length);
    column_ = 0;
  }
}

void Emitter::WriteIndent() {
  // A negative indent, before any IncreaseIndent has raised it, counts as column 0.
  const int indent = indent_ < 0 ? 0 : indent_;
  // Starts a new line unless the line so far is only indentation that ends at or before the
  // indent, e.g. indent 2 at column 4 breaks and then pads.
  if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) PutBreak();
  if (column_ < indent) {
    out_.append(static_cast<std::size_t>(indent - column_), ' ');
    column_ = indent;
  }
  whitespace_ = true;
  indention_ = true;
}

void Emitter::WriteIndicator(std::string_view indicator, bool need_whitespace, bool is_whitespace,
                             bool is_indention) {
  // A required space is added only when the output does not already end in whitespace.
  if (need_whitespace && !whitespace_) Put(' ');
  for (char c : indicator) Put(c);
  whitespace_ = is_whitespace;
  // Indention survives only while every indicator since WriteIndent claims to be indention.
  indention_ = indention_ && is_indention;
}

void Emitter::IncreaseIndent(bool flow, bool indentless) {
  indents_.push_back(indent_);
  // At the top level, flow collections start at kIndentStep and block ones at 0; an indentless
  // block keeps its parent's indent.
  if (indent_ < 0) {
    indent_ = flow ? kIndentStep : 0;
  } else if (!indentless) {
    indent_ += kIndentStep;
  }
}

void Emitter::DecreaseIndent() {
  // Each call must pair with an earlier IncreaseIndent, as it pops the saved indent.
  indent_ = indents_.back();
  indents_.pop_back();
}

void Emitter::WriteTag(std::string_view tag) {
  if (!whitespace_) Put(' ');
  for (char c : tag) Put(c);
  whitespace_ = false;
  indention_ = false;
}

}  // namespace quelto::yaml
