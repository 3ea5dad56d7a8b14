// The real `quelto` against the real quelto-server over TLS: the CA file
// and endpoint settings carry a session end to end, and every verification
// problem stops the command before a signed request leaves, naming it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "server_process.h"
#include "support/scripted_http_server.h"
#include "support/test_certificates.h"

namespace quelto::server {
namespace {

using namespace std::chrono_literals;
using quelto::testing::RunSubprocess;
using quelto::testing::ScriptedHttpServer;
using quelto::testing::ServerCertificateOptions;
using quelto::testing::SubprocessOptions;
using quelto::testing::SubprocessResult;
using quelto::testing::TempDir;
using quelto::testing::TestAuthority;
using quelto::testing::TlsFiles;
using quelto::testing::WriteTlsFiles;
using testing::BinaryPath;
using testing::ServerProcess;
using testing::StoreUnderTest;

// A TLS listener on 127.0.0.1 that answers every request on it with one
// fixed response and closes; enough to play a service that redirects.
class TlsResponder {
 public:
  // Every setup step is chained into ok_ with &&, so any failure leaves ok_ false and no serving
  // thread starts. Binding to port 0 on loopback lets the kernel pick a free port, which
  // getsockname then reads back into address. If bind or an earlier step fails, getsockname never
  // runs and port_ stays 0 from the zeroed address.
  TlsResponder(const TlsFiles& files, std::string response) : response_(std::move(response)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = ctx_ != nullptr &&
          SSL_CTX_use_certificate_chain_file(ctx_, files.cert_file.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, files.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // length is both the size passed to bind and the in/out size that getsockname fills in.
    ok_ = ok_ && fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          listen(fd_, 4) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
    // Serve uses fd_ and ctx_, so the thread starts only after both are known to be usable.
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  // stop_ is set first, so the loop sees it within one 50 ms poll. The join comes before close, so
  // the thread never polls or accepts on a closed descriptor. The context is freed last, after no
  // SSL object can still refer to it.
  ~TlsResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }

  bool ok() const { return ok_; }
  unsigned short port() const { return port_; }
  // Counts only connections whose handshake succeeded and that were sent the response; failed
  // handshakes are not counted.
  int served() const { return served_; }

 private:
  // poll waits at most 50 ms, so stop_ is checked at least that often. The 60 s deadline ends the
  // loop even if the destructor never runs.
  void Serve() {
    // Bounded: the test is over long before this.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      // A 5 second receive timeout bounds each SSL_read, so a client that stops sending cannot
      // hold the single serving thread for long.
      timeval limit{5, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        // Reads until the blank line that ends the headers, 64 KiB, a read error or the timeout.
        // The request is never inspected; each connection gets the same fixed response.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        // The whole response goes out in one SSL_write, followed by a one-sided close_notify, with
        // no wait for the client's reply.
        SSL_write(ssl, response_.data(), static_cast<int>(response_.size()));
        SSL_shutdown(ssl);
        ++served_;
      }
      // Runs whether or not the handshake succeeded, so a failed client leaks neither the SSL
      // object nor its socket.
      SSL_free(ssl);
      close(client);
    }
  }

  std::string response_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  unsigned short port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// dir_ holds the store and the TLS files, home_ is the client's home and working directory, and
// authority_ is the test CA that signs the server certificates.
class TlsClient : public ::testing::Test {
 protected:
  // Each call names the same SQLite file in dir_, so the credential issued here and every server
  // started in one test share their data.
  StoreUnderTest Store() { return {"sqlite:" + dir_.Join("quelto.db"), ""}; }

  // Runs the installed-style client (no test address built in) from a home
  // of its own, with the credential in the environment.
  SubprocessResult Quelto(std::vector<std::string> args, const Credentials& credential,
                          const std::string& stdin_bytes = "") {
    // HOME and cwd both point at home_, so the profile that configure writes and the relative
    // ".env" path are both found there by later calls in the same test.
    SubprocessOptions options;
    options.stdin_bytes = stdin_bytes;
    options.args = std::move(args);
    options.env = {{"HOME", home_.path().string()},
                   {"QUELTO_API_KEY", credential.ApiKey},
                   {"QUELTO_API_SECRET", credential.Secret},
                   {"PATH", "/usr/bin:/bin"}};
    options.cwd = home_.path().string();
    options.time_limit = 60s;
    return RunSubprocess(BinaryPath("quelto"), options);
  }

