// raw_zip.hpp — ZIP archives built byte by byte, for tests of readers that
// must refuse what no honest writer makes: names that climb out of their
// folder, sizes that lie, wrong checksums, odd methods and flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_encoding.hpp"

namespace tessary::test {

struct RawZipEntry {
  std::string name;
  std::string plain;                     // the entry's bytes
  std::uint16_t method = 0;              // 0 stored, 8 deflated (made from `plain`), others as given
  std::optional<std::string> data = std::nullopt;     // the bytes in the archive, when not made from `plain`
  std::optional<std::uint64_t> size = std::nullopt;   // declared uncompressed size (default: plain's)
  std::optional<std::uint32_t> crc = std::nullopt;    // declared CRC-32 (default: plain's)
  std::uint16_t flags = 0x0800;
  std::uint32_t external = 0100644U << 16;
};

inline std::string raw_deflate(std::string_view plain) {
  const std::string wrapped = core::zlib_compress(plain, 6);
  return wrapped.substr(2, wrapped.size() - 6);  // no zlib header, no Adler-32
}

inline std::string raw_zip(const std::vector<RawZipEntry>& entries) {
  const auto le = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  std::string out;
  std::string directory;
  for (const RawZipEntry& e : entries) {
    const std::string data = e.data ? *e.data : (e.method == 8 ? raw_deflate(e.plain) : e.plain);
    const std::uint32_t crc = e.crc.value_or(core::crc32_update(0, e.plain));
    const std::uint64_t size = e.size.value_or(e.plain.size());
    const std::uint64_t offset = out.size();
    for (std::string* record : {&out, &directory}) {
      const bool central = record == &directory;
      le(*record, central ? 0x02014b50 : 0x04034b50, 4);
      if (central) le(*record, (3 << 8) | 20, 2);
      le(*record, 20, 2);
      le(*record, e.flags, 2);
      le(*record, e.method, 2);
      le(*record, 0, 2);
      le(*record, 0x21, 2);
      le(*record, crc, 4);
      le(*record, data.size(), 4);
      le(*record, size, 4);
      le(*record, e.name.size(), 2);
      le(*record, 0, 2);
      if (central) {
        le(*record, 0, 2);
        le(*record, 0, 2);
        le(*record, 0, 2);
        le(*record, e.external, 4);
        le(*record, offset, 4);
      }
      record->append(e.name);
      if (!central) record->append(data);
    }
  }
  const std::uint64_t directory_offset = out.size();
  out += directory;
  const std::uint64_t count = entries.size();
  const bool zip64 = count >= 0xFFFF;
  if (zip64) {
    const std::uint64_t end64 = out.size();
    le(out, 0x06064b50, 4);
    le(out, 44, 8);
    le(out, 45, 2);
    le(out, 45, 2);
    le(out, 0, 4);
    le(out, 0, 4);
    le(out, count, 8);
    le(out, count, 8);
    le(out, directory.size(), 8);
    le(out, directory_offset, 8);
    le(out, 0x07064b50, 4);
    le(out, 0, 4);
    le(out, end64, 8);
    le(out, 1, 4);
  }
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, zip64 ? 0xFFFF : count, 2);
  le(out, zip64 ? 0xFFFF : count, 2);
  le(out, directory.size(), 4);
  le(out, directory_offset, 4);
  le(out, 0, 2);
  return out;
}

}  // namespace tessary::test
