// The credentials file's YAML form. Reading tolerates what a YAML 1.1 reader
// accepts for a sequence of mappings; writing goes through the canonical
// writer so the layout never varies.
#include <yaml.h>

#include <memory>

#include "cli/profiles.h"
#include "model/base64.h"
#include "model/env_file.h"
#include "model/yaml_problem.h"
#include "model/yaml_text.h"

namespace quelto::cli {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
};

// The first document's collections nest at most as deep as an environment
// file's may. Checked on the event stream before anything is loaded: deep
// nesting makes libyaml's scanner slow long before it would make it fail.
Status CheckDepth(std::string_view text) {
  Parser parser(text);
  size_t depth = 0;
  for (;;) {
    yaml_event_t event;
    if (yaml_parser_parse(parser.get(), &event) == 0) {
      return Error("not YAML: " + yaml::DescribeParserProblem(*parser.get(), text));
    }
    const yaml_event_type_t type = event.type;
    const yaml_mark_t mark = event.start_mark;
    yaml_event_delete(&event);
    if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
      if (++depth > kMaxEnvFileDepth) {
        return Error("nested deeper than " + std::to_string(kMaxEnvFileDepth) + " levels at " +
                     yaml::DescribePosition(text, mark.index));
      }
    } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
      --depth;
    } else if (type == YAML_DOCUMENT_END_EVENT || type == YAML_STREAM_END_EVENT) {
      return Status::Ok();
    }
  }
}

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

// A text field: any scalar gives its text (a !!binary one its bytes, as the
// writer writes texts that are not UTF-8), null gives the empty text; a
// mapping or a sequence cannot be a text.
bool DecodeText(const yaml_node_t* node, std::string& out) {
  if (node->type != YAML_SCALAR_NODE) return false;
  if (node->tag != nullptr &&
      std::string_view(reinterpret_cast<const char*>(node->tag)) == "tag:yaml.org,2002:binary") {
    Result<std::string> bytes = DecodeBase64(ScalarText(node));
    if (!bytes.ok()) return false;
    out = std::move(*bytes);
    return true;
  }
  out = IsNull(node) ? std::string() : std::string(ScalarText(node));
  return true;
}

// Hands each pair of a mapping node to `field` as (key text, value node, key
// node); a null node counts as an empty mapping. False when the node is
// neither, a pair is broken, or `field` refuses a value.
template <typename Field>
bool DecodeFields(Document& doc, yaml_node_t* node, Field field) {
  if (IsNull(node)) return true;
  if (node->type != YAML_MAPPING_NODE) return false;
  for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
       ++pair) {
    yaml_node_t* key = doc.node(pair->key);
    yaml_node_t* value = doc.node(pair->value);
    if (key == nullptr || value == nullptr) return false;
    // Keys that are no text, or no valid !!binary, are simply not ours.
    std::string name;
    if (key->type == YAML_SCALAR_NODE && !DecodeText(key, name)) name = ScalarText(key);
    if (!field(name, value, key)) return false;
  }
  return true;
}

// Copies the value of a key this client does not know, for writing it back.
// Plain scalars that read as null, booleans or numbers keep that type.
// Aliases are copied out, within a budget for the whole file, so that a
// file which expands without bound (or an alias inside its own anchor) is
// marked as not kept, and a few bytes cannot cost seconds.
class KeptNodes {
 public:
  // `copied` counts the nodes copied so far in the file.
  KeptNodes(Document& doc, int& copied) : doc_(doc), copied_(copied) {}

  bool complete() const { return complete_; }

  // Keeps `value` under `key` in `out`; a key that is no text cannot be kept.
  void Keep(const std::string& name, const yaml_node_t* key, yaml_node_t* value,
            yaml::Node::Entries& out) {
    if (key->type != YAML_SCALAR_NODE) {
      complete_ = false;
      return;
    }
    out.emplace_back(name, Copy(value, 0));
  }

 private:
  yaml::Node Copy(yaml_node_t* node, int depth) {
    if (node == nullptr || depth > kMaxDepth || ++copied_ > kMaxNodes) {
      complete_ = false;
      return yaml::Node::Text("");
    }
    switch (node->type) {
      case YAML_SCALAR_NODE: {
        if (IsNull(node)) {
          return yaml::Node::Typed(node->data.scalar.length == 0 ? "~"
                                                                 : std::string(ScalarText(node)));
        }
        if (node->data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
          return yaml::Node::Typed(std::string(ScalarText(node)));
        }
        std::string text;
        if (!DecodeText(node, text)) complete_ = false;
        return yaml::Node::Text(std::move(text));
      }
      case YAML_SEQUENCE_NODE: {
        std::vector<yaml::Node> items;
        for (yaml_node_item_t* item = node->data.sequence.items.start;
             item < node->data.sequence.items.top; ++item) {
          items.push_back(Copy(doc_.node(*item), depth + 1));
        }
        return yaml::Node::Sequence(std::move(items));
      }
      case YAML_MAPPING_NODE: {
        yaml::Node::Entries entries;
        DecodeFields(doc_, node, [&](const std::string& name, yaml_node_t* value,
                                     const yaml_node_t* key) {
          if (key->type != YAML_SCALAR_NODE) {
            complete_ = false;
          } else {
            entries.emplace_back(name, Copy(value, depth + 1));
          }
          return true;
        });
        return yaml::Node::Record(std::move(entries));
      }
      default:
        complete_ = false;
        return yaml::Node::Text("");
    }
  }

