// The TLS side of the host: a server context made from a PEM certificate
// file (the chain may follow the certificate) and a PEM private key file.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "model/result.h"

namespace quelto::server {

// A context for TLS 1.2 and 1.3 with OpenSSL's default ciphers. Fails with a
// message naming the file and the reason when a file is missing or
// unreadable, holds no PEM certificate or key (an encrypted key counts as
// unreadable: there is no one to ask for its pass phrase), or when the key
// does not match the certificate.
Result<std::shared_ptr<boost::asio::ssl::context>> LoadTlsContext(const std::string& cert_file,
                                                                  const std::string& key_file);

}  // namespace quelto::server
