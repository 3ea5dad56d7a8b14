// quelto-server over TLS: start-up checks of the certificate and key,
// HTTPS with a chain, failed handshakes, the SIGHUP swap; the start-up
// warning for plain HTTP; and the JSON request log.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "loopback_http.h"
#include "loopback_https.h"
#include "server/admin/serve_command.h"
#include "server_process.h"
#include "support/test_certificates.h"

namespace quelto::server {
namespace {

using namespace std::chrono_literals;
using quelto::testing::RunSubprocess;
using quelto::testing::ServerCertificateOptions;
using quelto::testing::SubprocessOptions;
using quelto::testing::TempDir;
using quelto::testing::TestAuthority;
using quelto::testing::TlsFiles;
using quelto::testing::WriteTlsFiles;
using testing::BinaryPath;
using testing::HttpCall;
using testing::RawExchange;
using testing::ServerProcess;
using testing::StoreUnderTest;
using testing::TlsSession;

// The search resumes one character after each match, so overlapping matches count: "aa" in "aaaa"
// is found at 0, 1 and 2, giving 3. An empty needle matches at every position, giving text.size()
// + 1.
std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The common name is what TlsSession::peer_name reports, which lets tests tell which certificate a
// handshake used. with_intermediate issues through an intermediate, so the server must send a
// chain.
ServerCertificateOptions Named(const std::string& name, bool with_intermediate = false) {
  ServerCertificateOptions options;
  options.common_name = name;
  options.with_intermediate = with_intermediate;
  return options;
}

// Each case runs "serve" with one bad or incomplete pair. File problems exit with 1, naming the
// flag and path. A lone --tls-cert exits with 2 as a usage error.
TEST(TlsStart, AMissingUnreadableOrMismatchedPairStopsTheStartNamingTheFile) {
  TempDir dir;
  TestAuthority authority;
  TlsFiles good = WriteTlsFiles(dir, "good", authority, authority.IssueServer());
  TlsFiles other = WriteTlsFiles(dir, "other", authority, authority.IssueServer());
  std::string garbage = dir.WriteFile("garbage.pem", "not a PEM file\n");
  std::string missing = dir.Join("missing.pem");
  // A path that exists but is a directory gives the key file an "Is a directory" error instead of
  // "no such file".
  std::string directory = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--tls-cert", missing, "--tls-key", good.key_file},
       1,
       "--tls-cert " + missing + ": No such file or directory"},
      {{"--tls-cert", good.cert_file, "--tls-key", directory},
       1,
       "--tls-key " + directory + ": Is a directory"},
      {{"--tls-cert", garbage, "--tls-key", good.key_file},
       1,
       "--tls-cert " + garbage + ": no usable PEM certificate"},
      {{"--tls-cert", good.cert_file, "--tls-key", garbage},
       1,
       "--tls-key " + garbage + ": no usable PEM private key"},
      {{"--tls-cert", good.cert_file, "--tls-key", other.key_file},
       1,
       "--tls-key " + other.key_file + ": the key does not match the certificate in " +
           good.cert_file},
      {{"--tls-cert", good.cert_file}, 2, "--tls-cert and --tls-key go together"},
  };
  for (const Case& c : cases) {
    SubprocessOptions options;
    // Port 0 on loopback avoids clashes if the server did start. The 20 s limit bounds a run that
    // fails to stop on the bad pair.
    options.args = {"serve", "--listen", "127.0.0.1:0", "--store", "sqlite:" + dir.Join("q.db")};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    options.time_limit = 20s;
    auto result = RunSubprocess(BinaryPath("quelto-server"), options);
    EXPECT_EQ(result.exit_status, c.status) << result.Describe();
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.message << "\n"
                                                             << result.Describe();
  }
}

class TlsServer : public ::testing::Test {
 protected:
  StoreUnderTest Store() { return {"sqlite:" + dir_.Join("quelto.db"), ""}; }

  TempDir dir_;
  TestAuthority authority_;
};

