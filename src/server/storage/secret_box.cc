/*
 * Keeps a 32-byte AES-256-GCM key and uses it to seal short secrets into text and open them again.
 * The key comes from the caller or from a base64 key file, which FromKeyFile can create atomically
 * when missing. Seal emits "v2:" plus base64 of a version byte, a random 12-byte nonce, the
 * ciphertext and a 16-byte tag, and authenticates the version byte and a SealBinding as associated
 * data. Open also accepts older "v1:" text, which has neither, and NeedsReseal flags it for
 * rewriting. Key bytes are wiped after use and when a box is destroyed.
 */
#include "server/storage/secret_box.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

namespace quelto::storage {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kLegacyPrefix = "v1:";
constexpr std::string_view kSealedPrefix = "v2:";
constexpr unsigned char kVersion = 2;
constexpr std::size_t kMaxKeyFileSize = 1024;

std::string EncodeBase64(std::string_view bytes) {
  // Allows four characters per started group of three bytes, so a 32-byte key needs 44 characters,
  // the last being '='. The string is then shrunk to the count EVP_EncodeBlock reports.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// -1 for bytes outside the standard alphabet.
constexpr std::array<signed char, 256> kBase64Digits = [] {
  std::array<signed char, 256> digits{};
  // Every byte starts at -1, so only the 64 alphabet characters map to values. '=' stays -1 and is
  // handled by DecodeBase64 itself.
  digits.fill(-1);
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) {
    digits[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  }
  return digits;
}();

int Base64Digit(char c) { return kBase64Digits[static_cast<unsigned char>(c)]; }

// Standard alphabet with padding, nothing else allowed.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Only whole four-character groups are accepted, so a 43-character text fails at once; an empty
  // text decodes to empty bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  std::size_t padding = 0;
  // Only the final one or two characters may be '=', and they decide how many bytes the last group
  // yields.
  if (text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  // For a 44-character key text, the loop decodes the first 40 characters into 30 bytes and the
  // last group adds 2, giving 32.
  const std::size_t whole = text.size() - 4;  // the last group may hold padding
  for (std::size_t i = 0; i < whole; i += 4) {
    int a = Base64Digit(text[i]), b = Base64Digit(text[i + 1]);
    int c = Base64Digit(text[i + 2]), d = Base64Digit(text[i + 3]);
    // An invalid digit is -1, and OR-ing in a negative value keeps the result negative, so one
    // test covers all four.
    if ((a | b | c | d) < 0) return std::nullopt;
    unsigned value = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12 |
                     static_cast<unsigned>(c) << 6 | static_cast<unsigned>(d);
    *o++ = static_cast<char>(value >> 16);
    *o++ = static_cast<char>(value >> 8 & 0xff);
    *o++ = static_cast<char>(value & 0xff);
  }
  unsigned value = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    char c = text[whole + j];
    // Positions covered by padding must hold '=' and count as zero; an '=' anywhere else maps to
    // -1 and fails.
    int digit = j >= 4 - padding ? (c == '=' ? 0 : -1) : Base64Digit(c);
    if (digit < 0) return std::nullopt;
    value = value << 6 | static_cast<unsigned>(digit);
  }
  *o++ = static_cast<char>(value >> 16);
  if (padding < 2) *o++ = static_cast<char>(value >> 8 & 0xff);
  if (padding < 1) *o++ = static_cast<char>(value & 0xff);
  // Bits under the padding must be zero, so each key has one text form.
  if (padding == 1 && (value & 0xff) != 0) return std::nullopt;
  if (padding == 2 && (value & 0xffff) != 0) return std::nullopt;
  // Trims to the bytes actually written: three per group, minus one per padding character.
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string FileError(const std::string& path, const std::string& reason) {
  return "secret key file " + path + ": " + reason;
}

std::string Malformed(const std::string& path) {
  return FileError(path,
                   "does not hold a 32-byte key in standard base64 (make one with "
                   "`openssl rand -base64 32`)");
}

// The file's bytes (at most a little past the largest valid size), or
// nothing when it does not exist.
Result<std::optional<std::string>> ReadKeyFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is reported as an empty optional, distinct from real read errors, so the
    // caller can create it.
    if (errno == ENOENT) return std::optional<std::string>();
    return Error(FileError(path, std::string("cannot read it: ") + std::strerror(errno)));
  }
  std::string content;
  char buffer[512];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried, not treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      close(fd);
      return Error(FileError(path, std::string("cannot read it: ") + std::strerror(saved)));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // Stops once the content passes kMaxKeyFileSize. Such text cannot decode to 32 bytes, so the
    // caller rejects it as malformed.
    if (content.size() > kMaxKeyFileSize) break;
  }
  close(fd);
  return std::optional<std::string>(std::move(content));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a new key to a private temporary file and links it into place:
