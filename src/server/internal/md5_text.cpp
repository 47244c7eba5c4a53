/*
 * Hashes the text in one OpenSSL call and hex-encodes only as many bytes as that call reports,
 * throwing when it does not succeed.
 */
#include "server/internal/md5_text.hpp"

#include <openssl/evp.h>

#include "core/digest.hpp"
#include "core/error.hpp"

namespace tessary::server::internal {

std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw RuntimeError("MD5 is unavailable");
  }
  return core::to_hex(digest, length);
}

}  // namespace tessary::server::internal
