#include "packages/internal/zip_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zlib.h>

#include "core/assert.hpp"
#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::packages::internal {

namespace {

constexpr std::size_t BUFFER_BYTES = std::size_t{1} << 20;
constexpr std::uint16_t UTF8_NAMES = 0x0800;
// 1980-01-01 00:00: entry times are not part of a package's meaning.
constexpr std::uint16_t DOS_TIME = 0;
constexpr std::uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1;
constexpr std::uint32_t FILE_ATTRIBUTES = 0100644U << 16;

void le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) raise_os_error(errno, "Cannot write the Kiv package");
    done += static_cast<std::size_t>(wrote);
  }
}

std::string local_header(std::string_view name, std::size_t name_length, ZipMethod method, std::uint32_t crc,
                         std::uint64_t compressed, std::uint64_t size) {
  std::string out;
  le32(out, 0x04034b50);
  le16(out, 20);
  le16(out, UTF8_NAMES);
  le16(out, static_cast<std::uint16_t>(method));
  le16(out, DOS_TIME);
  le16(out, DOS_DATE);
  le32(out, crc);
  le32(out, static_cast<std::uint32_t>(compressed));
  le32(out, static_cast<std::uint32_t>(size));
  le16(out, static_cast<std::uint16_t>(name_length));
  le16(out, 0);
  if (name.empty()) {
    out.append(name_length, '\0');
  } else {
    out.append(name);
  }
  return out;
}

}  // namespace

struct ZipWriter::Open {
  z_stream stream{};
  bool deflating = false;
  core::Sha256 sha;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint64_t header_offset = 0;
  std::uint64_t data_offset = 0;
  std::size_t name_length = 0;
  ZipMethod method = ZipMethod::stored;
  std::string digest;
  bool ended = false;
  ~Open() {
    if (deflating) deflateEnd(&stream);
  }
};

ZipWriter::ZipWriter(int fd, std::uint64_t max_bytes, std::function<void()> too_large)
    : fd_(fd), max_bytes_(max_bytes), too_large_(std::move(too_large)) {
  buffer_.reserve(BUFFER_BYTES);
}

ZipWriter::~ZipWriter() = default;

void ZipWriter::emit(std::string_view bytes) {
  if (offset_ + bytes.size() > max_bytes_) {
    too_large_();
    throw RuntimeError("The archive grew past its limit");
  }
  if (buffer_.size() + bytes.size() > BUFFER_BYTES) flush();
  if (bytes.size() >= BUFFER_BYTES) {
    pwrite_all(fd_, bytes, offset_);
  } else {
    buffer_.append(bytes);
  }
  offset_ += bytes.size();
}

void ZipWriter::flush() {
  if (!buffer_.empty()) pwrite_all(fd_, buffer_, offset_ - buffer_.size());
  buffer_.clear();
}

