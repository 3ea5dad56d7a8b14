// The HTTP request path on any bytes: the host's parser, the connection's
// framing and refusals, the router, the pipeline and the resource handlers,
// in-process on an in-memory stream and a SQLite store in a temporary
// directory. The clock stands still, so requests signed at that time by the
// seeds stay valid. Oracles: never a crash or a hang, every answer written
// is well-formed HTTP/1.1, and no bad input earns a 500.
//
// The first input byte chooses how the rest is delivered and served:
//   bits 0-1  bytes per read: all at once, 1, 7 or 61
//   bit 2     sign: the rest is requests separated by "\n~~\n"; each gets
//             the signature headers of the fuzz account over its method and
//             the bytes after its header block, and a Content-Length when it
//             has neither that nor a Transfer-Encoding
//   bit 3     with bit 2, also the binding signature (nonce per request)
//   bit 4     JSON log lines instead of text
//   bit 5     the web console off
//   bit 6     refuse requests without a binding signature
//   bit 7     sign as the second account
#include <unistd.h>

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_check.h"
#include "model/base64.h"
#include "model/digest.h"
#include "model/request_binding.h"
#include "model/rfc3339.h"
#include "model/signature.h"
#include "server/admin/service_application.h"
#include "server/api/routes.h"
#include "server/auth/credentials.h"
#include "server/host/host_state.h"
#include "server/host/stream_connection.h"
#include "server/storage/records.h"

namespace quelto::server {

// The in-memory stream has no time limit to arm; closing it ends the
// connection at once, and the peer then sees end of stream.
template <>
struct TransportControl<beast::test::stream> {
  static void Deadline(beast::test::stream&, std::chrono::steady_clock::duration) {}
  static void StopSending(beast::test::stream&) {}
  static void Close(beast::test::stream& s) { s.close(); }
};

}  // namespace quelto::server

namespace {

using namespace quelto;
using namespace quelto::server;

// 2026-12-15T10:00:00Z, the time the seeds were signed at.
constexpr std::int64_t kNow = 1797328800;
constexpr std::string_view kNowText = "2026-12-15T10:00:00Z";
Timestamp FixedClock() { return Timestamp{kNow, 0, 0}; }

// The accounts that the store holds from the start; tests/fuzz/make-seeds
// signs with the same keys and secrets.
struct Account {
  const char* id;
  const char* api_key;
  const char* secret;
};
constexpr Account kAccounts[] = {
    {"fuzz-a", "0b6c7e9e-3f0a-4c1d-9a5e-2f4b8c1d7e60",
     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"fuzz-a-b", "5d1f2a3b-4c5d-4e6f-8a7b-9c0d1e2f3a4b",
     "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY2Nzg5Ojs8PT4="},
};

// Fresh after this many inputs, or sooner once the file outgrows the bound,
// so that the store stays small and fast however long the run.
constexpr int kInputsPerStore = 4000;
constexpr std::uintmax_t kMaxStoreBytes = 8 << 20;
constexpr std::size_t kMaxBody = 2048;

std::string SignatureLine(const Account& account, std::string_view method, std::string_view body) {
  auto headers = SignRequest(method, body, account.api_key, account.secret, FixedClock());
  if (!headers.ok()) fuzz::Fail("signing: " + headers.error().message());
  return std::string(kSignatureHeader) + ": " + headers->signature + "\r\n";
}

// The store, the service over it and the application, made anew together.
class Harness {
 public:
  explicit Harness(const std::string& db) {
    auto store = storage::OpenEntityStore("sqlite:" + db, 1);
    if (!store.ok()) fuzz::Fail("store: " + store.error().message());
    store_ = std::move(*store);
    auto box = storage::SecretBox::FromKey(std::string(32, '\x2a'));
    if (!box.ok()) fuzz::Fail("key: " + box.error().message());
    box_.emplace(std::move(*box));
    PutCredentials();
    service_.store = store_.get();
    service_.secrets = &*box_;
    service_.max_body = kMaxBody;
    service_.allowed_origins = {"https://console.example"};
    service_.max_sets_per_account = 32;
    service_.max_credentials_per_account = 8;
    service_.keep_versions = 4;
    NewNonces();
    metrics_ = std::make_unique<ServiceMetrics>("fuzz", [] { return 1.0; });
    service_.metrics = metrics_.get();
    auto router = NewServiceRouter(service_);
    if (!router.ok()) fuzz::Fail("router: " + router.error().message());
    router_.emplace(std::move(*router));
    health_ = std::make_unique<HealthCheck>(*store_);
  }

