/*
 * Keeps an encrypted offline copy of a fetched config set for each binding of endpoint, API key
 * and set name. StoreCachedSet derives a key from the API secret with HKDF-SHA256, using the
 * binding text as info. It seals the fetch time and the set's JSON with AES-256-GCM, using the
 * magic and the binding as AAD, and writes the result to a temp file that is renamed into place
 * inside a 0700 directory. LoadCachedSet runs the same steps in reverse. A missing file yields an
 * empty optional; a bad tag, a short plaintext or an undecodable set all yield the same
 * DoesNotOpen error. Keys and opened plaintexts live in SecretText, which wipes its bytes when it
 * is destroyed.
 */
#include "cli/fallback_cache.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cli/file_error.h"
#include "model/digest.h"

namespace quelto::cli {
namespace {

// File: magic, nonce, ciphertext, tag. Plaintext: the fetch time (8 bytes,
// big-endian) and the set's JSON.
constexpr std::string_view kMagic = "QLC1";
// 12 bytes is the nonce size GCM takes directly, 16 bytes is the full tag, and 32 bytes is the
// AES-256 key size.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kTimeSize = 8;
// Far beyond any config set the service keeps; a bigger file is not ours.
constexpr off_t kMaxFileBytes = off_t{64} << 20;

// Wiped when it goes: keys and opened copies hold secrets.
struct SecretText {
  std::string bytes;
  explicit SecretText(std::string b) : bytes(std::move(b)) {}
  // Copying is deleted so that no unwiped duplicate of the bytes can be made; holders pass the
  // object by unique_ptr or by reference.
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  // OPENSSL_cleanse overwrites the bytes in a way the compiler may not drop as a dead store.
  ~SecretText() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Example: 258 becomes the bytes 00 00 00 00 00 00 01 02.
std::string BigEndian(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

std::uint64_t FromBigEndian(std::string_view bytes) {
  std::uint64_t v = 0;
  // Only the first 8 bytes are read. LoadCachedSet checks that at least kTimeSize bytes are
  // present before calling this.
  for (char c : bytes.substr(0, 8)) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Each part behind its length, so that no two bindings share a text
// whatever bytes their parts hold.
std::string BindingText(const CacheBinding& b) {
  // Each part is preceded by its 8-byte length, so endpoint "ab" with key "c" and endpoint "a"
  // with key "bc" give different texts, because the lengths 2,1 and 1,2 differ.
  std::string out = "quelto offline copy v1";
  for (const std::string* part : {&b.endpoint, &b.api_key, &b.name}) {
    out += BigEndian(part->size());
    out += *part;
  }
  return out;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The key is bound to the binding as well as the AAD is: a copy moved to
// another binding's file fails twice over.
Result<std::unique_ptr<SecretText>> DeriveKey(std::string_view secret, const std::string& binding) {
  // An empty secret is refused, so no copy is ever sealed under a key derived from nothing.
  if (secret.empty()) return Error("no API secret to seal the offline copy with");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  static constexpr std::string_view kSalt = "quelto offline cache";
  auto key = std::make_unique<SecretText>(std::string(kKeySize, '\0'));
  size_t key_size = kKeySize;
  // Any OpenSSL step that fails, or a derived length other than 32 bytes, ends in the same error,
  // and `key` is wiped as it goes out of scope.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), Bytes(kSalt), static_cast<int>(kSalt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), Bytes(secret), static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), Bytes(binding), static_cast<int>(binding.size())) <=
          0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(key->bytes.data()), &key_size) <=
          0 ||
      key_size != kKeySize) {
    return Error("cannot derive the offline copy's key");
  }
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// A change to either the magic or the binding changes the AAD, so the tag check fails.
std::string Aad(const std::string& binding) { return std::string(kMagic) + binding; }

Result<std::string> Seal(const SecretText& key, const std::string& binding,
                         std::string_view plain) {
  // A fresh random nonce for every write: a key serves one binding, and a
  // binding is written once per fetch, far below GCM's random-nonce bound.
  unsigned char nonce[kNonceSize];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return Error("no random bytes for the offline copy");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::string aad = Aad(binding);
  // The output is laid out as magic (4 bytes), nonce (12), ciphertext and tag (16). GCM's
  // ciphertext is as long as the plaintext, so the buffer is sized up front and filled in place.
  std::string out = std::string(kMagic) + std::string(reinterpret_cast<char*>(nonce), kNonceSize);
  const size_t body_at = out.size();
  out.resize(body_at + plain.size() + kTagSize);
  auto* body = reinterpret_cast<unsigned char*>(out.data() + body_at);
  int n = 0, done = 0;
  // The first update, with a null output, feeds only the AAD. The tag is read after Final and
  // written into the last 16 bytes.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key.bytes), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &n, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + n, &done) != 1 ||
      static_cast<size_t>(n + done) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + plain.size()) != 1) {
    return Error("cannot encrypt the offline copy");
  }
  return out;
}

Error DoesNotOpen() { return Error("it does not open (another secret, or changed)"); }

Result<std::unique_ptr<SecretText>> Open(const SecretText& key, const std::string& binding,
                                         std::string_view file) {
  // 32 bytes is the least a file can hold. An empty plaintext passes this check, but LoadCachedSet
  // then requires the 8 time bytes.
  if (file.size() < kMagic.size() + kNonceSize + kTagSize || !file.starts_with(kMagic)) {
    return DoesNotOpen();
  }
  const unsigned char* nonce = Bytes(file) + kMagic.size();
  const size_t body_at = kMagic.size() + kNonceSize;
  // The size check above keeps this subtraction from wrapping.
  const size_t body_size = file.size() - body_at - kTagSize;
  unsigned char tag[kTagSize];
  // The tag is copied into a writable array for the SET_TAG control call.
  std::memcpy(tag, file.data() + file.size() - kTagSize, kTagSize);
  const std::string aad = Aad(binding);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto plain = std::make_unique<SecretText>(std::string(body_size, '\0'));
  auto* out = reinterpret_cast<unsigned char*>(plain->bytes.data());
  int n = 0, done = 0;
  // GCM checks the tag in DecryptFinal. Until it passes, the plaintext is unverified; on failure
  // it is discarded and wiped through the unique_ptr, and every failure gives the same error.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key.bytes), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, Bytes(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, Bytes(file) + body_at, static_cast<int>(body_size)) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &done) != 1) {
    return DoesNotOpen();
  }
  return plain;
}

std::string Parent(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  // "/home/u/.quelto/cache" gives "/home/u/.quelto". A name without a slash, or directly under
  // "/", gives "", and then no parent is made.
  return slash == std::string::npos || slash == 0 ? std::string() : dir.substr(0, slash);
}

Status MakeCacheDir(const std::string& dir) {
  // Only the cache directory and its parent (~/.quelto) are made here;
  // a missing home is not ours to create.
  if (std::string parent = Parent(dir); !parent.empty()) {
    // An existing parent is accepted as it is; its owner and mode are not checked.
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      return SystemError("mkdir", parent, errno);
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SystemError("mkdir", dir, errno);
  struct stat st;
  // lstat does not follow a symlink, so a link standing in for the directory fails the S_ISDIR
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return SystemError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + dir + ": not a directory");
  if (st.st_uid != ::geteuid()) return Error("mkdir " + dir + ": owned by another user");
  // A directory made earlier with looser bits, such as 0755, is changed to 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return SystemError("chmod", dir, errno);
  }
  return Status::Ok();
}

// Loops over short writes and retries on EINTR. A zero-byte write is reported as EIO so the loop
// cannot spin.
Status WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Error(std::strerror(errno));
    if (w == 0) return Error(std::strerror(EIO));
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return Status::Ok();
}

