// The service's answers outside a handler's own JSON: the JSON error body
// and the plain-text answers of the router.
#pragma once

#include <string>
#include <string_view>

#include "model/result.h"
#include "server/host/http_message.h"

namespace quelto::server {

// The standard reason phrase of an HTTP status, e.g. "Not Found".
std::string_view StatusText(int status);

// {"errors":[{"status":TEXT,"code":CODE}]} and a line feed.
std::string ErrorBodyText(std::string_view text, int code);

// Writes the error answer: status `code`, Content-Type
// "application/json; charset=utf-8", X-Content-Type-Options "nosniff", the
// error body. Headers set earlier (CORS) are kept.
void WriteError(Response& w, const Error& err, int code);

// 404 "404 page not found\n" as plain text, no CORS headers.
void WriteNotFound(Response& w);

// A plain-text answer of the host itself, e.g. "400 Bad Request".
void WritePlainStatus(Response& w, int status);

}  // namespace quelto::server