  Service& service() { return service_; }
  // The accounts' credentials, as they were at the start.
  void PutCredentials() {
    for (const Account& account : kAccounts) {
      auto sealed = SealCredentials(
          NewCredentials(account.id, "fuzz", account.api_key, account.secret), *box_);
      if (!sealed.ok()) fuzz::Fail("sealing: " + sealed.error().message());
      Status put = storage::Put(*store_, *sealed);
      if (!put.ok()) fuzz::Fail("credential: " + put.message());
    }
  }
  Application App(bool console) {
    return ServiceApplication(*router_, *health_, metrics_.get(), console);
  }
  // Each input starts without the nonces of earlier ones, so that it
  // repeats; the store still holds the nonces of changes.
  void NewNonces() {
    nonces_.emplace();
    service_.nonces = &*nonces_;
  }

 private:
  std::unique_ptr<storage::EntityStore> store_;
  std::optional<storage::SecretBox> box_;
  std::optional<NonceCache> nonces_;
  std::unique_ptr<ServiceMetrics> metrics_;
  Service service_;
  std::optional<Router> router_;
  std::unique_ptr<HealthCheck> health_;
};

class Fixture {
 public:
  Fixture() {
    // On tmpfs where there is one: every write syncs, which on a disk would
    // cost more than everything else an input does.
    std::string dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    dir += "/quelto-http-fuzz-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) fuzz::Fail("mkdtemp");
    dir_ = dir;
    db_ = dir_ + "/quelto.db";
    state_.options.max_body = kMaxBody;
    state_.options.max_header_bytes = 4096;
    Renew();
  }
  ~Fixture() {
    harness_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Serves the bytes that the client sends; gives the answers written back.
  std::string Serve(std::uint8_t flags, const std::string& bytes) {
    if (++inputs_ >= kInputsPerStore || StoreBytes() > kMaxStoreBytes) Renew();
    std::string answers = Exchange(flags, bytes);
    // An input that revoked, deleted or locked what later inputs rely on
    // puts it back, so that their signed requests still reach the handlers.
    if (bytes.find("DELETE") != std::string::npos || bytes.find("/locking") != std::string::npos) {
      harness_->PutCredentials();
      Populate();
    }
    return answers;
  }

  // One connection that receives `bytes` and then the end of the stream.
  std::string Exchange(std::uint8_t flags, const std::string& bytes) {
    harness_->NewNonces();
    harness_->service().require_request_binding = flags & 0x40;
    SetLogFormat(flags & 0x10 ? LogFormat::kJson : LogFormat::kText);
    state_.app = (flags & 0x20) ? app_without_console_ : app_;

    beast::test::stream server(state_.ioc), client(state_.ioc);
    server.connect(client);
    static constexpr std::size_t kReadSizes[] = {0, 1, 7, 61};
    if (std::size_t read_size = kReadSizes[flags & 3]) server.read_size(read_size);
    server.append(bytes);
    server.close_remote();
    auto connection = std::make_shared<StreamConnection<beast::test::stream>>(
        std::move(server), state_, net::ip::make_address("127.0.0.1"), nullptr);
    connection->Start();
    connection.reset();
    state_.ioc.run();
    state_.ioc.restart();
    return std::string(client.str());
  }

  // Requests with the signature headers put in, see the top of the file.
  static std::string Signed(std::uint8_t flags, std::string_view rest) {
    const Account& account = kAccounts[(flags >> 7) & 1];
    std::string out;
    std::size_t index = 0;
    while (!rest.empty()) {
      std::size_t cut = rest.find("\n~~\n");
      std::string_view segment = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 4);
      out += SignOne(flags, account, segment, index++);
    }
    return out;
  }

