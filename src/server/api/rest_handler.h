// The interface of a resource handler and the two components every resource
// handler is made of.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/result.h"
#include "server/api/app_context.h"
#include "server/host/http_message.h"

namespace quelto::server {

// A resource operation's result: on success the operation has written its
// body and `error` is empty (the answer is then 200 whatever `status` says);
// on failure it wrote nothing and the pipeline writes the error answer.
struct Outcome {
  int status = 200;
  std::optional<Error> error;

  static Outcome Fail(int status, Error error) { return {status, std::move(error)}; }
};

class RestHandler {
 public:
  virtual ~RestHandler() = default;
  virtual std::string_view ContentType() const = 0;
  virtual Outcome Delete(AppContext& ctx, Response& w, const Request& r) = 0;
  virtual Outcome Get(AppContext& ctx, Response& w, const Request& r) = 0;
  virtual Outcome Options(AppContext& ctx, Response& w, const Request& r) = 0;
  virtual Outcome Post(AppContext& ctx, Response& w, const Request& r) = 0;
};

// Writes records as the JSON body, without a line feed after it. Records
// give their JSON text through ToJson().
class JsonResponder {
 public:
  std::string_view ContentType() const { return "application/json"; }

  // The array goes out record by record as the client reads it, so that a
  // long list never sits whole in memory as text; each record is dropped
  // once written.
  template <typename T>
  static Outcome RespondJsonArray(Response& w, std::vector<T> results) {
    auto records = std::make_shared<std::vector<T>>(std::move(results));
    w.stream = [records, next = std::size_t{0}](std::string& out) mutable {
      if (next == 0) out += '[';
      if (next < records->size()) {
        if (next > 0) out += ',';
        out += (*records)[next].ToJson();
        (*records)[next] = T();
        ++next;
      }
      if (next < records->size()) return true;
      out += ']';
      return false;
    };
    return {};
  }

  template <typename T>
  static Outcome RespondJsonOne(Response& w, const T& result) {
    w.body() = result.ToJson();
    return {};
  }
};

// A preflight answer: nothing written, so the pipeline leaves 200 with an
// empty body and the CORS headers.
class CORSHandler {
 public:
  Outcome Options(AppContext&, Response&, const Request&) { return {400, std::nullopt}; }
};

// The common base of the service's handlers: content type from
// JsonResponder, OPTIONS from CORSHandler, the rest not implemented unless
// overridden.
class ResourceHandler : public RestHandler, protected JsonResponder, protected CORSHandler {
 public:
  std::string_view ContentType() const override { return JsonResponder::ContentType(); }
  Outcome Options(AppContext& ctx, Response& w, const Request& r) override {
    return CORSHandler::Options(ctx, w, r);
  }
  Outcome Delete(AppContext&, Response&, const Request&) override { return NotImplemented(); }
  Outcome Get(AppContext&, Response&, const Request&) override { return NotImplemented(); }
  Outcome Post(AppContext&, Response&, const Request&) override { return NotImplemented(); }

 protected:
  static Outcome NotImplemented() { return Outcome::Fail(501, Error("Not implemented")); }
};

}  // namespace quelto::server
