// byte_mutations.hpp — random damage done to a valid file, for tests that run
// a reader of files from anywhere over many mutated copies: it must read each
// one or refuse it with its own error, never crash, over-read or allocate by
// a declared size (the sanitizer build watches for those).
//
// The sequence is fixed by the seed, so a failure names an input that can be
// made again; an input that once broke a reader is kept as a case of its own.
#pragma once

#include <cstdint>
#include <string>

namespace tessary::test {

class ByteMutations {
 public:
  explicit ByteMutations(std::uint64_t seed = 0x9e3779b97f4a7c15u) : state_(seed) {}

  // xorshift64: fast, and the same sequence on every machine.
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  // `bytes` (not empty) with one to four changes, each a byte replaced, a
  // bit flipped, everything after a byte cut off or a byte inserted.
  std::string mutated(std::string bytes) {
    const int changes = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < changes; ++k) {
      const std::size_t at = next() % bytes.size();
      switch (next() % 4) {
        case 0: bytes[at] = static_cast<char>(next()); break;
        case 1: bytes[at] = static_cast<char>(bytes[at] ^ (1 << (next() % 8))); break;
        case 2: bytes.resize(at + 1); break;
        default: bytes.insert(at, 1, static_cast<char>(next())); break;
      }
    }
    return bytes;
  }

 private:
  std::uint64_t state_;
};

}  // namespace tessary::test
