// The web console as the real server serves it: its files with the
// security and cache headers, 304 on a matching tag, 404 and 405, and
// nothing at all with --no-console.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "loopback_http.h"
#include "server/console/console_assets.h"
#include "server_process.h"

namespace quelto::server {
namespace {

using namespace std::chrono_literals;
using quelto::testing::TempDir;
using testing::HttpAnswer;
using testing::HttpCall;
using testing::ServerProcess;

// The exact Content-Security-Policy that every console answer carries. The refusal test checks it
// on 301, 404 and 405 answers too, while answers outside /console/ carry none.
const std::string kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// Header names are looked up in lower case. A header that is absent reads as an empty string and
// so fails the match.
void ExpectPageHeaders(HttpAnswer& answer, const std::string& target) {
  EXPECT_EQ(answer.headers["content-security-policy"], kPolicy) << target;
  EXPECT_EQ(answer.headers["x-frame-options"], "DENY") << target;
  EXPECT_EQ(answer.headers["x-content-type-options"], "nosniff") << target;
  EXPECT_EQ(answer.headers["referrer-policy"], "no-referrer") << target;
}

// Finds the embedded console file by its path inside the console. On a miss it records a non-fatal
// failure and returns the first file, so the caller still gets a reference and the test goes on to
// report mismatches.
const ConsoleAsset& Asset(std::string_view path) {
  for (const ConsoleAsset& asset : ConsoleAssets()) {
    if (asset.path == path) return asset;
  }
  ADD_FAILURE() << "no console file " << path;
  return ConsoleAssets().front();
}

TEST(ConsoleSite, ServesEveryFileWithItsTypeAndHeaders) {
  TempDir dir;
  auto store = testing::MakeStore("sqlite", dir);
  ServerProcess server(*store);
  ASSERT_TRUE(server.started());
  // The startup log must announce the console at the loopback address with the chosen port within
  // ten seconds. If it does not, the server's stderr is printed.
  EXPECT_TRUE(server.process().WaitForOutput(
      "web console at http://127.0.0.1:" + std::to_string(server.port()) + "/console/", 10s, true))
      << server.process().Stderr();

  struct Case {
    std::string target;
    std::string file;
    std::string content_type;
  };
  // A query string does not change which file is served. The bare directory and its explicit
  // index.html both answer with index.html.
  const Case cases[] = {
      {"/console/", "index.html", "text/html; charset=utf-8"},
      {"/console/?next=sets", "index.html", "text/html; charset=utf-8"},
      {"/console/index.html", "index.html", "text/html; charset=utf-8"},
      {"/console/console.css", "console.css", "text/css; charset=utf-8"},
      {"/console/js/main.js", "js/main.js", "text/javascript; charset=utf-8"},
      {"/console/icon.svg", "icon.svg", "image/svg+xml"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = HttpCall(server.port(), "GET", c.target);
    ASSERT_EQ(answer.status, 200u) << c.target << answer.error;
    const ConsoleAsset& asset = Asset(c.file);
    EXPECT_EQ(answer.body, asset.bytes) << c.target;
    EXPECT_EQ(answer.headers["content-type"], c.content_type) << c.target;
    EXPECT_EQ(answer.headers["cache-control"], "no-cache") << c.target;
    EXPECT_EQ(answer.headers["etag"], asset.etag) << c.target;
    // Every tag has the same length, 34 characters, whatever the size of its file.
    EXPECT_EQ(answer.headers["etag"].size(), 34u) << c.target;
    EXPECT_FALSE(answer.headers["date"].empty()) << c.target;
    ExpectPageHeaders(answer, c.target);

    // A browser that holds the file asks with its tag and gets no body.
    for (const std::string& held :
         {std::string(asset.etag), "\"x\", W/" + std::string(asset.etag)}) {
      // The tag is sent first bare, then in a list after another tag with the weak prefix W/. Both
      // forms match, so each answers 304 and repeats the tag.
      HttpAnswer again = HttpCall(server.port(), "GET", c.target, "", {{"If-None-Match", held}});
      EXPECT_EQ(again.status, 304u) << c.target << " " << held;
      EXPECT_EQ(again.body, "") << c.target;
      EXPECT_EQ(again.headers["etag"], asset.etag) << c.target;
    }
    // A tag that matches nothing gets the full file again.
    HttpAnswer stale = HttpCall(server.port(), "GET", c.target, "", {{"If-None-Match", "\"0\""}});
    EXPECT_EQ(stale.status, 200u) << c.target;
  }
  // The tag follows the bytes: two files with different bytes never share one.
  EXPECT_NE(Asset("index.html").etag, Asset("console.css").etag);
}

TEST(ConsoleSite, RefusesWhatItDoesNotServe) {
  TempDir dir;
  auto store = testing::MakeStore("sqlite", dir);
  ServerProcess server(*store);
  ASSERT_TRUE(server.started());
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string location;
  };
  // /console without its slash redirects and keeps the query. Dot segments and percent-encoded
  // names are not resolved to a file and answer 404. POST and DELETE answer 405.
  const Case cases[] = {
      {"GET", "/console", 301, "/console/"},
      {"GET", "/console?a=1", 301, "/console/?a=1"},
      {"GET", "/console/nope.js", 404, ""},
      {"GET", "/console/js/", 404, ""},
      {"GET", "/console/../console/index.html", 404, ""},
      {"GET", "/console/%69ndex.html", 404, ""},
      {"POST", "/console/", 405, ""},
      {"DELETE", "/console/index.html", 405, ""},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = HttpCall(server.port(), c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
    // Refusals carry a Location only on the redirects, never a CORS origin, and always the page
    // headers.
    EXPECT_EQ(answer.headers["location"], c.location) << c.target;
    EXPECT_EQ(answer.headers["access-control-allow-origin"], "") << c.target;
    ExpectPageHeaders(answer, c.target);
  }
  // Paths that merely begin alike are the service's, not the console's.
  HttpAnswer other = HttpCall(server.port(), "GET", "/consoles");
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(other.body, "404 page not found\n");
  EXPECT_EQ(other.headers["content-security-policy"], "");

  // HEAD goes over a raw socket so the exact bytes can be checked. It must show a 200 status and
  // the Content-Length of index.html, with no page markup after the headers.
  testing::RawAnswer head = testing::RawExchange(
      server.port(), "HEAD /console/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 5000ms);
  EXPECT_TRUE(head.received.starts_with("HTTP/1.1 200 OK\r\n")) << head.received;
  EXPECT_NE(head.received.find("Content-Length: " + std::to_string(Asset("index.html").bytes.size())),
            std::string::npos)
      << head.received;
  EXPECT_EQ(head.received.find("<html"), std::string::npos) << head.received;
}

TEST(ConsoleSite, NoConsoleServesNothingThere) {
  TempDir dir;
  auto store = testing::MakeStore("sqlite", dir);
  // With --no-console the startup log never names the console, and each console path falls through
  // to the service's plain 404. The API still answers, asking for credentials with a 401.
  ServerProcess server(*store, {"--no-console"});
  ASSERT_TRUE(server.started());
  EXPECT_EQ(server.process().Stderr().find("web console"), std::string::npos);
  for (const std::string target : {"/console/", "/console", "/console/js/main.js"}) {
    HttpAnswer answer = HttpCall(server.port(), "GET", target);
    EXPECT_EQ(answer.status, 404u) << target;
    EXPECT_EQ(answer.body, "404 page not found\n") << target;
    EXPECT_EQ(answer.headers["content-security-policy"], "") << target;
  }
  // The service itself still answers.
  EXPECT_EQ(HttpCall(server.port(), "GET", "/configsets").status, 401u);
}

}  // namespace
}  // namespace quelto::server
