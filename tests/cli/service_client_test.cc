// The service client against a scripted loopback server: what is sent, how
// replies are decoded, and how failures read.
#include "cli/service_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "cli/api_error.h"
#include "client_credentials.h"
#include "model/rfc3339.h"
#include "model/signature.h"
#include "support/scripted_http_server.h"

namespace quelto::cli {
namespace {

using quelto::testing::RecordedRequest;
using quelto::testing::Reply;
using quelto::testing::ScriptedHttpServer;
using quelto::testing::ScriptedResponse;
using testing::kSecret;

// Every signed request in these tests uses this pair: the key is what ExpectCanonicallySigned
// expects on the wire, and the same kSecret is passed to VerifyRequest.
const apiCredentials kCredentials{"KEY-1", kSecret};
// This is a complete config set reply; POST tests read account_id "acc" back from it to prove the
// reply was decoded.
constexpr char kConfigSetJson[] =
    R"({"account_id":"acc","name":"web","key_values":{"A":"1"},"state":"writable","hash":"h"})";

// The three signature headers verify for this method and body, and the time
// is a canonical UTC text.
void ExpectCanonicallySigned(const RecordedRequest& r, const std::string& method,
                             const std::string& body) {
  // An ASSERT in a void helper only returns from the helper, so a missing header stops the
  // dereferences below while the calling test carries on.
  ASSERT_NE(r.Header("X-Quelto-Key"), nullptr);
  ASSERT_NE(r.Header("X-Quelto-Time"), nullptr);
  ASSERT_NE(r.Header("X-Quelto-Signature"), nullptr);
  EXPECT_EQ(*r.Header("X-Quelto-Key"), "KEY-1");
  const std::string& time = *r.Header("X-Quelto-Time");
  // Twenty characters ending in 'Z' fits a seconds-precision UTC stamp: 4+1+2+1+2 for the date, 1
  // for 'T', 2+1+2+1+2 for the time, then 'Z'.
  EXPECT_EQ(time.size(), 20u) << time;
  EXPECT_EQ(time.back(), 'Z') << time;
  // The signature's fixed length is checked on its own, so a truncated or re-encoded header fails
  // with a plain length mismatch before verification is tried.
  EXPECT_EQ(r.Header("X-Quelto-Signature")->size(), 88u);
  // Verification is checked against the current clock, so the sent time must fall inside whatever
  // window VerifyRequest allows. The body given here must be byte-identical to the body that went
  // out.
  Status verified =
      VerifyRequest(method, time, *r.Header("X-Quelto-Signature"), body, kSecret, NowUtc());
  EXPECT_TRUE(verified.ok()) << verified.message();
}

// This applies to a request that reached a different origin, where none of the three signature
// headers may appear.
void ExpectUnsigned(const RecordedRequest& r) {
  EXPECT_FALSE(r.HasHeader("X-Quelto-Key"));
  EXPECT_FALSE(r.HasHeader("X-Quelto-Time"));
  EXPECT_FALSE(r.HasHeader("X-Quelto-Signature"));
}

class ServiceClient : public ::testing::Test {
 protected:
  // Both spellings are set, with overwrite on, because either may be the one consulted, and a
  // proxy would turn loopback tests into network calls.
  void SetUp() override {
    // Loopback requests must not wander to a proxy named by the environment.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

  // A name that cannot be placed in a URL makes NewEnvRequest fail, and that error is returned
  // before doRequest runs. The name test relies on this when it counts server requests.
  Status Get(const std::string& name, ConfigMap& out, const TransportLimits& limits = {}) {
    Result<HttpRequest> request = NewEnvRequest(server_.BaseUrl(), name);
    if (!request.ok()) return request.error();
    return doRequest(*request, kCredentials, "", out, limits);
  }

  // The body is passed through as given, so tests can compare it byte for byte with what the
  // server recorded.
  Status Post(const std::string& body, ConfigMap& out) {
    return doRequest(NewImportRequest(server_.BaseUrl()), kCredentials, body, out);
  }

  // A fresh server comes with each test object. Enqueued replies are answered in order, which the
  // redirect tests rely on to script a chain.
  ScriptedHttpServer server_;
};

// The reply has an unknown "extra" member and text after the JSON value. Success here shows that
// both are ignored once the known fields are read.
TEST_F(ServiceClient, GetIsSignedOverAnEmptyBodyAndDecodesTheReply) {
  server_.Enqueue(
      Reply(200, std::string(R"({"name":"web","extra":{"x":[1]},"key_values":{"A":"1"}})") +
                     " trailing text"));
  ConfigMap cfg;
  ASSERT_TRUE(Get("web", cfg).ok());
  EXPECT_EQ(cfg.name, "web");
  EXPECT_EQ(cfg.key_values, (KeyValues{{"A", "1"}}));

  std::vector<RecordedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/configsets/web");
  EXPECT_EQ(requests[0].body, "");
  // A GET has no body, so it must carry no Content-Type either.
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  ExpectCanonicallySigned(requests[0], "GET", "");
}

// A 5000-byte value pushes the body past the size where a library would add Expect. The checks
// then require that exactly the signed bytes arrived, with no Expect or Content-Type header.
TEST_F(ServiceClient, PostSendsExactlyTheSignedBytesWithoutContentTypeOrExpect) {
  // Large enough that an HTTP library would ask "Expect: 100-continue".
  std::string body = std::string(R"({"account_id":"","name":"big","key_values":{"K":")") +
                     std::string(5000, 'x') + R"("},"state":"writable","hash":""})";
  server_.Enqueue(Reply(200, kConfigSetJson));
  ConfigMap reply;
  ASSERT_TRUE(Post(body, reply).ok());
  EXPECT_EQ(reply.account_id, "acc");

