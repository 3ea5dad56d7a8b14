#include "cli/fallback_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "model/digest.h"

namespace quelto::cli {
namespace {

constexpr std::string_view kMagic = "QLC1";
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;

std::string BindingText(const CacheBinding& b) {
  return b.endpoint + '\0' + b.api_key + '\0' + b.name;
}

Result<std::string> DeriveKey(std::string_view secret, const CacheBinding& binding) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  static constexpr std::string_view kSalt = "quelto offline cache v1";
  const std::string info = BindingText(binding);
  std::string key(kKeySize, '\0');
  size_t key_size = key.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(kSalt.data()),
                                  static_cast<int>(kSalt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(secret.data()),
                                 static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                  static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), &key_size) <= 0) {
    return Error("cache key derivation failed");
  }
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string Aad(const CacheBinding& binding) { return std::string(kMagic) + BindingText(binding); }

Result<std::string> Seal(const std::string& key, const CacheBinding& binding,
                         const std::string& plain) {
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Error("no random bytes for the cache");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::string aad = Aad(binding);
  std::string sealed(plain.size() + kTagSize, '\0');
  int n = 0, done = 0;
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &done) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) != 1) {
    return Error("cache encryption failed");
  }
  return std::string(kMagic) + std::string(reinterpret_cast<char*>(nonce), sizeof nonce) + sealed;
}

Result<std::string> Open(const std::string& key, const CacheBinding& binding,
                         const std::string& file) {
  if (file.size() < kMagic.size() + kNonceSize + kTagSize || !file.starts_with(kMagic)) {
    return Error("not a cache file");
  }
  const auto* nonce = reinterpret_cast<const unsigned char*>(file.data() + kMagic.size());
  const size_t body_at = kMagic.size() + kNonceSize;
  const size_t body_size = file.size() - body_at - kTagSize;
  const auto* body = reinterpret_cast<const unsigned char*>(file.data() + body_at);
  std::string tag = file.substr(file.size() - kTagSize);
  const std::string aad = Aad(binding);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(body_size, '\0');
  int n = 0, done = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n, body,
                        static_cast<int>(body_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &done) !=
          1) {
    return Error("the cached copy does not open (another secret, or changed)");
  }
  return plain;
}

Status MakeCacheDir(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error("mkdir " + prefix + ": " + std::strerror(errno));
    }
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("mkdir " + dir + ": " + std::strerror(ENOTDIR));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error("chmod " + dir + ": " + std::strerror(errno));
  }
  return Status::Ok();
}

std::string BigEndian(std::int64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::int64_t FromBigEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (char c : bytes.substr(0, 8)) v = (v << 8) | static_cast<unsigned char>(c);
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::string CacheFilePath(const std::string& dir, const CacheBinding& binding) {
  return dir + "/" + Sha256Hex(BindingText(binding));
}

Status StoreCachedSet(const std::string& dir, const CacheBinding& binding,
                      std::string_view secret, const ConfigMap& set, std::int64_t now) {
  if (Status made = MakeCacheDir(dir); !made.ok()) return made;
  Result<std::string> key = DeriveKey(secret, binding);
  if (!key.ok()) return key.error();
  Result<std::string> sealed = Seal(*key, binding, BigEndian(now) + set.ToJson());
  if (!sealed.ok()) return sealed.error();
  const std::string path = CacheFilePath(dir, binding);
  std::string temp = dir + "/.cache.XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600
  if (fd < 0) return Error("open " + temp + ": " + std::strerror(errno));
  size_t written = 0;
  while (written < sealed->size()) {
    ssize_t w = ::write(fd, sealed->data() + written, sealed->size() - written);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  const bool ok = written == sealed->size() && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = ok ? errno : saved;
    ::unlink(temp.c_str());
    return Error("write " + path + ": " + std::strerror(err));
  }
  return Status::Ok();
}

Result<std::optional<CachedSet>> LoadCachedSet(const std::string& dir,
                                               const CacheBinding& binding,
                                               std::string_view secret) {
  const std::string path = CacheFilePath(dir, binding);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<CachedSet>();
    return Error("open " + path + ": " + std::strerror(errno));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > (64u << 20)) break;  // no cache file is this big
  }
  ::close(fd);
  Result<std::string> key = DeriveKey(secret, binding);
  if (!key.ok()) return key.error();
  Result<std::string> plain = Open(*key, binding, content);
  if (!plain.ok()) return plain.error();
  if (plain->size() < 8) return Error("the cached copy is too short");
  CachedSet cached;
  cached.fetched_at = FromBigEndian(*plain);
  Status decoded = DecodeConfigMap(std::string_view(*plain).substr(8), cached.set);
  if (!decoded.ok()) return decoded.error();
  return std::optional<CachedSet>(std::move(cached));
}

void DropCachedSet(const std::string& dir, const CacheBinding& binding) {
  ::unlink(CacheFilePath(dir, binding).c_str());
}

Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  const Error bad("Invalid duration \"" + std::string(text) + "\" (use e.g. 24h, 90m, 1h30m, 45s)");
  if (text.empty()) return bad;
  std::int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    std::int64_t number = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (number > 1'000'000'000) return bad;
      number = number * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || i >= text.size()) return bad;
    switch (text[i++]) {
      case 'h': total += number * 3600; break;
      case 'm': total += number * 60; break;
      case 's': total += number; break;
      default: return bad;
    }
    if (total > (std::int64_t{1} << 40)) return bad;
  }
  return std::chrono::seconds(total);
}

std::string FormatAge(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  std::string out;
  if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
  if (seconds >= 60 && seconds % 3600 / 60 != 0) out += std::to_string(seconds % 3600 / 60) + "m";
  if (seconds < 3600 && (seconds % 60 != 0 || seconds == 0)) out += std::to_string(seconds % 60) + "s";
  return out;
}

}  // namespace quelto::cli
