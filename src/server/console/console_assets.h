// The web console's files (HTML, CSS, JavaScript modules), compiled into the
// server from console/ at build time so that an installation needs nothing
// beside the binary.
#pragma once

#include <span>
#include <string_view>

namespace quelto::server {

struct ConsoleAsset {
  std::string_view path;          // relative to console/, e.g. "js/api.js"
  std::string_view content_type;  // with charset for texts
  std::string_view bytes;
  std::string_view etag;  // quoted; part of the SHA-256 of the bytes
};

// Every file, sorted by path.
std::span<const ConsoleAsset> ConsoleAssets();

}  // namespace quelto::server
