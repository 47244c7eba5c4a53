#include "core/random_ids.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "core/digest.hpp"
#include "core/error.hpp"

namespace tessary::core {

namespace {

void generate_random(unsigned char* out, std::size_t bytes) {
  if (bytes > 0 && RAND_bytes(out, static_cast<int>(bytes)) != 1) {
    throw RuntimeError("The system random generator failed");
  }
}

// OpenSSL takes a process-wide lock on every call for the generator, which
// every request's identifier paid while all service threads queued on it.
// Each thread instead draws a block at a time and hands it out in pieces;
// a piece handed out is wiped from the block. A child made by fork() must
// never repeat its parent's values: the handler below moves the generation
// on in the child, and a block of an earlier generation is thrown away.
constexpr std::size_t BLOCK_BYTES = 512;
std::atomic<unsigned> fork_generation{0};

bool fork_handler_registered() {
  static const bool registered =
      ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); }) == 0;
  return registered;
}

struct RandomBlock {
  unsigned char bytes[BLOCK_BYTES];
  std::size_t used = BLOCK_BYTES;
  unsigned generation = 0;
  ~RandomBlock() { OPENSSL_cleanse(bytes, sizeof bytes); }
};
thread_local RandomBlock random_block;

// `out` may be null when `bytes` is 0 (an empty vector's data()).
void draw_random(unsigned char* out, std::size_t bytes) {
  if (bytes == 0) return;
  if (bytes > BLOCK_BYTES / 4 || !fork_handler_registered()) {
    generate_random(out, bytes);
    return;
  }
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (random_block.generation != generation || BLOCK_BYTES - random_block.used < bytes) {
    random_block.used = BLOCK_BYTES;  // stays spent if the generator fails
    generate_random(random_block.bytes, BLOCK_BYTES);
    random_block.used = 0;
    random_block.generation = generation;
  }
  std::memcpy(out, random_block.bytes + random_block.used, bytes);
  OPENSSL_cleanse(random_block.bytes + random_block.used, bytes);
  random_block.used += bytes;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  draw_random(raw.data(), bytes);
  return to_hex(raw.data(), raw.size());
}

std::string random_uuid4_hex() {
  std::string hex = random_hex(16);
  // Version 4 in the thirteenth digit, the variant bits 10xx in the seventeenth.
  hex[12] = '4';
  static constexpr char VARIANT[] = "89ab";
  const char digit = hex[16];
  const int value = digit <= '9' ? digit - '0' : digit - 'a' + 10;
  hex[16] = VARIANT[value & 3];
  return hex;
}

std::string random_uuid4_text() {
  const std::string hex = random_uuid4_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace tessary::core
