// The writer's position in its output: where lines break and how far they
// are indented.
#include "model/json_text.h"
#include "model/yaml_scalar_internal.h"
#include "model/yaml_unicode_internal.h"

namespace quelto::yaml {

void Emitter::Put(char c) {
  out_.push_back(c);
  ++column_;
}

void Emitter::PutBreak() {
  out_.push_back('\n');
  column_ = 0;
}

void Emitter::Write(char32_t cp) {
  json::AppendUtf8(out_, cp);
  ++column_;
}

void Emitter::WriteBreak(char32_t cp) {
  if (cp == '\n') {
    PutBreak();
  } else {
    json::AppendUtf8(out_, cp);
    column_ = 0;
  }
}

void Emitter::WriteIndent() {
  const int indent = indent_ < 0 ? 0 : indent_;
  if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) PutBreak();
  while (column_ < indent) Put(' ');
  whitespace_ = true;
  indention_ = true;
}

void Emitter::WriteIndicator(std::string_view indicator, bool need_whitespace, bool is_whitespace,
                             bool is_indention) {
  if (need_whitespace && !whitespace_) Put(' ');
  for (char c : indicator) Put(c);
  whitespace_ = is_whitespace;
  indention_ = indention_ && is_indention;
}

void Emitter::IncreaseIndent(bool flow, bool indentless) {
  indents_.push_back(indent_);
  if (indent_ < 0) {
    indent_ = flow ? kIndentStep : 0;
  } else if (!indentless) {
    indent_ += kIndentStep;
  }
}

void Emitter::DecreaseIndent() {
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
