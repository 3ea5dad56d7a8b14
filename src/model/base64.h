#pragma once

#include <string>
#include <string_view>

#include "model/result.h"

namespace quelto {

// Standard alphabet, padded.
std::string EncodeBase64(std::string_view bytes);
// Standard alphabet, padding required; CR and LF are skipped. Fails with
// "illegal base64 data at input byte N".
Result<std::string> DecodeBase64(std::string_view text);
// URL alphabet, trailing "=" optional (token segments).
Result<std::string> DecodeBase64Url(std::string_view text);

}  // namespace quelto
