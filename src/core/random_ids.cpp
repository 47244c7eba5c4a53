#include "core/random_ids.hpp"

#include <vector>

#include <openssl/rand.h>

#include "core/digest.hpp"
#include "core/error.hpp"

namespace tessary::core {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    throw RuntimeError("The system random generator failed");
  }
  return to_hex(raw.data(), raw.size());
}

std::string random_uuid4_hex() {
  std::string hex = random_hex(16);
  // Version 4 in the thirteenth digit, the variant bits 10xx in the seventeenth.
  hex[12] = '4';
  static constexpr char kVariant[] = "89ab";
  const char digit = hex[16];
  const int value = digit <= '9' ? digit - '0' : digit - 'a' + 10;
  hex[16] = kVariant[value & 3];
  return hex;
}

std::string random_uuid4_text() {
  const std::string hex = random_uuid4_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace tessary::core
