/*
 * Writes the service's answers outside a handler's JSON: the JSON error body through
 * ErrorBodyText, the plain-text 404, and the host's plain status answers, with reason phrases from
 * ReasonPhrase.
 */
#include "server/api/error_body.h"

#include "model/http_status.h"
#include "model/json_text.h"

namespace quelto::server {

std::string_view StatusText(int status) { return ReasonPhrase(status); }

std::string ErrorBodyText(std::string_view text, int code) {
  json::Writer writer;
  writer.BeginObject().Key("errors").BeginArray();
  writer.BeginObject().Key("status").String(text).Key("code").Int(code).EndObject();
  writer.EndArray().EndObject();
  std::string body = writer.Take();
  body += '\n';
  return body;
}

void WriteError(Response& w, const Error& err, int code) {
  w.set(http::field::content_type, "application/json; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  // Only the status, these two headers and the body are replaced; other headers already on the
  // response stay.
  w.result(static_cast<unsigned>(code));
  w.body() = ErrorBodyText(err.message(), code);
}

void WriteNotFound(Response& w) {
  w.result(http::status::not_found);
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.body() = "404 page not found\n";
}

void WritePlainStatus(Response& w, int status) {
  w.result(static_cast<unsigned>(status));
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  // E.g. status 400 gives "400 Bad Request", with no line feed and no nosniff header, unlike the
  // other two answers.
  w.body() = std::to_string(status) + " " + std::string(StatusText(status));
}

}  // namespace quelto::server