  std::vector<RecordedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/configsets");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_FALSE(requests[0].HasHeader("Content-Type"));
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
  ExpectCanonicallySigned(requests[0], "POST", body);
}

TEST_F(ServiceClient, ABadSecretFailsBeforeAnythingIsSent) {
  ConfigMap cfg;
  // "not base64!" cannot be decoded as a secret, so signing fails and nothing reaches the server.
  Status status =
      doRequest(NewImportRequest(server_.BaseUrl()), {"KEY-1", "not base64!"}, "{}", cfg);
  ASSERT_FALSE(status.ok());
  // rfind(prefix, 0) == 0 is a starts-with test; the byte offset that follows in the message
  // varies.
  EXPECT_EQ(status.error().message().rfind("illegal base64 data at input byte ", 0), 0u)
      << status.error().message();
  EXPECT_TRUE(server_.Requests().empty());
}

// Percent-encoding is applied only where needed. The valid escape in "a%41" is kept as typed, a
// space, '?' and '#' become %20, %3F and %23, and "é" becomes its two UTF-8 bytes %C3%A9. Broken
// escapes and a newline are rejected with a parse error.
TEST_F(ServiceClient, NamesAreSentAsTypedButCannotAddressAnotherResource) {
  struct Case {
    std::string name, target;
  };
  for (const Case& c : std::vector<Case>{{"web_1-x", "/configsets/web_1-x"},
                                         {"a%41", "/configsets/a%41"},
                                         {"a b?c#d", "/configsets/a%20b%3Fc%23d"},
                                         {"é", "/configsets/%C3%A9"}}) {
    server_.Enqueue(Reply(200, "{}"));
    ConfigMap cfg;
    ASSERT_TRUE(Get(c.name, cfg).ok()) << c.name;
    EXPECT_EQ(server_.Requests().back().target, c.target);
  }
  for (std::string bad : {"a%zz", "a%4", "%", "a\nb"}) {
    ConfigMap cfg;
    Status status = Get(bad, cfg);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.error().message().rfind("parse \"" + server_.BaseUrl() + "/configsets/", 0),
              0u)
        << status.error().message();
  }
  // Four requests means only the four good names were sent; each bad name failed while its URL was
  // being built.
  EXPECT_EQ(server_.Requests().size(), 4u);
}

