/*
 * Builds P-256 keys and X.509 certificates with OpenSSL. TestAuthority keeps a self-signed root
 * key and certificate in its Impl; IssueServer signs a fresh server certificate with the root, or
 * with a freshly made intermediate, and returns both as PEM text that WriteTlsFiles saves to disk.
 * Each OpenSSL object made for one issue is freed before IssueServer returns; only the root lives
 * as long as the authority.
 */
#include "support/test_certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace quelto::testing {

namespace {

// Test scaffolding: failures here are bugs in the test, so they throw.
void Check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("test certificate: ") + what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("test certificate: key generation");
  return key;
}

// The context names issuer and subject, so values such as "hash" are resolved against the
// certificate being built.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("test certificate: extension " + value);
  Check(X509_add_ext(cert, ext, -1), "add extension");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `name`, signed by `issuer_key` (itself when
// `issuer` is null).
X509* MakeCertificate(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuer_key,
                      bool authority, long not_before, long not_after,
                      const std::string& alt_names) {
  X509* cert = X509_new();
  // Version value 2 means an X.509 v3 certificate, which extensions require.
  Check(X509_set_version(cert, 2), "version");
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 16 random bytes a positive DER integer.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Offsets are seconds from now: -3600 makes the certificate valid from an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), not_after);
  // The public key is set before the extensions because the subject key identifier hash is
  // computed from it.
  Check(X509_set_pubkey(cert, key), "public key");
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // A self-signed certificate names its own subject as issuer.
  Check(X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject), "issuer");
  X509* ext_issuer = issuer ? issuer : cert;
  if (authority) {
    AddExtension(cert, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, ext_issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, ext_issuer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, ext_issuer, NID_ext_key_usage, "serverAuth");
    if (!alt_names.empty()) AddExtension(cert, ext_issuer, NID_subject_alt_name, alt_names);
  }
  AddExtension(cert, ext_issuer, NID_subject_key_identifier, "hash");
  // X509_sign returns the signature length, or 0 on failure, so Check with its test for 1 does not
  // fit here.
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) {
    throw std::runtime_error("test certificate: signing");
  }
  return cert;
}

std::string CertificateText(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert), "write certificate");
  char* data = nullptr;
  // The memory buffer is not NUL-terminated, so its length is passed explicitly.
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

std::string KeyText(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Written unencrypted: no cipher and no password.
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), "write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return text;
}

}  // namespace

struct TestAuthority::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TestAuthority::TestAuthority(const std::string& name) : impl_(new Impl) {
  impl_->key = NewKey();
  // Valid from an hour ago for 30 days.
  impl_->cert =
      MakeCertificate(impl_->key, name, nullptr, impl_->key, true, -3600, 30L * 24 * 3600, "");
}

// The authority owns its key and certificate and frees them along with its Impl.
TestAuthority::~TestAuthority() {
  X509_free(impl_->cert);
  EVP_PKEY_free(impl_->key);
  delete impl_;
}

std::string TestAuthority::CertificatePem() const { return CertificateText(impl_->cert); }

PemPair TestAuthority::IssueServer(const ServerCertificateOptions& options) const {
  std::string alt_names;
  for (const std::string& dns : options.dns_names) {
    alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + dns;
  }
  for (const std::string& ip : options.ip_addresses) {
    alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
  }
  X509* issuer = impl_->cert;
  EVP_PKEY* issuer_key = impl_->key;
  X509* intermediate = nullptr;
  EVP_PKEY* intermediate_key = nullptr;
  if (options.with_intermediate) {
    intermediate_key = NewKey();
    intermediate = MakeCertificate(intermediate_key, "Quelto Test Intermediate", impl_->cert,
                                   impl_->key, true, -3600, 30L * 24 * 3600, "");
    issuer = intermediate;
    issuer_key = intermediate_key;
  }
  EVP_PKEY* key = NewKey();
  X509* cert = MakeCertificate(key, options.common_name, issuer, issuer_key, false,
                               options.not_before, options.not_after, alt_names);
  PemPair pair;
  pair.certificate = CertificateText(cert);
  // The chain is the leaf, then the intermediate; the root stays out and goes to the CA file.
  if (intermediate != nullptr) pair.certificate += CertificateText(intermediate);
  pair.key = KeyText(key);
  X509_free(cert);
  EVP_PKEY_free(key);
  // Both free functions do nothing on null, which covers the case without an intermediate.
  X509_free(intermediate);
  EVP_PKEY_free(intermediate_key);
  return pair;
}

TlsFiles WriteTlsFiles(const TempDir& dir, const std::string& prefix,
                       const TestAuthority& authority, const PemPair& pair) {
  TlsFiles files;
  // Example: prefix "server" gives server-ca.pem, server-cert.pem and server-key.pem in dir.
  files.ca_file = dir.WriteFile(prefix + "-ca.pem", authority.CertificatePem());
  files.cert_file = dir.WriteFile(prefix + "-cert.pem", pair.certificate);
  files.key_file = dir.WriteFile(prefix + "-key.pem", pair.key);
  return files;
}

}  // namespace quelto::testing
