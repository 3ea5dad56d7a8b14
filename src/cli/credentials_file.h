// File-level access to a credentials directory.
#pragma once

#include <optional>
#include <string>

#include "model/result.h"

namespace quelto::cli {

// `dir` + "/credentials".
std::string CredentialsFilePath(const std::string& dir);

// The content of `dir`/credentials; nullopt when there is no such file, an
// error naming the file when it exists but cannot be read.
Result<std::optional<std::string>> ReadCredentialsFile(const std::string& dir);

// Creates `dir` and missing parents (new ones 0700), narrows `dir` itself to
// 0700, and replaces `dir`/credentials with `content` atomically, mode 0600.
Status ReplaceCredentialsFile(const std::string& dir, const std::string& content);

}  // namespace quelto::cli