struct ReplyCase {
  ScriptedResponse response;
  std::string error;  // the exact text; "*json*" for any JSON reader error
};

// This fixture inherits the no-proxy setup and the per-test server from ServiceClient, so each
// table row gets a fresh server.
class ReplyDecoding : public ServiceClient, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyDecoding, GivesTheErrorText) {
  server_.Enqueue(GetParam().response);
  ConfigMap cfg;
  Status status = Get("web", cfg);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(status.ok()) << status.message();
    return;
  }
  ASSERT_FALSE(status.ok());
  std::string want = GetParam().error;
  // "ADDR" stands for the full URL that was requested; 4 is the length of the marker. The server's
  // port changes from run to run, so it cannot be written into the table.
  if (size_t at = want.find("ADDR"); at != std::string::npos) {
    want.replace(at, 4, server_.BaseUrl() + "/configsets/web");
  }
  const std::string& message = status.error().message();
  // The JSON reader's exact wording is not pinned. Its first line must be non-empty and must not
  // look like an APIError, and everything from the first newline on must equal the case's suffix
  // (substr(6) drops "*json*"). For a bare "*json*" with no newline, line_end is the message size,
  // so both sides are empty.
  if (want.starts_with("*json*")) {
    // The JSON reader's text on the first line, then what the case adds.
    const size_t line_end = std::min(message.find('\n'), message.size());
    EXPECT_EQ(message.substr(0, line_end).find("Error:"), std::string::npos) << message;
    EXPECT_GT(line_end, 0u) << message;
    EXPECT_EQ(message.substr(line_end), want.substr(6)) << message;
  } else {
    EXPECT_EQ(message, want);
  }
}

// A Raw response is sent byte for byte, which lets a case choose its own reason phrase or a
// malformed status line.
ScriptedResponse Raw(std::string bytes) {
  ScriptedResponse r;
  r.raw = std::move(bytes);
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyDecoding,
    ::testing::Values(
        ReplyCase{Reply(200, kConfigSetJson), ""}, ReplyCase{Reply(399, "{}"), ""},
        ReplyCase{Reply(200, ""), "EOF"}, ReplyCase{Reply(200, "<html>"), "*json*"},
        ReplyCase{Reply(200, R"({"name":5})"), "*json*"},
        ReplyCase{Reply(404, R"({"errors":[{"status":"Not Found","code":404}]})"),
                  "Error: 404 Not Found\nNot Found\n"},
        ReplyCase{Reply(401, R"({"errors":[{"status":"Invalid API key or secret","code":401}]})"),
                  "Error: 401 Unauthorized\nInvalid API key or secret\n"},
        ReplyCase{Reply(400, R"({"errors":[{"status":"a","code":1},{"status":"b"}]} junk)"),
                  "Error: 400 Bad Request\na\nb\n"},
        ReplyCase{Reply(500, R"({"errors":[]})"), "Error: 500 Internal Server Error\n"},
        ReplyCase{Reply(500, "{}"), "Error: 500 Internal Server Error\n"},
        ReplyCase{
            Raw("HTTP/1.1 418 I'm a teapot\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"),
            "Error: 418 I'm a teapot\n"},
        // not the service's error body: the reader's text, then status and address
        ReplyCase{Reply(404, "404 page not found\n"), "*json*\nHTTP 404 Not Found from ADDR"},
        ReplyCase{Raw("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 6\r\nConnection: close\r\n\r\n"
                      "<html>"),
                  "*json*\nHTTP 502 Bad Gateway from ADDR"},
        ReplyCase{Reply(500, ""), "EOF\nHTTP 500 Internal Server Error from ADDR"},
        ReplyCase{Reply(404, "[1]"), "*json*\nHTTP 404 Not Found from ADDR"},
        ReplyCase{Reply(404, R"({"errors":"no"})"), "*json*\nHTTP 404 Not Found from ADDR"},
        ReplyCase{Reply(404, R"({"errors":[{"status":7}]})"),
                  "*json*\nHTTP 404 Not Found from ADDR"},
        ReplyCase{Raw("garbage\r\n\r\n"), "*json*"},
        // texts from the network never carry control characters to the terminal
        ReplyCase{Raw("HTTP/1.1 400 \x1b]0;owned\x07\x1b[2J\r\nContent-Length: 2\r\n"
                      "Connection: close\r\n\r\n{}"),
                  "Error: 400 \\x1b]0;owned\\x07\\x1b[2J\n"},
        ReplyCase{Reply(403, "{\"errors\":[{\"status\":\"a\\u001b[31mb\\nfake line\\u009bc\"}]}"),
                  "Error: 403 Forbidden\na\\x1b[31mb\\nfake line\\xc2\\x9bc\n"},
        ReplyCase{
            Raw("HTTP/1.1 503 \x1b[5mdown\r\nContent-Length: 1\r\nConnection: close\r\n\r\n<"),
            "*json*\nHTTP 503 \\x1b[5mdown from ADDR"},
        ReplyCase{Reply(200, "\x1b[31m"),
                  "invalid character '\\x1b' looking for beginning of value"}));