TEST_F(TlsServer, ServesHttpsWithAChainAndShrugsOffFailedHandshakes) {
  TlsFiles files =
      WriteTlsFiles(dir_, "chain", authority_, authority_.IssueServer(Named("first", true)));
  ServerProcess server(Store(), {"--tls-cert", files.cert_file, "--tls-key", files.key_file});
  ASSERT_TRUE(server.started());
  // peer_name "first" comes from the leaf certificate, reached through the intermediate, with the
  // client trusting only the root in ca_file.
  TlsSession session(server.port(), files.ca_file);
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session.peer_name(), "first");
  auto answer = session.Call("GET", "/configsets");
  // No credential is sent, so 401 with an "errors" body shows that HTTP is being answered over the
  // TLS connection.
  EXPECT_EQ(answer.status, 401u) << answer.error;
  EXPECT_NE(answer.body.find("\"errors\""), std::string::npos);

  // Plain HTTP to the TLS port, and a client that does not trust the
  // authority: each handshake fails and costs one log line.
  auto plain = RawExchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  // The server answers plain HTTP on the TLS port with no HTTP status line.
  EXPECT_EQ(plain.received.find("HTTP/1.1"), std::string::npos);
  TestAuthority stranger("Someone Else");
  std::string stranger_ca = dir_.WriteFile("stranger.pem", stranger.CertificatePem());
  TlsSession untrusting(server.port(), stranger_ca);
  EXPECT_FALSE(untrusting.ok());
  // The third argument is the host name to verify; the certificate does not name it, so the
  // handshake fails on the client side.
  TlsSession wrong_name(server.port(), files.ca_file, "example.com");
  EXPECT_FALSE(wrong_name.ok());

  // The session under way and new ones are served as before.
  EXPECT_EQ(session.Call("GET", "/configsets").status, 401u);
  TlsSession again(server.port(), files.ca_file);
  EXPECT_EQ(again.Call("GET", "/configsets").status, 401u) << again.error();
  // The pause lets the server log the failed handshakes before stderr is read. The expected 3
  // comes from the plain request, the untrusting client and the wrong-name client.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Count(server.process().Stderr(), "TLS handshake with 127.0.0.1 failed"), 3u)
      << server.process().Stderr();
}

TEST_F(TlsServer, SighupSwapsThePairForNewHandshakesAndKeepsLiveConnections) {
  TlsFiles files = WriteTlsFiles(dir_, "swap", authority_, authority_.IssueServer(Named("first")));
  ServerProcess server(Store(), {"--tls-cert", files.cert_file, "--tls-key", files.key_file});
  ASSERT_TRUE(server.started());
  TlsSession kept(server.port(), files.ca_file);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept.Call("GET", "/credentials").status, 401u);

  auto second = authority_.IssueServer(Named("second"));
  // These are the same paths the server was started with; SIGHUP makes it read them again.
  dir_.WriteFile("swap-cert.pem", second.certificate);
  dir_.WriteFile("swap-key.pem", second.key);
  ASSERT_TRUE(server.process().Signal(SIGHUP));
  ASSERT_TRUE(server.process().WaitForOutput("TLS certificate and key read again", 10s, true))
      << server.process().Stderr();
  TlsSession fresh(server.port(), files.ca_file);
  // The new handshake gets "second", while kept, whose handshake happened earlier, still reports
  // "first" and is still served.
  EXPECT_EQ(fresh.peer_name(), "second") << fresh.error();
  EXPECT_EQ(kept.peer_name(), "first");
  EXPECT_EQ(kept.Call("GET", "/credentials").status, 401u);

  // A bad new pair is logged and the previous one stays in use.
  dir_.WriteFile("swap-key.pem", "broken\n");
  // The key file is now unreadable as a key while the certificate is still "second", so the reload
  // must fail as a whole.
  ASSERT_TRUE(server.process().Signal(SIGHUP));
  ASSERT_TRUE(server.process().WaitForOutput("TLS reload failed", 10s, true))
      << server.process().Stderr();
  TlsSession after(server.port(), files.ca_file);
  // After the failed reload, new handshakes still get the pair loaded by the first SIGHUP.
  EXPECT_EQ(after.peer_name(), "second") << after.error();
  EXPECT_EQ(after.Call("GET", "/credentials").status, 401u);
  EXPECT_EQ(kept.Call("GET", "/credentials").status, 401u);
}

