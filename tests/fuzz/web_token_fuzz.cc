// The ID-token reader on any bytes. Half the inputs are whole tokens; the
// other half are a header and claims text (split at the first line feed)
// that the harness signs with its own key, so that the claim checks behind
// the signature are reached too. Never a crash; a verified caller always has
// a user id.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz_check.h"
#include "server/auth/web_token.h"
#include "server/web_token_fixtures.h"

namespace {

using namespace quelto;
using namespace quelto::server;

constexpr std::int64_t kNow = 1765000000;  // fixed, so that runs repeat

const testing::SigningKey& Key() {
  static const testing::SigningKey key;
  return key;
}

class FixedCertificates : public CertificateSource {
 public:
  Result<std::shared_ptr<const CertificateSet>> Certificates() override {
    static const auto set =
        std::make_shared<const CertificateSet>(CertificateSet{{"k1", Key().certificate_pem()}});
    return set;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string token;
  if (data[0] & 1) {
    token = std::string(bytes);
  } else {
    const std::size_t cut = bytes.find('\n');
    const std::string_view header = bytes.substr(0, cut);
    const std::string_view claims =
        cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1);
    token = testing::MintRawToken(header, claims, Key());
  }
  FixedCertificates certificates;
  (void)parseToken(token, *certificates.Certificates().value(), kNow);
  WebTokenSettings settings;
  settings.project_id = "proj";
  for (const std::string& authorization : {"Bearer " + token, token}) {
    Result<AuthenticatedUser> user = VerifyWebToken(certificates, settings, authorization);
    if (user.ok()) fuzz::Check(!user->UserId.empty(), "verified caller without a user id");
  }
  return 0;
}
