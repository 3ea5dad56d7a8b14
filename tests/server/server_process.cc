/*
 * Starts the quelto-server and quelto-testclient binaries from the build directory as child
 * processes for end-to-end tests. MakeStore picks a store, and StoreArgs turns it into the flags
 * shared by the long-running ServerProcess and by the one-shot RunServerCommand and RunAdmin.
 * IssueWithAdmin parses the admin command's JSON into Credentials, which RunClient passes to the
 * test client through its environment. ServerProcess learns its port from its stderr start-up
 * line, so url() is only meaningful once started() is true.
 */
#include "server_process.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "model/base64.h"

namespace quelto::server::testing {

using quelto::testing::RunSubprocess;
using quelto::testing::Subprocess;
using quelto::testing::SubprocessOptions;
using quelto::testing::SubprocessResult;
using quelto::testing::TempDir;

// QUELTO_BINARY_DIR is a compile-time macro; for example, "quelto-server" under "/b" gives
// "/b/quelto-server".
std::string BinaryPath(const std::string& name) {
  return std::string(QUELTO_BINARY_DIR) + "/" + name;
}

// Any kind other than "sqlite" takes the PostgreSQL path. The SQLite store leaves key_file empty,
// so StoreArgs adds no --secret-key-file for it.
std::optional<StoreUnderTest> MakeStore(const std::string& kind, const TempDir& dir) {
  if (kind == "sqlite") return StoreUnderTest{"sqlite:" + dir.Join("quelto.db"), ""};
  const char* url = std::getenv("QUELTO_TEST_POSTGRES_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  // Each call writes a fresh key: 32 random bytes, base64-encoded, with a trailing newline, into
  // secret.key in `dir`.
  std::string key(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32);
  return StoreUnderTest{url, dir.WriteFile("secret.key", EncodeBase64(key) + "\n")};
}

std::string UniqueAccount(const std::string& prefix) {
  // Six random bytes become twelve lowercase hex digits, high nibble first; for example, prefix
  // "acct" with first byte 0xa5 gives "acct-a5…", 17 characters in all.
  unsigned char bytes[6];
  RAND_bytes(bytes, sizeof bytes);
  std::string out = prefix + "-";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace {

std::vector<std::string> StoreArgs(const StoreUnderTest& store) {
  std::vector<std::string> args = {"--store", store.url};
  if (!store.key_file.empty()) {
    args.push_back("--secret-key-file");
    args.push_back(store.key_file);
  }
  return args;
}

}  // namespace

ServerProcess::ServerProcess(const StoreUnderTest& store, std::vector<std::string> extra_args) {
  SubprocessOptions options;
  // Port 0 lets the system pick a free port; the real port is read back from stderr below.
  options.args = {"serve", "--listen", "127.0.0.1:0", "--threads", "4"};
  for (const std::string& arg : StoreArgs(store)) options.args.push_back(arg);
  for (const std::string& arg : extra_args) options.args.push_back(arg);
  options.time_limit = std::chrono::minutes(5);
  process_ = std::make_unique<Subprocess>(BinaryPath("quelto-server"), options);
  const std::string needle = "listening on 127.0.0.1:";
  // On timeout, process_ stays set so the destructor still stops the child, and port_ stays 0 so
  // started() reports false.
  if (!process_->WaitForOutput(needle, std::chrono::seconds(30), true)) {
    ADD_FAILURE() << "quelto-server did not start: " << process_->Stderr();
    return;
  }
  std::string err = process_->Stderr();
  std::size_t at = err.find(needle) + needle.size();
  port_ = static_cast<unsigned short>(std::atoi(err.c_str() + at));
}

ServerProcess::~ServerProcess() {
  if (process_) {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(20));
  }
}

SubprocessResult RunAdmin(const StoreUnderTest& store, std::vector<std::string> args) {
  args.insert(args.begin(), "credentials");
  return RunServerCommand(store, std::move(args));
}

SubprocessResult RunServerCommand(const StoreUnderTest& store, std::vector<std::string> args) {
  SubprocessOptions options;
  for (const std::string& arg : args) options.args.push_back(arg);
  // The caller's subcommand comes first and the store flags follow it.
  for (const std::string& arg : StoreArgs(store)) options.args.push_back(arg);
  options.time_limit = std::chrono::seconds(60);
  return RunSubprocess(BinaryPath("quelto-server"), options);
}

Credentials IssueWithAdmin(const StoreUnderTest& store, const std::string& account) {
  SubprocessResult result = RunAdmin(store, {"issue", "--account", account, "--name", "test"});
  EXPECT_EQ(result.exit_status, 0) << result.Describe();
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // takes the failure path below.
  auto parsed = nlohmann::json::parse(result.out, nullptr, false);
  if (!parsed.is_object()) {
    ADD_FAILURE() << "admin issue printed " << result.out;
    return {};
  }
  // Fields missing from the JSON become empty strings.
  return NewCredentials(parsed.value("account_id", ""), parsed.value("name", ""),
                        parsed.value("apikey", ""), parsed.value("secret", ""));
}

SubprocessResult RunClient(const std::string& server_url, const Credentials& credential,
                           const std::string& home, std::vector<std::string> args,
                           const std::string& stdin_bytes) {
  SubprocessOptions options;
  options.args = std::move(args);
  // The credential reaches the client only through these variables. PATH is limited to the system
  // directories.
  options.env = {{"QUELTO_TEST_SERVICE_URL", server_url},
                 {"HOME", home},
                 {"QUELTO_API_KEY", credential.ApiKey},
                 {"QUELTO_API_SECRET", credential.Secret},
                 {"PATH", "/usr/bin:/bin"}};
  options.cwd = home;
  options.stdin_bytes = stdin_bytes;
  options.time_limit = std::chrono::seconds(60);
  return RunSubprocess(BinaryPath("quelto-testclient"), options);
}

}  // namespace quelto::server::testing