Result<std::string> ReadCacheFile(const std::string& path) {
  // Non-blocking, so that a pipe put in its place does not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // O_NOFOLLOW makes open fail on a symlink, so LoadCachedSet reports that error instead of
  // reading through the link.
  if (fd < 0) return SystemError("open", path, errno);
  struct stat st;
  // The size is taken from fstat on the open descriptor, so the check applies to the file actually
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    ::close(fd);
    return Error("open " + path + ": not an offline copy");
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      return SystemError("read", path, saved);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > static_cast<size_t>(kMaxFileBytes)) break;  // the tag check fails it
  }
  ::close(fd);
  return content;
}

}  // namespace

// The path is the directory followed by 64 hex characters, one file per binding.
std::string CacheFilePath(const std::string& dir, const CacheBinding& binding) {
  return dir + "/" + Sha256Hex(BindingText(binding));
}

Status StoreCachedSet(const std::string& dir, const CacheBinding& binding, std::string_view secret,
                      const ConfigMap& set, std::int64_t now) {
  const std::string bound = BindingText(binding);
  Result<std::unique_ptr<SecretText>> key = DeriveKey(secret, bound);
  if (!key.ok()) return key.error();
  // The fetch time is stored as an unsigned value; casting it back in LoadCachedSet restores even
  // a negative time.
  SecretText plain(BigEndian(static_cast<std::uint64_t>(now)) + set.ToJson());
  Result<std::string> sealed = Seal(**key, bound, plain.bytes);
  if (!sealed.ok()) return sealed.error();
  // Key derivation and sealing run before anything touches the disk, so a failure there leaves no
  // directory or file behind.
  if (Status made = MakeCacheDir(dir); !made.ok()) return made;

  const std::string path = CacheFilePath(dir, binding);
  // The temp file is in the same directory so that rename replaces the copy in one step on one
  // filesystem.
  std::string temp = dir + "/.tmp.XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600, never through a link
  if (fd < 0) return SystemError("create", temp, errno);
  Status written = WriteFully(fd, *sealed);
  // fsync before the rename keeps a crash from leaving the new name with missing content.
  if (written.ok() && ::fsync(fd) != 0) written = Error(std::strerror(errno));
  // Only the first error is kept: a close failure counts only when the write and fsync succeeded.
  if (::close(fd) != 0 && written.ok()) written = Error(std::strerror(errno));
  if (written.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    written = Error(std::strerror(errno));
  }
  // On any failure the temp file is removed. A previous copy at `path` is not touched, because the
  // rename did not happen.
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return Error("write " + path + ": " + written.message());
  }
  // The rename lasts once the directory is synced; a failure here loses at
  // most this copy, so it is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::Ok();
}