// Error() writes "Error: ", the status and a newline, then each entry's text with its own newline.
// An entry with empty text still adds a newline, hence "one\n\n"; codes are never printed.
TEST(APIErrorText, StatusLineThenEachEntry) {
  EXPECT_EQ((APIError{"404 Not Found", {{"Not Found", 404}}}.Error()),
            "Error: 404 Not Found\nNot Found\n");
  EXPECT_EQ((APIError{"409 Conflict", {}}.Error()), "Error: 409 Conflict\n");
  EXPECT_EQ((APIError{"400 Bad Request", {{"one", 1}, {"", 2}}}.Error()),
            "Error: 400 Bad Request\none\n\n");
}

// Binding port 0 makes the system pick a free loopback port. The port is read back and the socket
// is closed, leaving a port the caller expects nothing to listen on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(ServiceClient, TransportFailureNamesMethodAddressAndCause) {
  const std::string address = "127.0.0.1:" + std::to_string(ClosedPort());
  ConfigMap cfg;
  Status status = doRequest(NewImportRequest("http://" + address), kCredentials, "{}", cfg);
  ASSERT_FALSE(status.ok());
  // The message is the method word, the quoted URL with the import path added, ": ", then the
  // cause text tested in send_failure_test.
  EXPECT_EQ(status.error().message(), "Post \"http://" + address + "/configsets\": dial tcp " +
                                          address + ": connect: connection refused");
}

// A backlog of 0 plus several pending non-blocking connects fills the accept queue. With nothing
// accepting, the client's handshake gets no reply, and the 300 ms connect limit fires.
TEST_F(ServiceClient, AConnectionNeverAcceptedTimesOutByItsName) {
  // A listener whose accept queue is full answers no further handshake.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> queued;
  // Several connects are queued instead of one because the system may still admit a pending
  // connection at backlog 0.
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
  }
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  Result<HttpRequest> request = NewEnvRequest("http://" + host, "web");
  ASSERT_TRUE(request.ok());
  TransportLimits limits;
  limits.connect_timeout_ms = 300;
  // The total limit is far above the connect limit, so the connect limit fires first and reads as
  // "connect: connection timed out" rather than libcurl's timeout text.
  limits.total_timeout_ms = 5000;
  ConfigMap cfg;
  Status status = doRequest(*request, kCredentials, "", cfg, limits);
  // The sockets are closed before the assertions, so a failed ASSERT cannot leave them open for
  // later tests.
  for (int fd : queued) ::close(fd);
  ::close(listener);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "Get \"http://" + host + "/configsets/web\": dial tcp " +
                                          host + ": connect: connection timed out");
}

