// digest.hpp — SHA-256 over bytes, one-shot or incremental, as lowercase hex;
// MD5 only for names of disposable files, never for identity or integrity.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tessary::core {

std::string sha256_hex(std::string_view bytes);
// MD5 of `bytes` as 32 lowercase hex digits.
std::string md5_hex(std::string_view bytes);
std::string to_hex(const unsigned char* bytes, std::size_t size);

// Incremental SHA-256; not copyable, one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // Finishes the digest; the object must not be updated afterwards.
  std::string hex_digest();
  std::array<unsigned char, 32> digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessary::core
