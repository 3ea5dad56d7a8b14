// The `configure` command: asks for an API key, a secret and a profile name
// and appends that profile to the per-user credentials file.
#pragma once

#include <cstdio>
#include <string>

#include "cli/app.h"
#include "cli/console.h"
#include "cli/profiles.h"
#include "model/result.h"

namespace quelto::cli {

// One answer: the first blank-separated word of the next input line; the
// rest of that line is discarded. An empty line or the end of input gives "".
std::string ReadAnswer(std::FILE* in);

// Prompts on the console's output, reads the answers from its input (the
// secret without echo when the input is a terminal) and writes the profile,
// with `service`, to `sources.default_path`; with `replace`, in place of a
// profile of that name.
Status Configure(const ProfileSources& sources, Console& console, bool replace = false,
                 const ProfileService& service = {});

// `configure [--replace] [--endpoint URL] [--ca-file PATH]`: checks the
// options before the first prompt (the CA file must be readable; it is kept
// as an absolute path), then runs Configure.
Status ConfigureAction(const ProfileSources& sources, const Context& c);

}  // namespace quelto::cli