Result<std::optional<CachedSet>> LoadCachedSet(const std::string& dir, const CacheBinding& binding,
                                               std::string_view secret) {
  const std::string path = CacheFilePath(dir, binding);
  struct stat st;
  // Only ENOENT and ENOTDIR mean there is no copy. Any other lstat error goes on to ReadCacheFile,
  // whose open reports it.
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return std::optional<CachedSet>();
  }
  Result<std::string> content = ReadCacheFile(path);
  if (!content.ok()) return content.error();
  const std::string bound = BindingText(binding);
  Result<std::unique_ptr<SecretText>> key = DeriveKey(secret, bound);
  if (!key.ok()) return key.error();
  Result<std::unique_ptr<SecretText>> plain = Open(**key, bound, *content);
  if (!plain.ok()) return plain.error();
  const std::string& opened = (*plain)->bytes;
  if (opened.size() < kTimeSize) return DoesNotOpen();
  CachedSet cached;
  cached.fetched_at = static_cast<std::int64_t>(FromBigEndian(opened));
  Status decoded = DecodeConfigMap(std::string_view(opened).substr(kTimeSize), cached.set);
  // A set that does not decode is reported like a bad tag, so the message does not say which step
  // failed.
  if (!decoded.ok()) return DoesNotOpen();
  return std::optional<CachedSet>(std::move(cached));
}

Status DropCachedSet(const std::string& dir, const CacheBinding& binding) {
  const std::string path = CacheFilePath(dir, binding);
  // A missing copy counts as dropped, so calling this twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return SystemError("remove", path, errno);
  }
  return Status::Ok();
}

}  // namespace quelto::cli
