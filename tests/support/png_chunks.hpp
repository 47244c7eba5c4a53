// png_chunks.hpp — PNG chunks built by hand, for tests and benchmarks that
// make files a codec would not write (padding chunks, declared sizes with no
// pixels, damaged checksums).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/byte_encoding.hpp"

namespace tessary::test {

// One chunk: its length, type, data and the CRC over type and data.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  const auto be32 = [&](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  };
  be32(static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  be32(core::crc32_update(0, body));
  return out;
}

}  // namespace tessary::test