  // A kept value sits at most four levels down (list, profile, credentials,
  // key), so what is written back stays within the depth the reader takes.
  static constexpr int kMaxDepth = static_cast<int>(kMaxEnvFileDepth) - 4;
  // Far beyond any hand-written file: profiles hold a few dozen nodes.
  static constexpr int kMaxNodes = 10'000;
  Document& doc_;
  int& copied_;
  bool complete_ = true;
};

bool DecodeProfile(Document& doc, yaml_node_t* node, apiCredentialsProfile& out, int& copied) {
  KeptNodes kept(doc, copied);
  bool decoded = DecodeFields(doc, node, [&](const std::string& name, yaml_node_t* value,
                                             const yaml_node_t* key) {
    if (name == "profile") return DecodeText(value, out.profile);
    if (name == "endpoint") return DecodeText(value, out.service.endpoint);
    if (name == "ca_file") return DecodeText(value, out.service.ca_file);
    if (name == "allow_http") return DecodeText(value, out.service.allow_http);
    // Only a scalar is ours: another client's "fallback" mapping is kept.
    if (name == "fallback" && value->type == YAML_SCALAR_NODE) {
      return DecodeText(value, out.service.fallback);
    }
    if (name != "credentials") {
      kept.Keep(name, key, value, out.other_keys);
      return true;
    }
    // A repeated key replaces the earlier value as a whole.
    apiCredentials& credentials = out.credentials = apiCredentials{};
    out.other_credential_keys.clear();
    return DecodeFields(doc, value, [&](const std::string& field, yaml_node_t* text,
                                        const yaml_node_t* field_key) {
      if (field == "api_key") return DecodeText(text, credentials.api_key);
      if (field == "secret") return DecodeText(text, credentials.secret);
      kept.Keep(field, field_key, text, out.other_credential_keys);
      return true;
    });
  });
  out.keeps_all = kept.complete();
  return decoded;
}

Error Undecodable() { return Error("not a list of credential profiles"); }

}  // namespace

Result<std::optional<Profiles>> DecodeCredentialProfiles(std::string_view text) {
  if (Status shallow = CheckDepth(text); !shallow.ok()) return shallow.error();
  Document doc(text);
  if (!doc.loaded()) return Undecodable();
  yaml_node_t* root = doc.root();
  if (root == nullptr) return std::optional<Profiles>(Profiles{});  // empty or comments only
  if (IsNull(root)) return std::optional<Profiles>();
  if (root->type != YAML_SEQUENCE_NODE) return Undecodable();
  Profiles profiles;
  int copied = 0;
  for (yaml_node_item_t* item = root->data.sequence.items.start;
       item < root->data.sequence.items.top; ++item) {
    yaml_node_t* node = doc.node(*item);
    if (node == nullptr) return Undecodable();
    apiCredentialsProfile profile;
    if (!DecodeProfile(doc, node, profile, copied)) return Undecodable();
    profiles.push_back(std::move(profile));
  }
  return std::optional<Profiles>(std::move(profiles));
}

Result<std::string> EncodeCredentialProfiles(const Profiles& profiles) {
  std::vector<yaml::Node> items;
  items.reserve(profiles.size());
  for (const apiCredentialsProfile& p : profiles) {
    yaml::Node::Entries credentials = {
        {"api_key", yaml::Node::Text(p.credentials.api_key)},
        {"secret", yaml::Node::Text(p.credentials.secret)},
    };
    credentials.insert(credentials.end(), p.other_credential_keys.begin(),
                       p.other_credential_keys.end());
    yaml::Node::Entries fields = {
        {"profile", yaml::Node::Text(p.profile)},
        {"credentials", yaml::Node::Record(std::move(credentials))},
    };
    if (!p.service.endpoint.empty()) {
      fields.emplace_back("endpoint", yaml::Node::Text(p.service.endpoint));
    }
    if (!p.service.ca_file.empty()) {
      fields.emplace_back("ca_file", yaml::Node::Text(p.service.ca_file));
    }
    if (!p.service.allow_http.empty()) {
      fields.emplace_back("allow_http", yaml::Node::Typed(p.service.allow_http));
    }
    if (!p.service.fallback.empty()) {
      fields.emplace_back("fallback", yaml::Node::Typed(p.service.fallback));
    }
    fields.insert(fields.end(), p.other_keys.begin(), p.other_keys.end());
    items.push_back(yaml::Node::Record(std::move(fields)));
  }
  return yaml::Write(yaml::Node::Sequence(std::move(items)));
}

}  // namespace quelto::cli
