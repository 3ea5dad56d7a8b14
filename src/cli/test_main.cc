// quelto-testclient: the client with its service address taken from
// QUELTO_TEST_SERVICE_URL, so tests can point it at a loopback server. Built
// only with the tests; the real client never reads that variable.
#include <cstdlib>

#include "cli/cli_app.h"
#include "cli/version.h"

int main(int argc, char** argv) {
  const char* url = std::getenv("QUELTO_TEST_SERVICE_URL");
  return quelto::cli::RunCli(argc, argv, url != nullptr ? url : quelto::cli::ServiceBaseUrl());
}
