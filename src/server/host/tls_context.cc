/*
 * Builds the host's TLS server context from a PEM certificate chain file and a PEM key file, and
 * turns each failure into a message naming the option and the file. LoadTlsContext first opens
 * both files itself, so a missing or unreadable file is reported with the system's reason. It then
 * configures the context and loads the chain before the key. It clears OpenSSL's error queue
 * before the loads and after each failure it reports, so a stale error never colours the next
 * message.
 */
#include "server/host/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quelto::server {

namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's reason for the last failure, or `fallback`; clears the queue.
std::string OpenSslReason(const char* fallback) {
  // Takes the most recent queued error, the most specific one, and empties the queue so no later
  // call reads it again.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return reason != nullptr ? reason : fallback;
}

Status Readable(const std::string& option, const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Error(option + " " + path + ": " + std::strerror(errno));
  char byte;
  // A zero-byte file counts as readable here through feof, and OpenSSL's load then reports that it
  // holds no certificate or key; errno is kept before fclose can change it.
  bool read = std::fread(&byte, 1, 1, file) == 1 || std::feof(file);
  int read_errno = errno;
  std::fclose(file);
  if (!read) return Error(option + " " + path + ": " + std::strerror(read_errno));
  return {};
}

// A pass phrase callback that supplies zero bytes, so an encrypted key fails to load instead of
// OpenSSL asking on the terminal.
int RefusePassphrase(char*, int, int, void*) { return 0; }

}  // namespace

Result<std::shared_ptr<ssl::context>> LoadTlsContext(const std::string& cert_file,
                                                     const std::string& key_file) {
  // Both files are checked before any context is made, the certificate first, so the first failing
  // option is the one reported.
  for (auto [option, path] : {std::pair<std::string, const std::string&>{"--tls-cert", cert_file},
                              {"--tls-key", key_file}}) {
    Status readable = Readable(option, path);
    if (!readable.ok()) return readable.error();
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  // TLS 1.2 is the lowest version accepted; renegotiation is refused and the server's cipher order
  // wins over the client's.
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_default_passwd_cb(native, RefusePassphrase);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, cert_file.c_str()) != 1) {
    return Error("--tls-cert " + cert_file + ": no usable PEM certificate (" +
                 OpenSslReason("unreadable") + ")");
  }
  if (SSL_CTX_use_PrivateKey_file(native, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL checks the key against the certificate as it loads it.
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Error("--tls-key " + key_file + ": the key does not match the certificate in " +
                   cert_file);
    }
    return Error("--tls-key " + key_file + ": no usable PEM private key (" +
                 OpenSslReason("unreadable") + ")");
  }
  // A second match check after both loads succeeded; it gives the same mismatch message as the
  // load-time one.
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return Error("--tls-key " + key_file + ": the key does not match the certificate in " +
                 cert_file);
  }
  return context;
}

}  // namespace quelto::server
