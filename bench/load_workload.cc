#include "load_workload.h"

#include <fstream>
#include <sstream>

#include "model/base64.h"
#include "model/rfc3339.h"
#include "model/signature.h"

namespace quelto::bench {
namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A JSON string literal of base64 text needs no escaping.
std::string EtcdRangeBody(const std::string& key) {
  return "{\"key\":\"" + EncodeBase64(key) + "\"}";
}

std::string EtcdPutBody(const std::string& key, const std::string& value) {
  return "{\"key\":\"" + EncodeBase64(key) + "\",\"value\":\"" + EncodeBase64(value) + "\"}";
}

}  // namespace

Result<Workload> Workload::Make(const LoadOptions& options) {
  Workload w;
  w.host_header_ = options.host + ":" + options.port;
  w.mix_ = options.mix;
  w.api_key_ = options.api_key;
  w.secret_ = options.secret;
  std::string value;
  if (!options.body_file.empty()) {
    auto text = ReadWholeFile(options.body_file);
    if (!text.ok()) return text.error();
    value = std::move(*text);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  }
  if (options.target == "etcd") {
    w.read_ = {http::verb::post, "/v3/kv/range", EtcdRangeBody(options.name)};
    w.write_ = {http::verb::post, "/v3/kv/put", EtcdPutBody(options.name, value)};
  } else {
    // The ceiling answers any path; it gets the very read that the service gets.
    w.read_ = {http::verb::get, "/configsets/" + options.name, ""};
    w.write_ = {http::verb::post, "/configsets", value};
  }
  return w;
}

bool Workload::IsWrite(std::uint64_t n) const {
  if (mix_ == "write") return true;
  if (mix_ == "mixed") return n % 10 == 9;
  return false;
}

Result<http::request<http::string_body>> Workload::Build(std::uint64_t n) const {
  const RequestShape& shape = IsWrite(n) ? write_ : read_;
  auto headers =
      SignRequest(http::to_string(shape.method), shape.body, api_key_, secret_, NowUtc());
  if (!headers.ok()) return headers.error();
  http::request<http::string_body> req{shape.method, shape.target, 11};
  req.set(http::field::host, host_header_);
  req.set(http::field::user_agent, "quelto-load");
  req.set(kKeyHeader, headers->key);
  req.set(kTimeHeader, headers->time);
  req.set(kSignatureHeader, headers->signature);
  if (shape.method != http::verb::get) {
    req.set(http::field::content_type, "application/json");
    req.body() = shape.body;
  }
  req.keep_alive(true);
  req.prepare_payload();
  return req;
}

}  // namespace quelto::bench
