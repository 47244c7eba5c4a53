// glb_fixtures.hpp — binary glTF files written byte by byte by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessary::test {

inline void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

struct GlbChunk {
  std::uint32_t type = 0x4E4F534A;  // JSON
  std::string data;
};

// A GLB of the given chunks (each padded to 4 bytes with spaces for JSON and
// zeros otherwise, unless `pad` is false); the header's length is the
// file's unless `declared_length` is given.
inline std::string glb_bytes(const std::vector<GlbChunk>& chunks, std::uint32_t version = 2, bool pad = true,
                             std::int64_t declared_length = -1) {
  std::string body;
  for (auto chunk : chunks) {
    if (pad) {
      while (chunk.data.size() % 4 != 0) chunk.data.push_back(chunk.type == 0x4E4F534A ? ' ' : '\0');
    }
    put_u32(body, static_cast<std::uint32_t>(chunk.data.size()));
    put_u32(body, chunk.type);
    body += chunk.data;
  }
  std::string out;
  put_u32(out, 0x46546C67);
  put_u32(out, version);
  put_u32(out, static_cast<std::uint32_t>(declared_length >= 0 ? declared_length : 12 + body.size()));
  return out + body;
}

inline std::string valid_glb() {
  return glb_bytes({{0x4E4F534A, R"({"asset":{"version":"2.0"}})"}, {0x004E4942, std::string(8, '\1')}});
}

// A well-formed container whose document declares a 2^40-byte buffer and a
// 2^31-vertex accessor over a BIN chunk of 36 bytes.
inline std::string overdeclared_glb() {
  return glb_bytes({{0x4E4F534A, R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":1099511627776}],)"
                                 R"("bufferViews":[{"buffer":0,"byteLength":1099511627776}],)"
                                 R"("accessors":[{"bufferView":0,"componentType":5126,"count":2147483648,)"
                                 R"("type":"VEC3"}]})"},
                    {0x004E4942, std::string(36, '\0')}});
}

}  // namespace tessary::test
