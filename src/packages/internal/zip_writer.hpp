// zip_writer.hpp — a streaming ZIP writer for portable packages.
//
// The package names each media entry after the SHA-256 of its bytes, and that
// digest is only known once the bytes went by. Reading a file once to hash it
// and again to archive it would leave a gap in which the file may change, so
// this writer streams each entry once: the bytes are hashed, checked (CRC-32)
// and deflated on the way to the archive, and the entry's name, CRC and sizes
// are written into its local header afterwards (the name's length is fixed up
// front). An entry can be dropped again (a duplicate content) or rewritten
// stored (compression that would look like a bomb to the reader) by cutting
// the archive back to where the entry began.
//
// Entries never exceed 4 GiB (the package caps them at 2 GiB), so local
// headers need no ZIP64 fields; offsets past 4 GiB and more than 65,534
// entries get the ZIP64 central records. Names are UTF-8 (flag bit 11).
// One thread; the descriptor must be seekable and stays the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::packages::internal {

enum class ZipMethod : std::uint16_t { stored = 0, deflated = 8 };

struct ZipEntryResult {
  std::uint64_t size = 0;        // uncompressed bytes
  std::uint64_t compressed = 0;  // bytes in the archive
  std::string sha256;            // lowercase hex of the uncompressed bytes
  ZipMethod method = ZipMethod::deflated;
};

class ZipWriter {
 public:
  // Writes at the descriptor's offset 0. `max_bytes` bounds the archive:
  // past it the write fails with `too_large` (the caller's error).
  ZipWriter(int fd, std::uint64_t max_bytes, std::function<void()> too_large);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry whose name has `name_length` bytes; the name is given to
  // `finish_entry`.
  void begin_entry(std::size_t name_length, ZipMethod method, int level = 6);
  // Adds uncompressed bytes to the open entry.
  void write(std::string_view bytes);
  // The digest and sizes of the open entry so far, finished.
  ZipEntryResult end_data();
  // Names the entry whose data ended and keeps it.
  void keep_entry(const std::string& name);
  // Drops the entry whose data ended: the archive is cut back to its start.
  void drop_entry();
  // A whole entry from memory.
  ZipEntryResult add(const std::string& name, std::string_view bytes, ZipMethod method = ZipMethod::deflated);
  // Writes the central directory; returns the archive's length.
  std::uint64_t close();

  std::uint64_t offset() const noexcept { return offset_; }
  std::size_t entry_count() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    std::uint64_t header_offset = 0;
    ZipMethod method = ZipMethod::stored;
  };
  struct Open;
  void emit(std::string_view bytes);
  void flush();
  void deflate_piece(std::string_view bytes, bool finish);

  int fd_;
  std::uint64_t max_bytes_;
  std::function<void()> too_large_;
  std::uint64_t offset_ = 0;
  std::string buffer_;
  std::string deflated_;
  std::vector<Entry> entries_;
  std::unique_ptr<Open> open_;
};

}  // namespace tessary::packages::internal