  TempDir dir_;
  TempDir home_;
  TestAuthority authority_;
};

// The first run passes the endpoint and CA file as options. configure then stores them in the
// default profile, and the last run names neither.
TEST_F(TlsClient, ImportAndEnvOverHttpsWithTheCaFileFromOptionProfileOrVariable) {
  TlsFiles files = WriteTlsFiles(dir_, "good", authority_, authority_.IssueServer());
  ServerProcess server(Store(), {"--tls-cert", files.cert_file, "--tls-key", files.key_file});
  ASSERT_TRUE(server.started());
  Credentials credential = testing::IssueWithAdmin(Store(), testing::UniqueAccount("tls"));
  const std::string endpoint = "https://localhost:" + std::to_string(server.port());
  // The value holds an escaped newline. The JSON printed at the end expects it back as "line
  // one\nline two", so the newline survives import and env.
  home_.WriteFile(".env", "TOKEN: \"line one\\nline two\"\n");

  auto imported =
      Quelto({"--endpoint", endpoint, "--ca-file", files.ca_file, "import", "web", ".env"},
             credential);
  ASSERT_EQ(imported.exit_status, 0) << imported.Describe();
  EXPECT_NE(imported.out.find(R"("name":"web")"), std::string::npos) << imported.out;

  // The same settings kept in a profile by configure (the default profile,
  // its key and secret typed at the prompts).
  auto configured = Quelto({"configure", "--endpoint", endpoint, "--ca-file", files.ca_file},
                           credential, credential.ApiKey + "\n" + credential.Secret + "\n\n");
  ASSERT_EQ(configured.exit_status, 0) << configured.Describe();
  // There is no --endpoint or --ca-file here, so this succeeds only if configure saved both in the
  // default profile under home_.
  auto printed = Quelto({"env", "web", "--env-output", "json"}, credential);
  EXPECT_EQ(printed.exit_status, 0) << printed.Describe();
  EXPECT_EQ(printed.out, "{\"TOKEN\":\"line one\\nline two\"}");
}

// Each case starts its own server with a faulty certificate. It expects exit status 1, the
// verification text and the client's "tls: failed to verify certificate" prefix.
TEST_F(TlsClient, VerificationProblemsStopTheCommandNamingThem) {
  ServerCertificateOptions expired;
  expired.not_before = -7200;
  expired.not_after = -3600;
  ServerCertificateOptions elsewhere;
  elsewhere.dns_names = {"quelto.example.com"};
  elsewhere.ip_addresses = {};
  // This authority signs none of the server certificates here. Trusting only its CA file leaves
  // the server's issuer unknown.
  TestAuthority stranger("Someone Else");
  const std::string stranger_ca = dir_.WriteFile("stranger.pem", stranger.CertificatePem());
  struct Case {
    const char* what;
    ServerCertificateOptions certificate;
    bool own_ca_file;  // else the CA file of an authority that signed nothing here
    std::string says;
  };
  // The first case uses a sound certificate and fails only because the client trusts the
  // stranger's CA file instead of authority_.
  const Case cases[] = {
      {"untrusted authority", {}, false, "unable to get local issuer certificate"},
      {"expired certificate", expired, true, "certificate has expired"},
      {"wrong host name", elsewhere, true, "no alternative certificate subject name matches"},
  };
  Credentials credential = testing::IssueWithAdmin(Store(), testing::UniqueAccount("tlsbad"));
  for (const Case& c : cases) {
    // Every case rewrites the "bad" files. The server is scoped to one iteration, so each case
    // starts a new process with its own port.
    TlsFiles files = WriteTlsFiles(dir_, "bad", authority_, authority_.IssueServer(c.certificate));
    ServerProcess server(Store(), {"--tls-cert", files.cert_file, "--tls-key", files.key_file});
    ASSERT_TRUE(server.started()) << c.what;
    const std::string endpoint = "https://localhost:" + std::to_string(server.port());
    auto run = Quelto({"--endpoint", endpoint, "--ca-file", c.own_ca_file ? files.ca_file : stranger_ca,
                       "env", "web"},
                      credential);
    EXPECT_EQ(run.exit_status, 1) << c.what << "\n" << run.Describe();
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.what << "\n" << run.err;
    EXPECT_NE(run.err.find("tls: failed to verify certificate"), std::string::npos) << c.what << "\n" << run.err;
    // Nothing signed reached the service: no request line was logged.
    EXPECT_EQ(server.process().Stderr().find("/configsets/web"), std::string::npos)
        << c.what << "\n" << server.process().Stderr();
  }
  // Without any CA file the system's authorities do not know ours either.
  TlsFiles files = WriteTlsFiles(dir_, "system", authority_, authority_.IssueServer());
  ServerProcess server(Store(), {"--tls-cert", files.cert_file, "--tls-key", files.key_file});
  ASSERT_TRUE(server.started());
  // No --ca-file is given, so the client relies on the system's authorities, which do not include
  // authority_.
  auto run = Quelto(
      {"--endpoint", "https://localhost:" + std::to_string(server.port()), "env", "web"},
      credential);
  EXPECT_EQ(run.exit_status, 1) << run.Describe();
  EXPECT_NE(run.err.find("tls: failed to verify certificate"), std::string::npos) << run.err;
}

// The TLS responder plays the HTTPS endpoint and answers with a 307 to the plain
// ScriptedHttpServer. Following the redirect would show up as a request there.
TEST_F(TlsClient, RefusesARedirectFromHttpsToHttp) {
  ScriptedHttpServer plain;
  TlsFiles files = WriteTlsFiles(dir_, "redirect", authority_, authority_.IssueServer());
  TlsResponder redirector(files, "HTTP/1.1 307 Temporary Redirect\r\nLocation: " +
                                     plain.BaseUrl() +
                                     "/configsets/web\r\nContent-Length: 0\r\n"
                                     "Connection: close\r\n\r\n");
  ASSERT_TRUE(redirector.ok());
  // This credential is never issued or checked: the responder ignores the request, and the client
  // must stop before reaching any service.
  Credentials credential;
  credential.ApiKey = "0b6f2a3c-1d2e-4f5a-8b9c-0d1e2f3a4b5c";
  credential.Secret = "c2VjcmV0";
  auto run = Quelto({"--endpoint", "https://localhost:" + std::to_string(redirector.port()),
                     "--ca-file", files.ca_file, "env", "web"},
                    credential);
  EXPECT_EQ(run.exit_status, 1) << run.Describe();
  EXPECT_NE(run.err.find("refusing redirect from https to http"), std::string::npos) << run.err;
  // One served exchange shows that the client completed TLS and read the redirect. The empty
  // request list shows it never contacted the plain URL.
  EXPECT_EQ(redirector.served(), 1);
  EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
}  // namespace quelto::server