void ZipWriter::begin_entry(std::size_t name_length, ZipMethod method, int level) {
  TESSARY_ASSERT(!open_, "an entry is still open");
  open_ = std::make_unique<Open>();
  open_->header_offset = offset_;
  open_->name_length = name_length;
  open_->method = method;
  emit(local_header({}, name_length, method, 0, 0, 0));
  open_->data_offset = offset_;
  if (method == ZipMethod::deflated) {
    if (deflateInit2(&open_->stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw RuntimeError("Cannot start compressing a Kiv package entry");
    open_->deflating = true;
    // One output buffer serves every entry: packages may hold many small files.
    if (deflated_.size() != BUFFER_BYTES) deflated_.resize(BUFFER_BYTES);
  }
}

void ZipWriter::deflate_piece(std::string_view bytes, bool finish) {
  Open& o = *open_;
  o.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  o.stream.avail_in = static_cast<uInt>(bytes.size());
  for (;;) {
    o.stream.next_out = reinterpret_cast<Bytef*>(deflated_.data());
    o.stream.avail_out = static_cast<uInt>(deflated_.size());
    const int status = deflate(&o.stream, finish ? Z_FINISH : Z_NO_FLUSH);
    if (status == Z_STREAM_ERROR) throw RuntimeError("Cannot compress a Kiv package entry");
    emit(std::string_view(deflated_.data(), deflated_.size() - o.stream.avail_out));
    if (finish ? status == Z_STREAM_END : (o.stream.avail_in == 0 && o.stream.avail_out != 0)) break;
  }
}

void ZipWriter::write(std::string_view bytes) {
  Open& o = *open_;
  o.sha.update(bytes);
  o.crc = static_cast<std::uint32_t>(crc32_z(o.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  o.size += bytes.size();
  if (o.method == ZipMethod::deflated) {
    // zlib takes at most 4 GiB - 1 per call.
    for (std::size_t at = 0; at < bytes.size(); at += BUFFER_BYTES) deflate_piece(bytes.substr(at, BUFFER_BYTES), false);
  } else {
    emit(bytes);
  }
}

ZipEntryResult ZipWriter::end_data() {
  Open& o = *open_;
  if (!o.ended) {
    if (o.method == ZipMethod::deflated) deflate_piece({}, true);
    o.digest = o.sha.hex_digest();
    o.ended = true;
  }
  return ZipEntryResult{o.size, offset_ - o.data_offset, o.digest, o.method};
}

void ZipWriter::keep_entry(const std::string& name) {
  const ZipEntryResult result = end_data();
  Open& o = *open_;
  TESSARY_ASSERT(name.size() == o.name_length, "the entry name has the announced length");
  flush();
  pwrite_all(fd_, local_header(name, name.size(), o.method, o.crc, result.compressed, result.size), o.header_offset);
  entries_.push_back(Entry{name, o.crc, result.size, result.compressed, o.header_offset, o.method});
  open_.reset();
}

void ZipWriter::drop_entry() {
  const std::uint64_t start = open_->header_offset;
  open_.reset();
  flush();
  offset_ = start;
  if (::ftruncate(fd_, static_cast<off_t>(start)) != 0) raise_os_error(errno, "Cannot write the Kiv package");
}

ZipEntryResult ZipWriter::add(const std::string& name, std::string_view bytes, ZipMethod method) {
  begin_entry(name.size(), method);
  write(bytes);
  const ZipEntryResult result = end_data();
  keep_entry(name);
  return result;
}

std::uint64_t ZipWriter::close() {
  TESSARY_ASSERT(!open_, "an entry is still open");
  const std::uint64_t directory_offset = offset_;
  std::string record;
  for (const Entry& e : entries_) {
    record.clear();
    const bool far = e.header_offset >= 0xFFFFFFFFULL;
    le32(record, 0x02014b50);
    le16(record, (3 << 8) | 45);
    le16(record, far ? 45 : 20);
    le16(record, UTF8_NAMES);
    le16(record, static_cast<std::uint16_t>(e.method));
    le16(record, DOS_TIME);
    le16(record, DOS_DATE);
    le32(record, e.crc);
    le32(record, static_cast<std::uint32_t>(e.compressed));
    le32(record, static_cast<std::uint32_t>(e.size));
    le16(record, static_cast<std::uint16_t>(e.name.size()));
    le16(record, far ? 12 : 0);
    le16(record, 0);
    le16(record, 0);
    le16(record, 0);
    le32(record, FILE_ATTRIBUTES);
    le32(record, far ? 0xFFFFFFFFU : static_cast<std::uint32_t>(e.header_offset));
    record.append(e.name);
    if (far) {
      le16(record, 0x0001);
      le16(record, 8);
      le64(record, e.header_offset);
    }
    emit(record);
  }
  const std::uint64_t directory_size = offset_ - directory_offset;
  const std::uint64_t count = entries_.size();
  const bool zip64 = count >= 0xFFFF || directory_offset >= 0xFFFFFFFFULL || directory_size >= 0xFFFFFFFFULL;
  record.clear();
  if (zip64) {
    const std::uint64_t end64 = offset_;
    le32(record, 0x06064b50);
    le64(record, 44);
    le16(record, (3 << 8) | 45);
    le16(record, 45);
    le32(record, 0);
    le32(record, 0);
    le64(record, count);
    le64(record, count);
    le64(record, directory_size);
    le64(record, directory_offset);
    le32(record, 0x07064b50);
    le32(record, 0);
    le64(record, end64);
    le32(record, 1);
  }
  le32(record, 0x06054b50);
  le16(record, 0);
  le16(record, 0);
  le16(record, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  le16(record, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
  le32(record, zip64 ? 0xFFFFFFFFU : static_cast<std::uint32_t>(directory_size));
  le32(record, zip64 ? 0xFFFFFFFFU : static_cast<std::uint32_t>(directory_offset));
  le16(record, 0);
  emit(record);
  flush();
  return offset_;
}

}  // namespace tessary::packages::internal
