// The real quelto-server and quelto-testclient as child processes, for
// end-to-end tests. The store is a parameter so that one test body runs on
// SQLite and on PostgreSQL alike.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/auth/credentials.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace quelto::server::testing {

std::string BinaryPath(const std::string& name);

// Where a test's data lives: a store URL and its secret key file.
struct StoreUnderTest {
  std::string url;
  std::string key_file;
};

// "sqlite" gives a fresh database in `dir`; "postgres" the cluster of
// QUELTO_TEST_POSTGRES_URL (nullopt when unset) with a key file in `dir`.
std::optional<StoreUnderTest> MakeStore(const std::string& kind,
                                        const quelto::testing::TempDir& dir);

// An account id no other test (or earlier run on a shared database) uses.
std::string UniqueAccount(const std::string& prefix);

class ServerProcess {
 public:
  // Starts `quelto-server serve --listen 127.0.0.1:0` on the store and waits
  // for its start-up line.
  ServerProcess(const StoreUnderTest& store, std::vector<std::string> extra_args = {});
  ~ServerProcess();

  bool started() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  quelto::testing::Subprocess& process() { return *process_; }

 private:
  std::unique_ptr<quelto::testing::Subprocess> process_;
  unsigned short port_ = 0;
};

// Runs `quelto-server credentials ARGS...` on the store.
quelto::testing::SubprocessResult RunAdmin(const StoreUnderTest& store,
                                           std::vector<std::string> args);

// Runs `quelto-server ARGS...` on the store.
quelto::testing::SubprocessResult RunServerCommand(const StoreUnderTest& store,
                                                   std::vector<std::string> args);

// Issues a credential with the admin command; fails the test when it cannot.
Credentials IssueWithAdmin(const StoreUnderTest& store, const std::string& account);

// Runs quelto-testclient against `server_url` with the credential in the
// environment, from `home` (no profile files there).
quelto::testing::SubprocessResult RunClient(const std::string& server_url,
                                            const Credentials& credential, const std::string& home,
                                            std::vector<std::string> args,
                                            const std::string& stdin_bytes = "");

}  // namespace quelto::server::testing
