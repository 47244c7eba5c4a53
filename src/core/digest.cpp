/*
 * Hashes bytes through OpenSSL's EVP interface and renders digests as lowercase hex. The one-shot
 * functions take a whole view at once, while the incremental class owns a context that is fed by
 * updates and then finished. Both SHA-256 paths share one fetched algorithm, and the hex answers
 * all come from one lookup table. An OpenSSL step that reports failure ends in a RuntimeError.
 */
#include "core/digest.hpp"

#include <array>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/error.hpp"

namespace tessary::core {

namespace {
// The two hex digits of every byte value.
constexpr auto HEX_PAIRS = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> pairs{};
  for (int b = 0; b < 256; ++b) {
    // Byte 0xA7 (167) puts 'a' at index 334 and '7' at 335, so a byte's pair starts at twice its
    // value.
    pairs[2 * b] = digits[b >> 4];
    pairs[2 * b + 1] = digits[b & 0xF];
  }
  return pairs;
}();
}  // namespace

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  std::string out(size * 2, '0');
  char* p = out.data();
  for (std::size_t i = 0; i < size; ++i) std::memcpy(p + 2 * i, &HEX_PAIRS[2 * bytes[i]], 2);
  return out;
}

std::string md5_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw RuntimeError("MD5 is unavailable");
  }
  return to_hex(digest, length);
}

namespace {
// Fetching the algorithm is costly in OpenSSL 3; do it once per process.
const EVP_MD* sha256_algorithm() {
  // Initialising a static local is thread-safe and happens once, so a failed fetch stays null and
  // each later call throws as well.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw RuntimeError("SHA-256 is unavailable");
  return md;
}
}  // namespace

std::string sha256_hex(std::string_view bytes) {
  // One reusable context per thread avoids an allocation per digest.
  thread_local struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  } context;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Initialising again resets the thread's context, so nothing left by an earlier digest, even one
  // that failed midway, reaches this one.
  if (context.ctx == nullptr || EVP_DigestInit_ex(context.ctx, sha256_algorithm(), nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, md, &length) != 1) {
    throw RuntimeError("SHA-256 digest failed");
  }
  return to_hex(md, length);
}

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, sha256_algorithm(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context must be freed here;
    // freeing null does nothing.
    EVP_MD_CTX_free(state_->ctx);
    throw RuntimeError("SHA-256 is unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(state_->ctx, data, size) != 1) throw RuntimeError("SHA-256 update failed");
}

std::array<unsigned char, 32> Sha256::digest() {
  std::array<unsigned char, 32> md{};
  unsigned int length = 0;
  // A SHA-256 digest fills the 32 bytes of the array exactly, so the reported length is not
  // needed.
  if (EVP_DigestFinal_ex(state_->ctx, md.data(), &length) != 1) {
    throw RuntimeError("SHA-256 finish failed");
  }
  return md;
}

std::string Sha256::hex_digest() {
  const auto md = digest();
  return to_hex(md.data(), md.size());
}

}  // namespace tessary::core
