/*
 * Builds the signed HTTP requests a load run sends. Make reads the options and an optional body
 * file once and fixes, for each set, a read shape and a write shape: etcd's JSON gateway range and
 * put, or GET and POST on /configsets. It also fixes one Host header per port and the credential
 * list. Build and BuildPrefill then pick a shape, an account and a port from the request or
 * connection number. Both hand the choice to Sign, which signs the shape with the current time on
 * every call, so no signed request is ever reused.
 */
#include "load_workload.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "model/base64.h"
#include "model/rfc3339.h"
#include "model/signature.h"

namespace quelto::bench {
namespace {

// Reads in binary mode, so the bytes come back exactly as stored. A file that cannot be opened
// becomes an Error naming the path.
Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A JSON string literal of base64 text needs no escaping.
std::string EtcdRangeBody(const std::string& key) {
  // etcd's gateway takes keys and values as base64 in JSON, so the set name is sent encoded rather
  // than as text.
  return "{\"key\":\"" + EncodeBase64(key) + "\"}";
}

std::string EtcdPutBody(const std::string& key, const std::string& value) {
  return "{\"key\":\"" + EncodeBase64(key) + "\",\"value\":\"" + EncodeBase64(value) + "\"}";
}

// The config set JSON of the body file under another name; the file's own
// bytes are kept when there is one set.
Result<std::string> Renamed(const std::string& body, const std::string& name) {
  // The parse runs without exceptions; invalid text comes back as a discarded value. ordered_json
  // keeps the file's key order when the object is dumped again, and only "name" is overwritten or
  // added.
  nlohmann::ordered_json set = nlohmann::ordered_json::parse(body, nullptr, false);
  if (set.is_discarded() || !set.is_object()) return Error("the body file is not a JSON object");
  set["name"] = name;
  return set.dump();
}

}  // namespace

Result<Workload> Workload::Make(const LoadOptions& options) {
  Workload w;
  for (const std::string& port : options.ports) w.host_headers_.push_back(options.host + ":" + port);
  w.mix_ = options.mix;
  w.credentials_ = options.credentials;
  std::string value;
  // Trailing newlines and carriage returns are trimmed from the file's text, so a body saved with
  // a final newline is sent without it.
  if (!options.body_file.empty()) {
    auto text = ReadWholeFile(options.body_file);
    if (!text.ok()) return text.error();
    value = std::move(*text);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  }
  for (int i = 0; i < options.sets; ++i) {
    // With three sets and name "app", the names are app-0, app-1 and app-2; a single set keeps the
    // bare name.
    std::string name = options.sets == 1 ? options.name : options.name + "-" + std::to_string(i);
    SetShapes shapes;
    if (options.target == "etcd") {
      shapes.read = {http::verb::post, "/v3/kv/range", EtcdRangeBody(name)};
      shapes.write = {http::verb::post, "/v3/kv/put", EtcdPutBody(name, value)};
    } else {
      std::string body = value;
      // Only bodies sent under several names are parsed and rewritten. An invalid JSON body file
      // fails Make only in that case.
      if (options.sets > 1 && !value.empty()) {
        auto renamed = Renamed(value, name);
        if (!renamed.ok()) return renamed.error();
        body = std::move(*renamed);
      }
      // The ceiling answers any path; it gets the very read that the service gets.
      shapes.read = {http::verb::get, "/configsets/" + name, ""};
      shapes.write = {http::verb::post, "/configsets", std::move(body)};
    }
    w.sets_.push_back(std::move(shapes));
  }
  return w;
}

bool Workload::IsWrite(std::uint64_t n) const {
  if (mix_ == "write") return true;
  // Over any ten consecutive numbers, exactly one is a write; for n = 0..9 only n = 9 is. Any mix
  // other than "write" or "mixed" gives reads only.
  if (mix_ == "mixed") return n % 10 == 9;
  return false;
}

Result<http::request<http::string_body>> Workload::Build(std::uint64_t n,
                                                         std::size_t connection) const {
  // Each connection stays on one set, one account and one port for the whole run. With 64 sets,
  // connection 70 uses set 6.
  const SetShapes& set = sets_[connection % sets_.size()];
  return Sign(IsWrite(n) ? set.write : set.read, connection % credentials_.size(),
              connection % host_headers_.size());
}

Result<http::request<http::string_body>> Workload::BuildPrefill(std::uint64_t n) const {
  // Walks sets first, then accounts. With 3 sets and 2 accounts, n = 0..5 gives (set, account)
  // pairs (0,0), (1,0), (2,0), (0,1), (1,1), (2,1), so PrefillRequests() writes hit every pair
  // once.
  return Sign(sets_[n % sets_.size()].write, (n / sets_.size()) % credentials_.size(), 0);
}

Result<http::request<http::string_body>> Workload::Sign(const RequestShape& shape,
                                                        std::size_t account,
                                                        std::size_t port) const {
  const auto& [api_key, secret] = credentials_[account];
  auto headers = SignRequest(http::to_string(shape.method), shape.body, api_key, secret, NowUtc());
  if (!headers.ok()) return headers.error();
  // 11 is HTTP/1.1 in Beast's version encoding.
  http::request<http::string_body> req{shape.method, shape.target, 11};
  req.set(http::field::host, host_headers_[port]);
  req.set(http::field::user_agent, "quelto-load");
  req.set(kKeyHeader, headers->key);
  req.set(kTimeHeader, headers->time);
  req.set(kSignatureHeader, headers->signature);
  // Only non-GET shapes carry a body and a JSON content type. The signature is still computed over
  // shape.body, which is empty for GET reads.
  if (shape.method != http::verb::get) {
    req.set(http::field::content_type, "application/json");
    req.body() = shape.body;
  }
  req.keep_alive(true);
  // prepare_payload sets Content-Length from the body, which keep-alive connections need to find
  // where each request ends.
  req.prepare_payload();
  return req;
}

}  // namespace quelto::bench
