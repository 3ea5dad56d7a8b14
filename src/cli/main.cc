#include "cli/cli_app.h"
#include "cli/version.h"

// Runs the command-line app against the built-in service base URL, returning its exit status.
int main(int argc, char** argv) {
  return quelto::cli::RunCli(argc, argv, quelto::cli::ServiceBaseUrl());
}
