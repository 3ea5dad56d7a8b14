/*
 * Builds YAML tree nodes through static factories, each starting from a default Node and setting
 * its kind and one payload: mappings and records keep entries_, sequences keep items_, and text
 * keeps text_. The destructor takes the tree apart without recursion.
 */
#include <utility>
#include <vector>

#include "model/yaml_text.h"

namespace quelto::yaml {

// Non-text children move onto a work list and each is emptied of its own children before it dies,
// so a deeply nested tree is freed in a loop rather than one destructor call per level.
Node::~Node() {
  std::vector<Node> pending;
  const auto detach_children = [&pending](Node& node) {
    for (auto& entry : node.entries_) {
      // Text children have no children of their own, so they are freed with the cleared vectors.
      if (entry.second.kind_ != Kind::kText) pending.push_back(std::move(entry.second));
    }
    for (Node& item : node.items_) {
      if (item.kind_ != Kind::kText) pending.push_back(std::move(item));
    }
    node.entries_.clear();
    node.items_.clear();
  };
  detach_children(*this);
  while (!pending.empty()) {
    // By the time this node is destroyed its children sit in `pending`, so its own destructor
    // finds nothing left to free.
    Node node = std::move(pending.back());
    pending.pop_back();
    detach_children(node);
  }
}

Node Node::Text(std::string text) {
  Node n;
  n.kind_ = Kind::kText;
  n.text_ = std::move(text);
  return n;
}

Node Node::Typed(std::string text) {
  // The same text node, with typed_ set as well.
  Node n = Text(std::move(text));
  n.typed_ = true;
  return n;
}

Node Node::Mapping(Entries entries) {
  Node n;
  n.kind_ = Kind::kMapping;
  n.entries_ = std::move(entries);
  return n;
}

Node Node::Mapping(const std::map<std::string, std::string>& map) {
  Entries entries;
  entries.reserve(map.size());
  // Entries follow the std::map's key order, and each value becomes a Text node.
  for (const auto& [key, value] : map) entries.emplace_back(key, Text(value));
  return Mapping(std::move(entries));
}

Node Node::Mapping(const std::optional<std::map<std::string, std::string>>& map) {
  // An empty optional gives AbsentMapping, a kind distinct from an empty mapping.
  return map ? Mapping(*map) : AbsentMapping();
}

Node Node::AbsentMapping() {
  Node n;
  n.kind_ = Kind::kAbsentMapping;
  return n;
}

Node Node::Record(Entries fields) {
  Node n;
  n.kind_ = Kind::kRecord;
  n.entries_ = std::move(fields);
  return n;
}

Node Node::Sequence(std::vector<Node> items) {
  Node n;
  n.kind_ = Kind::kSequence;
  n.items_ = std::move(items);
  return n;
}

}  // namespace quelto::yaml
