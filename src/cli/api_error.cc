/*
 * Decodes the body of a refused request into an APIError and renders that error for the terminal.
 * DecodeAPIError parses only the first JSON value of the body. It accepts a null root, or an
 * absent or null "errors", as an error with no entries. It passes each array element to
 * DecodeEntry, which treats null or absent members as unset. A value of the wrong kind stops
 * decoding with a message of the form "json: cannot unmarshal <kind> into <target>".
 */
#include "cli/api_error.h"

#include "cli/terminal_text.h"
#include "model/json_text.h"

namespace quelto::cli {
namespace {

using Json = nlohmann::json;

// Integers, unsigned numbers, floats and every other kind not listed all read as "number".
std::string TypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

quelto::Error ShapeError(const Json& found, std::string_view what) {
  return quelto::Error("json: cannot unmarshal " + TypeName(found) + " into " + std::string(what));
}

// A null element returns Ok with the entry left at an empty status and code 0, so the caller still
// appends an entry for it.
Status DecodeEntry(const Json& value, APIError::Entry& entry) {
  if (value.is_null()) return Status::Ok();
  if (!value.is_object()) return ShapeError(value, "value of type APIError.Errors");
  if (const Json* status = quelto::json::FindMember(value, "status");
      status && !status->is_null()) {
    if (!status->is_string()) return quelto::json::TypeError(*status, "errors.status", "string");
    entry.status = status->get<std::string>();
  }
  if (const Json* code = quelto::json::FindMember(value, "code"); code && !code->is_null()) {
    // Only integer JSON numbers are accepted, so a code of 404.0 is refused as a type error.
    if (!code->is_number_integer()) return quelto::json::TypeError(*code, "errors.code", "int");
    // nlohmann reads non-negative integers from text as unsigned, so a code such as 404 takes the
    // first branch.
    entry.code = code->is_number_unsigned() ? static_cast<std::int64_t>(code->get<std::uint64_t>())
                                            : code->get<std::int64_t>();
  }
  return Status::Ok();
}

}  // namespace

std::string APIError::Error() const {
  // Both come from the network: nothing in them may steer the terminal.
  std::string text = "Error: " + EscapeControls(http_status) + "\n";
  for (const Entry& entry : errors) text += EscapeControls(entry.status) + "\n";
  return text;
}

// The status line is stored before the root is checked, so a body of "null" still yields an error
// that carries it.
Result<APIError> DecodeAPIError(std::string_view body, std::string http_status) {
  Result<Json> parsed = quelto::json::ParseFirstValue(body);
  if (!parsed.ok()) return parsed.error();
  APIError error;
  error.http_status = std::move(http_status);
  const Json& root = *parsed;
  if (root.is_null()) return error;
  if (!root.is_object()) return ShapeError(root, "value of type APIError");
  const Json* errors = quelto::json::FindMember(root, "errors");
  if (errors == nullptr || errors->is_null()) return error;
  if (!errors->is_array()) return quelto::json::TypeError(*errors, "errors", "array");
  // The first bad element ends decoding, and entries already decoded are dropped with the partial
  // error.
  for (const Json& value : *errors) {
    APIError::Entry entry;
    if (Status decoded = DecodeEntry(value, entry); !decoded.ok()) return decoded.error();
    error.errors.push_back(std::move(entry));
  }
  return error;
}

}  // namespace quelto::cli
