// The credentials file's YAML form. Reading tolerates what a YAML 1.1 reader
// accepts for a sequence of mappings; writing goes through the canonical
// writer so the layout never varies.
#include <yaml.h>

#include <memory>

#include "cli/profiles.h"
#include "model/yaml_text.h"

namespace quelto::cli {
namespace {

class Document {
 public:
  explicit Document(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    loaded_ = yaml_parser_load(&parser_, &document_) == 1;
  }
  ~Document() {
    if (loaded_) yaml_document_delete(&document_);
    yaml_parser_delete(&parser_);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  bool loaded() const { return loaded_; }
  yaml_node_t* root() { return yaml_document_get_root_node(&document_); }
  yaml_node_t* node(int id) { return yaml_document_get_node(&document_, id); }

 private:
  yaml_parser_t parser_;
  yaml_document_t document_;
  bool loaded_ = false;
};

std::string_view ScalarText(const yaml_node_t* node) {
  return {reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length};
}

// The loader gives untagged scalars the str tag, so only a plain scalar with
// that tag (or the null tag) can read as null.
bool IsNull(const yaml_node_t* node) {
  if (node->type != YAML_SCALAR_NODE) return false;
  std::string_view tag = node->tag ? reinterpret_cast<const char*>(node->tag) : "";
  if (tag == YAML_NULL_TAG) return true;
  if (node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return false;
  if (!tag.empty() && tag != YAML_STR_TAG) return false;
  return yaml::PlainReading(ScalarText(node)) == yaml::PlainKind::kNull;
}

// A text field: any scalar gives its text, null gives the empty text; a
// mapping or a sequence cannot be a text.
bool DecodeText(const yaml_node_t* node, std::string& out) {
  if (node->type != YAML_SCALAR_NODE) return false;
  out = IsNull(node) ? std::string() : std::string(ScalarText(node));
  return true;
}

std::string_view KeyText(const yaml_node_t* key) {
  return key->type == YAML_SCALAR_NODE ? ScalarText(key) : std::string_view();
}

bool DecodeCredentials(Document& doc, yaml_node_t* node, apiCredentials& out) {
  if (IsNull(node)) return true;
  if (node->type != YAML_MAPPING_NODE) return false;
  for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
       ++pair) {
    yaml_node_t* key = doc.node(pair->key);
    yaml_node_t* value = doc.node(pair->value);
    if (key == nullptr || value == nullptr) return false;
    std::string_view name = KeyText(key);
    if (name == "api_key" && !DecodeText(value, out.api_key)) return false;
    if (name == "secret" && !DecodeText(value, out.secret)) return false;
  }
  return true;
}

bool DecodeProfile(Document& doc, yaml_node_t* node, apiCredentialsProfile& out) {
  if (IsNull(node)) return true;
  if (node->type != YAML_MAPPING_NODE) return false;
  for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
       ++pair) {
    yaml_node_t* key = doc.node(pair->key);
    yaml_node_t* value = doc.node(pair->value);
    if (key == nullptr || value == nullptr) return false;
    std::string_view name = KeyText(key);
    if (name == "profile" && !DecodeText(value, out.profile)) return false;
    if (name == "credentials") {
      // A repeated key replaces the earlier value as a whole.
      out.credentials = apiCredentials{};
      if (!DecodeCredentials(doc, value, out.credentials)) return false;
    }
  }
  return true;
}

Error Undecodable() { return Error("not a list of credential profiles"); }

}  // namespace

Result<std::optional<Profiles>> DecodeCredentialProfiles(std::string_view text) {
  Document doc(text);
  if (!doc.loaded()) return Undecodable();
  yaml_node_t* root = doc.root();
  if (root == nullptr) return std::optional<Profiles>(Profiles{});  // empty or comments only
  if (IsNull(root)) return std::optional<Profiles>();
  if (root->type != YAML_SEQUENCE_NODE) return Undecodable();
  Profiles profiles;
  for (yaml_node_item_t* item = root->data.sequence.items.start;
       item < root->data.sequence.items.top; ++item) {
    yaml_node_t* node = doc.node(*item);
    if (node == nullptr) return Undecodable();
    apiCredentialsProfile profile;
    if (!DecodeProfile(doc, node, profile)) return Undecodable();
    profiles.push_back(std::move(profile));
  }
  return std::optional<Profiles>(std::move(profiles));
}

Result<std::string> EncodeCredentialProfiles(const Profiles& profiles) {
  std::vector<yaml::Node> items;
  items.reserve(profiles.size());
  for (const apiCredentialsProfile& p : profiles) {
    items.push_back(yaml::Node::Record({
        {"profile", yaml::Node::Text(p.profile)},
        {"credentials", yaml::Node::Record({
                            {"api_key", yaml::Node::Text(p.credentials.api_key)},
                            {"secret", yaml::Node::Text(p.credentials.secret)},
                        })},
    }));
  }
  return yaml::Write(yaml::Node::Sequence(std::move(items)));
}

}  // namespace quelto::cli
