// How a config set becomes environment: which keys can be variable names,
// and how values are quoted for a shell and for a dotenv file. The line
// formats of `env` and the environment of `exec` share these rules.
#pragma once

#include <string>
#include <string_view>

#include "model/result.h"

namespace quelto::cli {

// [A-Za-z_][A-Za-z0-9_]*: a name every POSIX shell can assign.
bool IsShellName(std::string_view key);

// The value between single quotes, each single quote written as '\''. Every
// byte else stands as it is, so bash, dash and zsh read the value back
// exactly, line ends included.
std::string ShellQuote(std::string_view value);

// Whether `key` can be an environment variable name at all: not empty, no
// "=" and no NUL byte. Fails naming the key (never the value).
Status CheckEnvironmentName(std::string_view key);

// An environment cannot carry a NUL byte; fails naming the key.
Status CheckEnvironmentValue(std::string_view key, std::string_view value);

// The value as it stands after "KEY=" in a dotenv file that docker compose's
// env_file and python-dotenv both read back to exactly `value`, expanding
// nothing: in single quotes when it holds no single quote, backslash or
// carriage return; otherwise in double quotes with \\, \", \n and \r as its
// only escapes. Fails, naming the key, for the values that have no such
// form: a "$" inside the double-quoted form (docker compose expands it and
// python-dotenv keeps a backslash before it), a backslash at the very end
// (python-dotenv takes it for escaping the closing quote), and "${...}",
// which python-dotenv expands in either quoting.
Result<std::string> DotenvQuote(std::string_view key, std::string_view value);

}  // namespace quelto::cli
