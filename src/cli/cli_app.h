// The client program: its application description and its entry point.
#pragma once

#include <string_view>

#include "cli/app.h"
#include "cli/commands.h"
#include "cli/console.h"

namespace quelto::cli {

// "Quelto CLI": global options apikey, secret, profile; commands import,
// env and configure with their actions bound to `settings`.
App MakeApp(const ServiceSettings& settings);

// Runs the client with the given service base address over the process's
// own environment and streams; returns the exit status.
int RunCli(int argc, char** argv, std::string_view base_url);

// The same over explicit settings and streams.
int RunCli(const std::vector<std::string>& argv, const ServiceSettings& settings, Console& console);

}  // namespace quelto::cli