// Every 127.x address and ::1 gets no warning. The wildcard addresses and an ordinary address get
// a warning that names the TLS flags.
TEST(PlainHttpWarning, OnlyOffLoopback) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", false}, {"127.9.9.9", false}, {"::1", false},
      {"0.0.0.0", true},    {"::", true},         {"192.0.2.7", true},
  };
  for (const auto& [address, warned] : cases) {
    std::string warning = PlainHttpWarning(boost::asio::ip::make_address(address));
    EXPECT_EQ(!warning.empty(), warned) << address;
    if (warned) {
      EXPECT_NE(warning.find("--tls-cert/--tls-key"), std::string::npos);
    }
  }
}

TEST(JsonRequestLog, OneObjectPerLineWithoutQueriesOrSignatures) {
  TempDir dir;
  StoreUnderTest store{"sqlite:" + dir.Join("quelto.db"), ""};
  Credentials credential = testing::IssueWithAdmin(store, "json-log@example.com");
  ServerProcess server(store, {"--log-format", "json"});
  ASSERT_TRUE(server.started());
  // The query carries a value that must not appear in the log; only the path without the query is
  // expected.
  EXPECT_EQ(HttpCall(server.port(), "GET", "/configsets/web?token=hunter2").status, 401u);
  EXPECT_EQ(testing::SignedCall(server.port(), credential, "GET", "/configsets/missing").status,
            404u);
  // The path holds a raw multibyte sequence. The log text must not contain those bytes, yet
  // requests[2]'s path parses back to them, so the log writes them in escaped JSON form.
  EXPECT_EQ(HttpCall(server.port(), "GET",
                     "/a\xE2\x80\xA8"
                     "b")
                .status,
            404u);
  // Stopping the server and waiting for it makes its stderr complete before the log is read.
  server.process().Signal(SIGTERM);
  server.process().Wait(20s);
  std::string log = server.process().Stderr();
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find(credential.Secret), std::string::npos);
  EXPECT_EQ(log.find("\xE2\x80\xA8"), std::string::npos);
  std::vector<nlohmann::json> requests;
  std::istringstream lines(log);
  // Every stderr line, request or not, must parse as a JSON object with string "time" and "level".
  // Request lines are picked out by their "method" key.
  for (std::string line; std::getline(lines, line);) {
    auto object = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(object.is_object()) << line;
    EXPECT_TRUE(object["time"].is_string()) << line;
    EXPECT_TRUE(object["level"].is_string()) << line;
    if (object.contains("method")) requests.push_back(object);
  }
  ASSERT_EQ(requests.size(), 3u) << log;
  EXPECT_EQ(requests[0]["path"], "/configsets/web");
  EXPECT_EQ(requests[0]["status"], 401);
  EXPECT_EQ(requests[0]["remote"], "127.0.0.1");
  EXPECT_TRUE(requests[0]["duration_ms"].is_number());
  // The unsigned request carries no "account" key, while the signed one below names the account
  // that signed it.
  EXPECT_FALSE(requests[0].contains("account"));
  EXPECT_EQ(requests[1]["path"], "/configsets/missing");
  EXPECT_EQ(requests[1]["status"], 404);
  EXPECT_EQ(requests[1]["account"], "json-log@example.com");
  EXPECT_EQ(requests[1]["level"], "info");
  EXPECT_EQ(requests[2]["path"],
            "/a\xE2\x80\xA8"
            "b");
}

}  // namespace
}  // namespace quelto::server