// the key file appears whole or not at all, and an existing one (another
// process's) is never replaced.
Status CreateKeyFile(const std::string& path) {
  unsigned char key[kKeySize];
  if (RAND_bytes(key, sizeof key) != 1) {
    return Error(FileError(path, "cannot draw a random key"));
  }
  std::string text =
      EncodeBase64(std::string_view(reinterpret_cast<char*>(key), sizeof key)) + "\n";
  // The raw key is wiped as soon as its text form exists, and the text is wiped after writing.
  OPENSSL_cleanse(key, sizeof key);
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());  // O_CREAT|O_EXCL, mode 0600
  if (fd < 0)
    return Error(FileError(path, std::string("cannot create it: ") + std::strerror(errno)));
  // fsync before link makes the key durable before the final name points at it.
  bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  // errno is saved before close and unlink, which may overwrite it.
  int saved = errno;
  close(fd);
  OPENSSL_cleanse(text.data(), text.size());
  if (!written) {
    unlink(temp.c_str());
    return Error(FileError(path, std::string("cannot write it: ") + std::strerror(saved)));
  }
  // Unlike rename, link fails with EEXIST instead of replacing a key file another process created
  // first. That case counts as success, and the caller then reads whichever key was linked.
  int linked = link(temp.c_str(), path.c_str());
  saved = errno;
  // The temporary name is removed in every case; after a successful link, the file lives on under
  // path.
  unlink(temp.c_str());
  if (linked != 0 && saved != EEXIST) {
    return Error(FileError(path, std::string("cannot create it: ") + std::strerror(saved)));
  }
  return Status::Ok();
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Fetched once: looking the cipher up on every seal and open costs about as
// much as the key setup itself.
const EVP_CIPHER* Aes256Gcm() {
  // A function-local static is initialised once, even under concurrent first calls. If the fetch
  // returns null, the built-in cipher object is used instead.
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

}  // namespace

// Wipes the key bytes so they do not linger in freed memory.
SecretBox::~SecretBox() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<SecretBox> SecretBox::FromKey(std::string_view key) {
  // Any other length is refused; no padding or truncation is applied.
  if (key.size() != kKeySize) return Error("secret box: the key must be 32 bytes");
  SecretBox box;
  std::memcpy(box.key_.data(), key.data(), kKeySize);
  return box;
}

Result<SecretBox> SecretBox::FromKeyFile(const std::string& path, bool create_if_missing) {
  Result<std::optional<std::string>> content = ReadKeyFile(path);
  if (!content.ok()) return content.error();
  if (!content->has_value()) {
    if (!create_if_missing) return Error(FileError(path, "no such file"));
    Status created = CreateKeyFile(path);
    if (!created.ok()) return created.error();
    // Reading the file back, rather than keeping the key just drawn, makes every process that
    // raced to create it use the one that was linked.
    content = ReadKeyFile(path);
    if (!content.ok()) return content.error();
    if (!content->has_value()) return Error(FileError(path, "vanished after it was created"));
  }
  std::string text = std::move(**content);
  std::string_view trimmed = text;
  // Removes one trailing newline and then one carriage return, so both "\n" and "\r\n" endings are
  // accepted; any other whitespace leaves the text malformed.
  if (trimmed.ends_with('\n')) trimmed.remove_suffix(1);
  if (trimmed.ends_with('\r')) trimmed.remove_suffix(1);
  std::optional<std::string> key = DecodeBase64(trimmed);
  // The file text is wiped as soon as it has been decoded, whether or not it was valid.
  OPENSSL_cleanse(text.data(), text.size());
  if (!key || key->size() != kKeySize) return Error(Malformed(path));
  Result<SecretBox> box = FromKey(*key);
  OPENSSL_cleanse(key->data(), key->size());
  return box;
}

SealBinding::SealBinding(std::string_view purpose, std::initializer_list<std::string_view> fields) {
  auto append = [this](std::string_view field) {
    std::uint64_t size = field.size();
    // Each field is preceded by its length as eight big-endian bytes, so field boundaries cannot
    // shift: ("ab", "c") and ("a", "bc") give different data.
    for (int shift = 56; shift >= 0; shift -= 8) {
      data_.push_back(static_cast<char>(size >> shift & 0xff));
    }
    data_.append(field);
  };
  // A fixed label and the purpose come before the fields, so bindings for different purposes
  // differ even when their fields are equal.
  append("quelto sealed secret");
  append(purpose);
  for (std::string_view field : fields) append(field);
}

