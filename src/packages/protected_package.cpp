/*
 * Seals a finished package ZIP under a password and opens it again, using OpenSSL for key
 * derivation and encryption. Both directions build the same chain: a 49-byte header, a key derived
 * from the password and the header's salt, and a GCM context fed first with the header and then
 * with the data in pieces. Sealing appends the tag last; unlocking reads it from the file's end up
 * front, and only its final cipher call tells whether the plaintext already written may be used.
 */
#include "packages/protected_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "packages/internal/package_files.hpp"
#include "core/outside_file.hpp"

namespace tessary::packages {

namespace fs = std::filesystem;
using internal::read_exact_at;

namespace {

constexpr std::uint8_t CONTAINER_VERSION = 1;
// scrypt needs about 128 * N * r = 33,554,432 bytes here, half the cap below; doubling N would
// pass the cap and make `derive_key` fail. Unlocking compares N, r and p exactly, so changing one
// also refuses files sealed before.
constexpr std::uint32_t SCRYPT_N = 32768;
constexpr std::uint32_t SCRYPT_R = 8;
constexpr std::uint32_t SCRYPT_P = 1;
constexpr std::uint64_t SCRYPT_MAX_MEMORY = 67'108'864;
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t PIECE_BYTES = std::size_t{1} << 20;

using Header = std::array<unsigned char, PROTECTED_HEADER_BYTES>;

// Thrown inside `unlock_package` and turned into the one unlock message.
struct UnlockFailure {};

// Most significant byte first: 32768 (0x8000) is stored as 00 00 80 00.
void put_be32(unsigned char* out, std::uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

// Each high byte is widened before its shift, because a plain unsigned char would be promoted to a
// signed int.
std::uint32_t get_be32(const unsigned char* in) {
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// The derived key, wiped when it goes.
struct Key {
  std::array<unsigned char, KEY_BYTES> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool derive_key(std::string_view password, const unsigned char* salt, Key& key) {
  return EVP_PBE_scrypt(password.data(), password.size(), salt, SALT_BYTES, SCRYPT_N, SCRYPT_R, SCRYPT_P,
                        SCRYPT_MAX_MEMORY, key.bytes.data(), key.bytes.size()) == 1;
}

std::uint64_t sealed_file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) raise_os_error(errno, "Cannot examine the Kiv package");
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

bool is_protected_package(std::string_view bytes) noexcept { return bytes.starts_with(PROTECTED_PACKAGE_MAGIC); }

// A file shorter than 8 bytes cannot fill `head` and counts as not protected.
bool is_protected_package(int fd) noexcept {
  std::array<unsigned char, 8> head{};
  if (!read_exact_at(fd, head.data(), head.size(), 0)) return false;
  return is_protected_package(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
}

// Links are followed, so a link to a protected package is recognised; any exception also ends as
// false.
bool is_protected_package(const fs::path& path) noexcept {
  try {
    const core::OutsideFile file = core::open_outside_file(path, {.links = core::Links::follow});
    return file.opened() && is_protected_package(file.fd.get());
  } catch (...) {
    return false;
  }
}

std::string check_package_password(const std::optional<std::string>& password) {
  if (!password || password->empty() || !core::is_valid_utf8(*password))
    throw PortablePackageError("Enter a password to protect this Kiv package");
  // Counts bytes, not characters: 4096 bytes pass, 4097 are refused, and "é" uses two.
  if (password->size() > MAX_PASSWORD_BYTES)
    throw PortablePackageError("Keep the Kiv package password under 4096 bytes");
  return *password;
}

void seal_package(int zip_fd, int out_fd, std::string_view password) {
  Header header{};
  std::memcpy(header.data(), PROTECTED_PACKAGE_MAGIC.data(), PROTECTED_PACKAGE_MAGIC.size());
  header[8] = CONTAINER_VERSION;
  put_be32(header.data() + 9, SCRYPT_N);
  put_be32(header.data() + 13, SCRYPT_R);
  put_be32(header.data() + 17, SCRYPT_P);
  unsigned char* salt = header.data() + 21;
  unsigned char* nonce = header.data() + 37;
  // A fresh salt gives each sealed file its own key even when the password repeats; GCM must not
  // use one key and nonce pair twice.
  if (RAND_bytes(salt, SALT_BYTES) != 1 || RAND_bytes(nonce, NONCE_BYTES) != 1)
    throw RuntimeError("The system's random source failed");
  Key key;
  if (!derive_key(password, salt, key)) throw RuntimeError("Kiv package key derivation failed");
  Cipher cipher(EVP_CIPHER_CTX_new());
  int produced = 0;
  // The order matters: choose the cipher, set the nonce length, then give key and nonce. The last
  // call has no output buffer, which feeds the header in as associated data, authenticated but not
  // encrypted.
  if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
      EVP_EncryptInit_ex(cipher.get(), nullptr, nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(cipher.get(), nullptr, &produced, header.data(), header.size()) != 1)
    throw RuntimeError("Kiv package encryption failed");
  core::write_all(out_fd, header.data(), header.size());
  std::vector<unsigned char> plain(PIECE_BYTES);
  std::vector<unsigned char> sealed(PIECE_BYTES + 32);
  std::uint64_t offset = 0;
  for (;;) {
    // pread works from `offset`, so the ZIP descriptor's own position neither matters nor moves. A
    // short read is simply a smaller piece; only 0 ends the loop.
    const ssize_t got = ::pread(zip_fd, plain.data(), plain.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) raise_os_error(errno, "Cannot read the Kiv package");
    if (got == 0) break;
    offset += static_cast<std::uint64_t>(got);
    if (EVP_EncryptUpdate(cipher.get(), sealed.data(), &produced, plain.data(), static_cast<int>(got)) != 1)
      throw RuntimeError("Kiv package encryption failed");
    core::write_all(out_fd, sealed.data(), static_cast<std::size_t>(produced));
  }
  std::array<unsigned char, PROTECTED_TAG_BYTES> tag{};
  // The tag exists only once encryption is finalised, so it follows the ciphertext in the file.
  if (EVP_EncryptFinal_ex(cipher.get(), sealed.data(), &produced) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, tag.size(), tag.data()) != 1)
    throw RuntimeError("Kiv package encryption failed");
  core::write_all(out_fd, sealed.data(), static_cast<std::size_t>(produced));
  core::write_all(out_fd, tag.data(), tag.size());
  core::fsync_descriptor(out_fd);
}

void unlock_package(int protected_fd, int out_fd, const std::optional<std::string>& password) {
  // Only an absent password asks for one; an empty text goes through key derivation like any
  // other.
  if (!password) throw PortablePackagePasswordRequired(std::string(PASSWORD_REQUIRED_MESSAGE));
  try {
    const std::uint64_t size = sealed_file_size(protected_fd);
    // Header and tag take 65 bytes, so a file needs at least 66, one of them ciphertext. This also
    // keeps the subtractions of the tag size below from wrapping.
    if (size <= PROTECTED_HEADER_BYTES + PROTECTED_TAG_BYTES || size > MAX_PROTECTED_PACKAGE_BYTES)
      throw UnlockFailure{};
    Header header{};
    if (!read_exact_at(protected_fd, header.data(), header.size(), 0)) throw UnlockFailure{};
    // The cost numbers must equal the constants, so a file cannot choose how much memory or time
    // derivation takes.
    if (std::memcmp(header.data(), PROTECTED_PACKAGE_MAGIC.data(), PROTECTED_PACKAGE_MAGIC.size()) != 0 ||
        header[8] != CONTAINER_VERSION || get_be32(header.data() + 9) != SCRYPT_N ||
        get_be32(header.data() + 13) != SCRYPT_R || get_be32(header.data() + 17) != SCRYPT_P)
      throw UnlockFailure{};
    std::array<unsigned char, PROTECTED_TAG_BYTES> tag{};
    if (!read_exact_at(protected_fd, tag.data(), tag.size(), size - PROTECTED_TAG_BYTES)) throw UnlockFailure{};
    Key key;
    if (!derive_key(*password, header.data() + 21, key)) throw UnlockFailure{};
    Cipher cipher(EVP_CIPHER_CTX_new());
    int produced = 0;
    if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
        EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, key.bytes.data(), header.data() + 37) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, tag.size(), tag.data()) != 1 ||
        EVP_DecryptUpdate(cipher.get(), nullptr, &produced, header.data(), header.size()) != 1)
      throw UnlockFailure{};
    // Reached only after the header checks and key derivation, so a file refused earlier leaves
    // `out_fd` untouched.
    if (::ftruncate(out_fd, 0) != 0 || ::lseek(out_fd, 0, SEEK_SET) != 0) throw UnlockFailure{};
    std::vector<unsigned char> sealed(PIECE_BYTES);
    std::vector<unsigned char> plain(PIECE_BYTES + 32);
    const std::uint64_t end = size - PROTECTED_TAG_BYTES;
    // `end` keeps the tag out of the ciphertext: 1,500,000 encrypted bytes are read as pieces of
    // 1,048,576 and 451,424.
    for (std::uint64_t offset = PROTECTED_HEADER_BYTES; offset < end;) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE_BYTES, end - offset));
      if (!read_exact_at(protected_fd, sealed.data(), piece, offset)) throw UnlockFailure{};
      offset += piece;
      if (EVP_DecryptUpdate(cipher.get(), plain.data(), &produced, sealed.data(), static_cast<int>(piece)) != 1)
        throw UnlockFailure{};
      core::write_all(out_fd, plain.data(), static_cast<std::size_t>(produced));
    }
    // This call compares the tag. A wrong password or changed byte shows up here, after the
    // plaintext has been written, so the caller must discard `out_fd` on failure.
    if (EVP_DecryptFinal_ex(cipher.get(), plain.data(), &produced) != 1) throw UnlockFailure{};
    core::write_all(out_fd, plain.data(), static_cast<std::size_t>(produced));
    core::fsync_descriptor(out_fd);
    if (::lseek(out_fd, 0, SEEK_SET) != 0) throw UnlockFailure{};
  } catch (const UnlockFailure&) {
    throw PortablePackageUnlockError(std::string(UNLOCK_FAILED_MESSAGE));
  } catch (const Error&) {
    throw PortablePackageUnlockError(std::string(UNLOCK_FAILED_MESSAGE));
  }
}

}  // namespace tessary::packages
