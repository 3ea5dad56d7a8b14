// Test fixtures for ID-token sign-in: signing keys with self-signed
// certificates, minted tokens, and a loopback server for the certificate
// document.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelto::testing {

// EVP_EncodeBlock writes padded standard base64 plus a terminating NUL, which is why the buffer
// has one extra byte; the result is cut to the returned length, its '=' padding is dropped and '+'
// and '/' become '-' and '_'. Example: a 256-byte RSA-2048 signature encodes to 344 characters,
// two of them '=', so 342 are kept.
inline std::string Base64UrlEncode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Whole seconds since the epoch, truncated, from the wall clock, so minted times are compared
// against the verifier's own reading of the same clock.
inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A key pair and a self-signed X.509 certificate of its public key, PEM.
class SigningKey {
 public:
  // kind: EVP_PKEY_RSA (2048 bits) or EVP_PKEY_EC (P-256).
  explicit SigningKey(int kind = EVP_PKEY_RSA) {
    // Any kind other than EVP_PKEY_RSA produces a P-256 key.
    key_ = kind == EVP_PKEY_RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    if (key_ == nullptr) throw std::runtime_error("key generation failed");
    // The certificate is valid from one hour before to one hour after construction, and its issuer
    // is set to its own subject name, so it is self-signed with the key it certifies.
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key_);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("securetoken"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key_, EVP_sha256());
    // The PEM text is copied out of the memory BIO before the BIO is freed, because the pointer
    // from BIO_get_mem_data belongs to the BIO.
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    certificate_pem_.assign(data, static_cast<size_t>(size));
    BIO_free(out);
    X509_free(cert);
  }
  // The object owns key_, and copying is deleted so that two objects never free the same key.
  ~SigningKey() { EVP_PKEY_free(key_); }
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  EVP_PKEY* key() const { return key_; }
  const std::string& certificate_pem() const { return certificate_pem_; }

  // RSASSA-PKCS1-v1_5 signature of `text` with `digest`.
  std::string Sign(std::string_view text, const EVP_MD* digest = EVP_sha256()) const {
    // Two-pass signing: the first EVP_DigestSign call, with no buffer, reports the maximum size,
    // and the second writes the signature and updates length to the bytes actually written. The
    // resize matters for EC keys, whose signatures can be shorter than that maximum. The algorithm
    // follows the key's type.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t length = 0;
    EVP_DigestSignInit(ctx, nullptr, digest, nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()),
                   text.size());
    std::string signature(length, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(text.data()), text.size());
    signature.resize(length);
    EVP_MD_CTX_free(ctx);
    return signature;
  }

 private:
  EVP_PKEY* key_ = nullptr;
  std::string certificate_pem_;
};

// Header and claims as raw texts, each base64url-encoded, signed with `key`.
inline std::string MintRawToken(std::string_view header, std::string_view claims,
                                const SigningKey& key, const EVP_MD* digest = EVP_sha256()) {
  // The signed input is the two encoded segments joined by a dot, the same text a verifier hashes.
  // Taking raw texts lets tests put non-JSON or non-object segments into a correctly signed token.
  std::string signed_text = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  return signed_text + "." + Base64UrlEncode(key.Sign(signed_text, digest));
}

inline std::string MintToken(const nlohmann::json& header, const nlohmann::json& claims,
                             const SigningKey& key, const EVP_MD* digest = EVP_sha256()) {
  // dump() gives compact JSON, so the encoded segments contain no whitespace.
  return MintRawToken(header.dump(), claims.dump(), key, digest);
}

// Claims that pass every check for `project` under the default issuer prefix.
inline nlohmann::json GoodClaims(const std::string& project, const std::string& user_id) {
  // iat is one minute in the past and exp one hour ahead, so the claims pass the time checks
  // without any leeway.
  const std::int64_t now = UnixNow();
  return {{"iss", "https://securetoken.google.com/" + project},
          {"aud", project},
          {"sub", user_id},
          {"user_id", user_id},
          {"iat", now - 60},
          {"exp", now + 3600},
          {"name", "Ada Lovelace"},
          {"email", "ada@example.com"},
          {"firebase", {{"sign_in_provider", "google.com"}}}};
}

// Status, extra header lines written in order, and a body; serve adds Content-Length and
// Connection itself.
struct CannedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A loopback HTTP/1.1 server on 127.0.0.1 and a free port. Each connection is
// served on its own thread by `answer(target)`, then closed.
class LoopbackHttpServer {
 public:
  using Answer = std::function<CannedAnswer(const std::string& target)>;

  // The zeroed address has port 0, so the kernel picks a free port and getsockname reads it back.
  // The acceptor thread is started last, after port_ is known.
  explicit LoopbackHttpServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // stopping_ is set before shutdown so that the accept failure shutdown causes is treated as a
  // stop. The acceptor is joined before mu_ is taken, so no connection thread can be added while
  // the others are joined.
  ~LoopbackHttpServer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    close(listener_);
    std::lock_guard lock(mu_);
    for (std::thread& t : connections_) t.join();
  }

  int port() const { return port_; }
  std::string Url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  // Requests whose head has been read so far.
  int requests() const { return requests_.load(); }

 private:
  // Failed accepts are retried unless the server is stopping. Each connection gets its own thread,
  // stored under mu_ and joined only by the destructor.
  void acceptLoop() {
    while (!stopping_) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, connection] { serve(connection); });
    }
  }

  // Reads until the blank line that ends the head; any body is ignored. A peer that closes before
  // sending a full head gets no answer and is not counted.
  void serve(int connection) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) {
        close(connection);
        return;
      }
      head.append(buffer, static_cast<size_t>(n));
    }
    ++requests_;
    size_t first_blank = head.find(' ');
    size_t second_blank = head.find(' ', first_blank + 1);
    // The target is the text between the first two spaces of the request line; for example, "GET
    // /certs HTTP/1.1" gives "/certs".
    std::string target = head.substr(first_blank + 1, second_blank - first_blank - 1);
    CannedAnswer answer = answer_(target);
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n" + answer.body;
    // The loop handles partial sends. MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(connection);
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // Incremented once the head is complete, before answer_ runs.
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

// The certificate document that maps each kid to its certificate's PEM.
inline std::string CertificateDocumentFor(
    const std::vector<std::pair<std::string, const SigningKey*>>& keys) {
  // Maps each kid to its certificate PEM; if a kid repeats, the later key replaces the earlier
  // one.
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [kid, key] : keys) document[kid] = key->certificate_pem();
  return document.dump();
}

}  // namespace quelto::testing