 private:
  static std::string SignOne(std::uint8_t flags, const Account& account, std::string_view segment,
                             std::size_t index) {
    std::size_t line_end = segment.find("\r\n");
    std::size_t head_end = segment.find("\r\n\r\n");
    if (line_end == std::string_view::npos || head_end == std::string_view::npos) {
      return std::string(segment);
    }
    std::string_view request_line = segment.substr(0, line_end);
    std::string_view headers = segment.substr(line_end + 2, head_end - line_end);
    std::string_view body = segment.substr(head_end + 4);
    std::string_view method = request_line.substr(0, request_line.find(' '));
    std::string_view target = request_line.substr(
        method.size() + 1 <= request_line.size() ? method.size() + 1 : request_line.size());
    target = target.substr(0, target.find(' '));
    std::string lower(headers);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    std::string added = std::string(kKeyHeader) + ": " + account.api_key + "\r\n" +
                        std::string(kTimeHeader) + ": " + std::string(kNowText) + "\r\n" +
                        SignatureLine(account, method, body);
    if (flags & 0x08) {
      std::string_view host;
      std::size_t at = lower.find("host:");
      if (at != std::string::npos && (at == 0 || lower[at - 1] == '\n')) {
        std::size_t end = headers.find("\r\n", at);
        host = headers.substr(at + 5, end == std::string_view::npos ? end : end - at - 5);
        while (!host.empty() && (host.front() == ' ' || host.front() == '\t'))
          host.remove_prefix(1);
        while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
      }
      std::string raw_nonce = Sha256Hex(std::string(segment) + std::to_string(index)).substr(0, 16);
      std::string nonce = EncodeBase64(raw_nonce);
      BoundRequest bound{kNowText, method, host, target, account.api_key, nonce, body};
      auto binding = SignBinding(bound, account.secret);
      if (binding.ok()) {
        added += std::string(kNonceHeader) + ": " + nonce + "\r\n" +
                 std::string(kBindingSignatureHeader) + ": " + *binding + "\r\n";
      }
    }
    if (!body.empty() && lower.find("content-length:") == std::string::npos &&
        lower.find("transfer-encoding:") == std::string::npos) {
      added += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    std::string out(segment.substr(0, line_end + 2));
    out += added;
    out += segment.substr(line_end + 2);
    return out;
  }

  std::uintmax_t StoreBytes() const {
    std::error_code ec;
    std::uintmax_t total = 0;
    for (const char* suffix : {"", "-wal"}) {
      std::uintmax_t n = std::filesystem::file_size(db_ + suffix, ec);
      if (!ec) total += n;
    }
    return total;
  }

  void Renew() {
    inputs_ = 0;
    app_ = nullptr;
    app_without_console_ = nullptr;
    state_.app = nullptr;
    harness_.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(db_ + suffix, ignored);
    }
    harness_ = std::make_unique<Harness>(db_);
    app_ = harness_->App(true);
    app_without_console_ = harness_->App(false);
    Populate();
  }

  // A few sets of the first account, with versions and one locked, so that
  // reads, history and restores have something to find.
  void Populate() {
    const std::string body = R"({"name":"web","key_values":{"MODE":"fast","PORT":"8080"}})";
    const std::string replaced = R"({"name":"web","key_values":{"MODE":"slow"}})";
    const std::string locked = R"({"name":"frozen","key_values":{"A":"1"}})";
    std::string requests;
    for (const auto& [method, target, payload] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"POST", "/configsets", body},
             {"POST", "/configsets", replaced},
             {"POST", "/configsets", locked},
             {"POST", "/configsets/frozen/locking", R"({"state":"locked"})"}}) {
      requests +=
          method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + payload + "\n~~\n";
    }
    std::string answers = Exchange(0, Signed(0, requests));
    if (answers.find(" 500 ") != std::string::npos) fuzz::Fail("populating: " + answers);
  }

  std::string dir_;
  std::string db_;
  HttpHost::State state_;
  std::unique_ptr<Harness> harness_;
  Application app_;
  Application app_without_console_;
  int inputs_ = 0;
};

// Reads `answers` as a sequence of HTTP/1.1 answers and checks each. An
// answer to HEAD announces a body it does not carry, which a reader cannot
// tell from the bytes alone: with HEAD in the input, framing is not judged.
void CheckAnswers(std::string_view answers, bool judge_framing) {
  while (!answers.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    std::size_t used = 0;
    while (!ec && !parser.is_done() && used < answers.size()) {
      used += parser.put(net::buffer(answers.data() + used, answers.size() - used), ec);
      if (ec == http::error::need_more) break;
    }
    if (!parser.is_header_done()) {
      if (judge_framing)
        fuzz::Fail("an answer that does not read as HTTP: " + std::string(answers));
      return;
    }
    const auto& answer = parser.get();
    fuzz::Check(answer.version() == 11, "an answer not in HTTP/1.1");
    fuzz::Check(answer.result_int() != 500,
                "a request answered 500: " + std::string(answers.substr(0, 2000)));
    if (!parser.is_done() && used == answers.size()) {
      // The connection closed after the last byte, which ends a body sent
      // without a length (a streamed answer to HTTP/1.0); any other body
      // is then cut short.
      beast::error_code at_end;
      parser.put_eof(at_end);
    }
    if (!parser.is_done()) {
      if (judge_framing) fuzz::Fail("an answer cut short: " + std::string(answers));
      return;
    }
    answers.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetClockForTesting(&FixedClock);
  SetLogOutput(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;  // one store for the whole run; removed at exit
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string bytes = (flags & 0x04) ? Fixture::Signed(flags, rest) : std::string(rest);
  std::string answers = fixture.Serve(flags, bytes);
  // To see what seeds reach: QUELTO_FUZZ_PRINT=1 http_request_fuzz -runs=0 DIR
  static const bool print = std::getenv("QUELTO_FUZZ_PRINT") != nullptr;
  if (print) std::fprintf(stderr, "---- %02x\n%s\n", flags, answers.c_str());
  CheckAnswers(answers, bytes.find("HEAD") == std::string::npos);
  return 0;
}
