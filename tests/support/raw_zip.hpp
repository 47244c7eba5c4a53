// raw_zip.hpp — ZIP archives built byte by byte, for tests of readers that
// must refuse what no honest writer makes: names that climb out of their
// folder, sizes that lie, wrong checksums, odd methods and flags.
//
// Sizes and offsets that do not fit 32 bits get ZIP64 fields, and more than
// 65,534 entries or a directory past 4 GiB the ZIP64 end records, as a
// writer must. An entry may be a run of zero bytes (`zeros`), which
// `write_raw_zip` leaves as a hole of a sparse file: an archive of several
// GiB then costs a few kilobytes of disk and milliseconds of time.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "core/byte_encoding.hpp"

namespace tessary::test {

struct RawZipEntry {
  std::string name;
  std::string plain = {};                            // the entry's bytes
  std::uint16_t method = 0;                          // 0 stored, 8 deflated (made from `plain`), others as given
  std::optional<std::string> data = std::nullopt;    // the bytes in the archive, when not made from `plain`
  std::optional<std::uint64_t> size = std::nullopt;  // declared uncompressed size (default: plain's)
  std::optional<std::uint32_t> crc = std::nullopt;   // declared CRC-32 (default: plain's)
  std::uint16_t flags = 0x0800;
  std::uint32_t external = 0100644U << 16;
  std::uint64_t zeros = 0;  // a stored entry of this many zero bytes instead of `plain`
};

struct RawZipOptions {
  bool zip64 = false;        // ZIP64 end records even when nothing needs them
  std::string comment = {};  // the archive comment, after the end record
};

// The CRC-32 of `count` zero bytes, from the CRC of one MiB of them.
inline std::uint32_t crc32_of_zeros(std::uint64_t count) {
  constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
  static const std::uint32_t mib_crc = core::crc32_update(0, std::string(MIB, '\0'));
  uLong crc = 0;
  for (; count >= MIB; count -= MIB) crc = crc32_combine(crc, mib_crc, static_cast<z_off_t>(MIB));
  return static_cast<std::uint32_t>(
      crc32_combine(crc, core::crc32_update(0, std::string(count, '\0')), static_cast<z_off_t>(count)));
}

inline std::string raw_deflate(std::string_view plain) {
  const std::string wrapped = core::zlib_compress(plain, 6);
  return wrapped.substr(2, wrapped.size() - 6);  // no zlib header, no Adler-32
}

// The archive through `put` (bytes) and `skip` (that many zero bytes);
// returns its length.
inline std::uint64_t emit_raw_zip(const std::vector<RawZipEntry>& entries, const RawZipOptions& options,
                                  const std::function<void(std::string_view)>& put,
                                  const std::function<void(std::uint64_t)>& skip) {
  constexpr std::uint64_t WIDE = 0xFFFFFFFFULL;
  const auto le = [](std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  std::uint64_t offset = 0;
  std::string directory;
  for (const RawZipEntry& e : entries) {
    const std::string data = e.data ? *e.data : (e.method == 8 ? raw_deflate(e.plain) : e.plain);
    const std::uint64_t data_size = data.size() + e.zeros;
    const std::uint32_t crc = e.crc.value_or(e.zeros > 0 ? crc32_of_zeros(e.zeros) : core::crc32_update(0, e.plain));
    const std::uint64_t size = e.size.value_or(e.zeros > 0 ? e.zeros : e.plain.size());
    const bool wide_sizes = size >= WIDE || data_size >= WIDE;
    const bool wide_offset = offset >= WIDE;
    std::string local;
    for (std::string* record : {&local, &directory}) {
      const bool central = record == &directory;
      std::string extra;
      if (wide_sizes) {
        le(extra, size, 8);
        le(extra, data_size, 8);
      }
      if (central && wide_offset) le(extra, offset, 8);
      if (!extra.empty()) {
        std::string header;
        le(header, 0x0001, 2);
        le(header, extra.size(), 2);
        extra = header + extra;
      }
      const int version = extra.empty() ? 20 : 45;
      le(*record, central ? 0x02014b50 : 0x04034b50, 4);
      if (central) le(*record, (3 << 8) | version, 2);
      le(*record, version, 2);
      le(*record, e.flags, 2);
      le(*record, e.method, 2);
      le(*record, 0, 2);
      le(*record, 0x21, 2);
      le(*record, crc, 4);
      le(*record, wide_sizes ? WIDE : data_size, 4);
      le(*record, wide_sizes ? WIDE : size, 4);
      le(*record, e.name.size(), 2);
      le(*record, extra.size(), 2);
      if (central) {
        le(*record, 0, 2);
        le(*record, 0, 2);
        le(*record, 0, 2);
        le(*record, e.external, 4);
        le(*record, wide_offset ? WIDE : offset, 4);
      }
      record->append(e.name);
      record->append(extra);
    }
    local += data;
    put(local);
    if (e.zeros > 0) skip(e.zeros);
    offset += local.size() + e.zeros;
  }
  const std::uint64_t directory_offset = offset;
  std::string end;
  const std::uint64_t count = entries.size();
  const bool zip64 = options.zip64 || count >= 0xFFFF || directory_offset >= WIDE || directory.size() >= WIDE;
  if (zip64) {
    const std::uint64_t end64 = directory_offset + directory.size();
    le(end, 0x06064b50, 4);
    le(end, 44, 8);
    le(end, 45, 2);
    le(end, 45, 2);
    le(end, 0, 4);
    le(end, 0, 4);
    le(end, count, 8);
    le(end, count, 8);
    le(end, directory.size(), 8);
    le(end, directory_offset, 8);
    le(end, 0x07064b50, 4);
    le(end, 0, 4);
    le(end, end64, 8);
    le(end, 1, 4);
  }
  le(end, 0x06054b50, 4);
  le(end, 0, 2);
  le(end, 0, 2);
  le(end, zip64 ? 0xFFFF : count, 2);
  le(end, zip64 ? 0xFFFF : count, 2);
  le(end, zip64 ? WIDE : directory.size(), 4);
  le(end, zip64 ? WIDE : directory_offset, 4);
  le(end, options.comment.size(), 2);
  end += options.comment;
  put(directory);
  put(end);
  return directory_offset + directory.size() + end.size();
}

inline std::string raw_zip(const std::vector<RawZipEntry>& entries, const RawZipOptions& options = {}) {
  std::string out;
  emit_raw_zip(
      entries, options, [&](std::string_view bytes) { out.append(bytes); },
      [&](std::uint64_t zeros) { out.append(static_cast<std::size_t>(zeros), '\0'); });
  return out;
}

// Writes the archive into `fd` from offset 0, runs of zeros as holes;
// returns its length.
inline std::uint64_t write_raw_zip(int fd, const std::vector<RawZipEntry>& entries, const RawZipOptions& options = {}) {
  std::uint64_t offset = 0;
  const std::uint64_t length = emit_raw_zip(
      entries, options,
      [&](std::string_view bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
          const ssize_t wrote =
              ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
          if (wrote < 0 && errno == EINTR) continue;
          if (wrote <= 0) throw std::runtime_error("cannot write the test archive");
          done += static_cast<std::size_t>(wrote);
        }
        offset += bytes.size();
      },
      [&](std::uint64_t zeros) { offset += zeros; });
  if (::ftruncate(fd, static_cast<off_t>(length)) != 0) throw std::runtime_error("cannot size the test archive");
  return length;
}

}  // namespace tessary::test