Result<std::string> SecretBox::Seal(std::string_view plaintext, const SealBinding& binding) const {
  Error failed("secret box: sealing failed");
  // Keeps every length within the int that the EVP calls take.
  if (plaintext.size() > (1u << 30)) return failed;
  // A 10-byte plaintext gives 1 + 12 + 10 + 16 = 39 raw bytes, which encode to 52 characters after
  // the prefix.
  std::string raw(1 + kNonceSize + plaintext.size() + kTagSize, '\0');
  raw[0] = static_cast<char>(kVersion);
  auto* version = reinterpret_cast<unsigned char*>(raw.data());
  auto* nonce = version + 1;
  auto* out = nonce + kNonceSize;
  if (RAND_bytes(nonce, kNonceSize) != 1) return failed;
  const std::string& aad = binding.associated_data();
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int final_n = 0;
  // EncryptUpdate with a null output feeds associated data: first the version byte, then the
  // binding, and only then the plaintext. Update and Final together must produce exactly the
  // plaintext's length before the tag is written after it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), Aes256Gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, version, 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out, &n,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n, &final_n) != 1 ||
      static_cast<std::size_t>(n + final_n) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + plaintext.size()) != 1) {
    return failed;
  }
  return std::string(kSealedPrefix) + EncodeBase64(raw);
}

namespace {

// Opens nonce, ciphertext and tag at `in` (`size` bytes of ciphertext) with
// `aad` as associated data.
std::optional<std::string> OpenRaw(const std::array<unsigned char, kKeySize>& key,
                                   const unsigned char* in, std::size_t size,
                                   std::string_view aad) {
  std::string plaintext(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  int final_n = 0;
  // Legacy secrets pass an empty aad and skip the associated-data step. The expected tag is set
  // before DecryptFinal, which is the step that checks it and fails on any mismatch.
  bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), Aes256Gcm(), nullptr, key.data(), in) == 1 &&
      (aad.empty() ||
       EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                         static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx.get(), out, &n, in + kNonceSize, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(in + kNonceSize + size)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + n, &final_n) == 1;
  if (!opened) {
    // On failure, the partly decrypted bytes are wiped before being dropped.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace

Result<std::string> SecretBox::Open(std::string_view sealed, const SealBinding& binding) const {
  Error malformed("secret box: not a sealed secret");
  bool legacy = sealed.starts_with(kLegacyPrefix);
  if (!legacy && !sealed.starts_with(kSealedPrefix)) return malformed;
  // Both prefixes are three characters long, so one offset serves either form.
  std::optional<std::string> raw = DecodeBase64(sealed.substr(kSealedPrefix.size()));
  std::size_t header = legacy ? 0 : 1;
  // The size floor keeps the ciphertext length computed below from going negative; a bare nonce
  // and tag open an empty secret.
  if (!raw || raw->size() < header + kNonceSize + kTagSize) return malformed;
  if (!legacy && static_cast<unsigned char>((*raw)[0]) != kVersion) return malformed;
  std::string aad;
  // Only the current form authenticates the version byte and binding, matching what Seal fed in;
  // legacy text opens under any binding.
  if (!legacy) aad = raw->substr(0, 1) + binding.associated_data();
  const auto* in = reinterpret_cast<const unsigned char*>(raw->data()) + header;
  std::optional<std::string> plaintext =
      OpenRaw(key_, in, raw->size() - header - kNonceSize - kTagSize, aad);
  // A wrong key, altered bytes and a mismatched binding all fail the same tag check and cannot be
  // told apart.
  if (!plaintext) {
    return Error(
        "secret box: the sealed secret was altered, sealed under another key or "
        "belongs to another record");
  }
  return std::move(*plaintext);
}

// Legacy text carries no binding, so sealing its plaintext again moves it to the bound form.
bool SecretBox::NeedsReseal(std::string_view sealed) { return sealed.starts_with(kLegacyPrefix); }

bool SecretBox::LooksSealed(std::string_view text) {
  // Checks the prefix only; the rest is not decoded.
  return text.starts_with(kSealedPrefix) || text.starts_with(kLegacyPrefix);
}

std::string KeyPathBesideDatabase(std::string_view database_path) {
  // The key sits in the database's directory: "data/store.db" gives "data/quelto.key", and a bare
  // file name gives "quelto.key".
  return (std::filesystem::path(database_path).parent_path() / "quelto.key").string();
}

std::optional<std::string> DefaultSecretKeyPath(std::string_view store_url) {
  constexpr std::string_view kSqlite = "sqlite:";
  // Only sqlite: URLs have a default key location; "sqlite:data/store.db" gives "data/quelto.key",
  // and any other store URL gives nothing.
  if (!store_url.starts_with(kSqlite)) return std::nullopt;
  return KeyPathBesideDatabase(store_url.substr(kSqlite.size()));
}

}  // namespace quelto::storage
