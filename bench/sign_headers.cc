// sign-headers: prints the three signature headers of one request, signed
// now, so that curl can send the very request the client sends.
//
//   QUELTO_API_KEY=... QUELTO_API_SECRET=... sign-headers [--method GET]
//       [--body-file FILE] [--format curl|lines]
//
// "curl" prints -HName:value words to splice unquoted into a curl command
// line (none of the values holds a blank); "lines" prints "Name: value"
// lines. The credentials come from the environment so that they never show
// in a process listing.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "model/rfc3339.h"
#include "model/signature.h"

int main(int argc, char** argv) {
  std::string method = "GET";
  std::string body_file;
  std::string format = "curl";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--method")
      method = argv[i + 1];
    else if (flag == "--body-file")
      body_file = argv[i + 1];
    else if (flag == "--format")
      format = argv[i + 1];
    else {
      std::fprintf(stderr, "sign-headers: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  const char* key = std::getenv("QUELTO_API_KEY");
  const char* secret = std::getenv("QUELTO_API_SECRET");
  if (key == nullptr || secret == nullptr) {
    std::fprintf(stderr, "sign-headers: QUELTO_API_KEY and QUELTO_API_SECRET must be set\n");
    return 2;
  }
  std::string body;
  if (!body_file.empty()) {
    std::ifstream in(body_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "sign-headers: cannot read %s\n", body_file.c_str());
      return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    body = text.str();
  }
  auto headers = quelto::SignRequest(method, body, key, secret, quelto::NowUtc());
  if (!headers.ok()) {
    std::fprintf(stderr, "sign-headers: %s\n", headers.error().message().c_str());
    return 1;
  }
  const std::pair<std::string_view, const std::string*> lines[] = {
      {quelto::kKeyHeader, &headers->key},
      {quelto::kTimeHeader, &headers->time},
      {quelto::kSignatureHeader, &headers->signature},
  };
  for (const auto& [name, value] : lines) {
    if (format == "lines") {
      std::printf("%.*s: %s\n", static_cast<int>(name.size()), name.data(), value->c_str());
    } else {
      std::printf("-H%.*s:%s\n", static_cast<int>(name.size()), name.data(), value->c_str());
    }
  }
  return 0;
}