// The server takes the request and never answers, so only the total limit can end the call. Only
// the message prefix is checked, and the 10-second bound shows the limit was not ignored.
TEST_F(ServiceClient, AServerThatNeverAnswersHitsTheTimeLimit) {
  ScriptedResponse hang;
  hang.hang = true;
  server_.Enqueue(hang);
  TransportLimits limits;
  limits.total_timeout_ms = 300;
  ConfigMap cfg;
  auto start = std::chrono::steady_clock::now();
  Status status = Get("web", cfg, limits);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message().rfind("Get \"" + server_.BaseUrl() + "/configsets/web\": ", 0),
            0u)
      << status.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// After a 303, the redirect is followed as a GET with an empty body, and it is signed afresh for
// GET over that empty body. The relative Location is resolved against the service address.
TEST_F(ServiceClient, SeeOtherTurnsThePostIntoAGetSignedForIt) {
  server_.Enqueue(Reply(303, "", {{"Location", "/configsets/web"}}));
  server_.Enqueue(Reply(200, kConfigSetJson));
  ConfigMap reply;
  ASSERT_TRUE(Post(R"({"name":"web"})", reply).ok());
  std::vector<RecordedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/configsets/web");
  EXPECT_EQ(requests[1].body, "");
  ExpectCanonicallySigned(requests[1], "GET", "");
}

// 307 and 308 keep the method and body, each re-signed. The same server serves both rounds, so
// back() is always the latest request.
TEST_F(ServiceClient, TemporaryRedirectResendsMethodAndBody) {
  for (int code : {307, 308}) {
    server_.Enqueue(Reply(code, "", {{"Location", server_.BaseUrl() + "/v2/configsets"}}));
    server_.Enqueue(Reply(200, kConfigSetJson));
    ConfigMap reply;
    ASSERT_TRUE(Post(R"({"name":"web"})", reply).ok());
    RecordedRequest second = server_.Requests().back();
    EXPECT_EQ(second.method, "POST");
    EXPECT_EQ(second.target, "/v2/configsets");
    EXPECT_EQ(second.body, R"({"name":"web"})");
    ExpectCanonicallySigned(second, "POST", R"({"name":"web"})");
  }
}

// The chain goes from the service to another port (a different origin) and back again. The stop
// elsewhere must be unsigned and keeps its query, while the return to the service origin is signed
// again.
TEST_F(ServiceClient, SignatureHeadersNeverLeaveTheServiceOrigin) {
  ScriptedHttpServer elsewhere;  // another port: another origin
  elsewhere.Enqueue(Reply(302, "", {{"Location", server_.BaseUrl() + "/configsets/back"}}));
  server_.Enqueue(Reply(301, "", {{"Location", elsewhere.BaseUrl() + "/configsets/web?x=1"}}));
  server_.Enqueue(Reply(200, kConfigSetJson));
  ConfigMap cfg;
  ASSERT_TRUE(Get("web", cfg).ok());
  ASSERT_EQ(elsewhere.Requests().size(), 1u);
  EXPECT_EQ(elsewhere.Requests()[0].target, "/configsets/web?x=1");
  ExpectUnsigned(elsewhere.Requests()[0]);
  ASSERT_EQ(server_.Requests().size(), 2u);
  ExpectCanonicallySigned(server_.Requests()[1], "GET", "");
}

// Every request is answered with a redirect to the same URL. Eleven requests are the original plus
// ten followed redirects before the client gives up with an error.
TEST_F(ServiceClient, StopsAfterTenRedirects) {
  server_.SetHandler([this](const RecordedRequest&) {
    return Reply(302, "", {{"Location", server_.BaseUrl() + "/configsets/web"}});
  });
  ConfigMap cfg;
  Status status = Get("web", cfg);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message().find("stopped after 10 redirects"), std::string::npos)
      << status.error().message();
  EXPECT_EQ(server_.Requests().size(), 11u);
}

// A 3xx reply with no Location is not followed; its body is decoded as the answer.
TEST_F(ServiceClient, ARedirectWithoutLocationIsTheReply) {
  server_.Enqueue(Reply(302, kConfigSetJson));
  ConfigMap cfg;
  ASSERT_TRUE(Get("web", cfg).ok());
  EXPECT_EQ(cfg.name, "web");
}

}  // namespace
}  // namespace quelto::cli
