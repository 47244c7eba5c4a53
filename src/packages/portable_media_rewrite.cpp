/*
 * Reads or replaces the workflow inside a media file. The leading bytes decide the container kind;
 * images are then streamed from a Source to a Sink by one walker per format, which hands every
 * workflow carrier it meets to a pair of callbacks, while video goes through ffprobe and ffmpeg.
 * An image rewrite walks twice: once with callbacks that replace the carrier, then over the
 * finished copy with callbacks that compare it, so the same parser governs writing and checking.
 * No state outlives a call, and a Sink has to be flushed before its descriptor is patched or
 * closed.
 */
#include "packages/portable_media_rewrite.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/byte_encoding.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "exports/portable_media.hpp"
#include "image_io/workflow_metadata.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "media/video_workflow_comment.hpp"

namespace tessary::packages {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Capacity of both the read and write buffers, and the size from which a Sink write bypasses its
// buffer.
constexpr std::size_t REWRITE_PIECE = std::size_t{1} << 20;
// 50 MiB. Declared PNG text and WebP XMP lengths are held against it before their bytes are read
// into memory, and so is the compact JSON of a new workflow.
constexpr std::size_t MAX_TEXT_BYTES = 52'428'800;
constexpr std::string_view XMP_ATTRIBUTE = "tsary:Workflow=";
constexpr std::string_view TRUNCATED = "Media container is truncated";
constexpr std::string_view JPEG_UNSAFE = "JPEG container cannot be rewritten safely";
constexpr std::string_view WEBP_UNSAFE = "WebP container cannot be rewritten safely";
constexpr std::array<std::string_view, 8> IMAGE_BRANDS = {"avif", "avis", "heic", "heix",
                                                          "hevc", "hevx", "mif1", "msf1"};
// Brands are compared as four raw bytes, so the padding spaces in "M4A " and "qt  " are part of
// the value.
constexpr std::array<std::string_view, 13> VIDEO_BRANDS = {"M4A ", "M4V ", "MSNV", "avc1", "dash", "iso2", "iso4",
                                                           "iso5", "iso6", "isom", "mp41", "mp42", "qt  "};

std::string file_name(const fs::path& path) { return path.filename().string(); }

fs::path tool(const MediaToolLookup& tools, std::string_view name) {
  return tools ? tools(name) : media::resolve_tool(name);
}

// Going through unsigned char matters where plain char is signed: a byte such as 0x89 would
// otherwise sign-extend and spoil the higher bits. The bytes 00 00 01 02 give 258 here and
// 33,619,968 in le32.
std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}
std::uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[3]} << 24) | (std::uint32_t{u[2]} << 16) | (std::uint32_t{u[1]} << 8) | u[0];
}
void put_le32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Buffered reads from the start of a descriptor.
class Source {
 public:
  // The descriptor is borrowed, so its owner must outlive this object. Reading begins at the
  // descriptor's current offset.
  explicit Source(int fd) : fd_(fd), buffer_(REWRITE_PIECE) {}

  // Up to `size` bytes; fewer only at the end of the file.
  std::string read_up_to(std::size_t size) {
    std::string out;
    // The string grows by what was really read, not by the requested size, so a large declared
    // length in a short file costs no more memory than the file's own bytes call for.
    while (out.size() < size) {
      if (begin_ == end_ && !fill()) break;
      const std::size_t take = std::min(size - out.size(), end_ - begin_);
      out.append(buffer_.data() + begin_, take);
      begin_ += take;
    }
    return out;
  }
  std::string read_exact(std::size_t size) {
    std::string out = read_up_to(size);
    if (out.size() != size) throw ValueError(std::string(TRUNCATED));
    return out;
  }
  // Hands `size` bytes (everything left when `to_end`) to `sink` in pieces.
  template <typename Sink>
  void copy(std::uint64_t size, Sink& sink, bool to_end = false) {
    // With `to_end` the size is ignored and the end of the file is the normal way out; otherwise
    // an end of file before `size` bytes is a truncated container.
    while (to_end || size > 0) {
      if (begin_ == end_ && !fill()) {
        if (to_end) return;
        throw ValueError(std::string(TRUNCATED));
      }
      // The minimum is taken in 64 bits and only then narrowed, so a large `size` cannot be cut
      // before it is compared with the buffered amount.
      const std::size_t take =
          to_end ? end_ - begin_ : static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - begin_));
      sink.write(std::string_view(buffer_.data() + begin_, take));
      begin_ += take;
      if (!to_end) size -= take;
    }
  }

 private:
  // Overwrites the whole buffer, so it may be called only once begin_ has reached end_. At the end
  // of the file both become 0 and the result is false, which leaves the object ready for another
  // attempt.
  bool fill() {
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) raise_os_error(errno, "Cannot read the media file");
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
      return got > 0;
    }
  }
  int fd_;
  std::vector<char> buffer_;
  // Unread bytes are those from begin_ up to end_; begin_ never passes end_.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Buffered writes to a descriptor, or only counted (fd -1) for a read-back.
class Sink {
 public:
  // The destructor does not flush: bytes still buffered are lost unless the caller calls flush(),
  // which also lets a write error reach the caller.
  explicit Sink(int fd) : fd_(fd) { buffer_.reserve(REWRITE_PIECE); }
  void write(std::string_view bytes) {
    // Counted before the descriptor is looked at, so a Sink that writes nothing still reports the
    // length of a read-back.
    written_ += bytes.size();
    if (fd_ < 0) return;
    // Flushing first keeps the byte order and the buffer within one piece: with 1,048,000 bytes
    // held, another 1,000 would pass 1,048,576. It also means the buffer is empty whenever the
    // direct write below is taken.
    if (buffer_.size() + bytes.size() > REWRITE_PIECE) flush();
    if (bytes.size() >= REWRITE_PIECE) {
      core::write_all(fd_, bytes);
    } else {
      buffer_.append(bytes);
    }
  }
  void flush() {
    if (fd_ >= 0 && !buffer_.empty()) core::write_all(fd_, buffer_);
    buffer_.clear();
  }
  std::uint64_t written() const noexcept { return written_; }

 private:
  int fd_;
  std::string buffer_;
  std::uint64_t written_ = 0;
};

// What the walkers do with a workflow carrier: give the replacement (a
// rewrite) or check the carrier and give it back (a read-back).
struct Carriers {
  // Receives the chunk's type and data and returns the complete chunk as it goes into the file;
  // the walker drops the old header and CRC.
  std::function<std::string(const image_io::PngChunk&)> png_chunk;  // serialized chunk
  // Receives and returns the bare packet; the JPEG signature or WebP chunk header around it is the
  // walker's work.
  std::function<std::string(const std::string&)> xmp_packet;        // new packet
};

// Swaps the text between the quotes and keeps all else. In `tsary:Workflow="abc"` the opening
// quote is at 15 and the closing one at 19, so only `abc` goes. The value is inserted without
// escaping, which suits base64, as its alphabet has no quotes or XML special characters.
std::string replace_xmp_value(std::string_view packet, std::string_view value) {
  const std::size_t first = packet.find(XMP_ATTRIBUTE);
  // The attribute must occur exactly once; with two there would be no telling which one a reader
  // takes.
  if (first == std::string_view::npos || packet.find(XMP_ATTRIBUTE, first + 1) != std::string_view::npos)
    throw ValueError("Kiv workflow XMP cannot be rewritten safely");
  const std::size_t open = first + XMP_ATTRIBUTE.size();
  if (open >= packet.size() || packet[open] != '"') throw ValueError("Kiv workflow XMP cannot be rewritten safely");
  const std::size_t close = packet.find('"', open + 1);
  if (close == std::string_view::npos || close == open + 1)
    throw ValueError("Kiv workflow XMP cannot be rewritten safely");
  std::string out;
  out.reserve(packet.size() + value.size());
  out.append(packet.substr(0, open + 1));
  out.append(value);
  out.append(packet.substr(close));
  return out;
}

// Returns how many carriers were handed over.
std::size_t walk_png(Source& in, Sink& out, const Carriers& carriers) {
  out.write(in.read_exact(8));
  std::size_t found = 0;
  for (;;) {
    // A short read is accepted here so that a file ending without IEND gets the PNG message
    // instead of the general one.
    const std::string header = in.read_up_to(8);
    if (header.size() != 8) throw ValueError("PNG container is truncated");
    const std::uint32_t length = be32(header.data());
    const std::string type = header.substr(4);
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      // Applies to text chunks of every keyword, since the keyword is known only after the data
      // has been read.
      if (length > MAX_TEXT_BYTES) throw ValueError("PNG text metadata is oversized");
      std::string data = in.read_exact(length);
      const std::string crc = in.read_exact(4);
      // Without a NUL, find returns npos and the whole data is compared as the keyword.
      const std::size_t nul = data.find('\0');
      if (std::string_view(data).substr(0, nul) == image_io::WORKFLOW_PNG_KEYWORD) {
        out.write(carriers.png_chunk(image_io::PngChunk{type, std::move(data)}));
        ++found;
      } else {
        out.write(header);
        out.write(data);
        out.write(crc);
      }
    } else {
      out.write(header);
      // The extra 4 bytes are the CRC, copied along with the data. The sum is made in 64 bits
      // because a length near 2^32 would wrap in 32.
      in.copy(std::uint64_t{length} + 4, out);
    }
    if (type == "IEND") break;
  }
  if (found == 0) throw ValueError("PNG workflow metadata was not found while copying");
  return found;
}

bool is_standalone_marker(unsigned char code) { return code == 0x01 || (code >= 0xD0 && code <= 0xD9); }

std::size_t walk_jpeg(Source& in, Sink& out, const Carriers& carriers) {
  out.write(in.read_exact(2));
  std::size_t found = 0;
  for (;;) {
    const std::string marker = in.read_up_to(2);
    if (marker.size() != 2 || static_cast<unsigned char>(marker[0]) != 0xFF) throw ValueError(std::string(JPEG_UNSAFE));
    const auto code = static_cast<unsigned char>(marker[1]);
    // A standalone marker (or fill) before the scan has no length: reading one
    // as a segment would misplace every byte after it.
    if (is_standalone_marker(code) || code == 0xFF || code == 0x00) throw ValueError(std::string(JPEG_UNSAFE));
    // The compressed data after the start of scan is not made of length-prefixed segments, so
    // parsing stops here and the rest is copied raw. A carrier therefore has to come earlier,
    // which is why the count is checked at this point.
    if (code == 0xDA) {
      if (found == 0) throw ValueError("JPEG workflow metadata was not found while copying");
      out.write(marker);
      in.copy(0, out, true);
      return found;
    }
    const std::string length_bytes = in.read_exact(2);
    const unsigned length =
        (unsigned{static_cast<unsigned char>(length_bytes[0])} << 8) | static_cast<unsigned char>(length_bytes[1]);
    // The length field counts its own two bytes: 16 means a body of 14. Below 2 the unsigned
    // subtraction on the next line would wrap to a huge size.
    if (length < 2) throw ValueError(std::string(JPEG_UNSAFE));
    std::string body = in.read_exact(length - 2);
    if (code == 0xE1 && std::string_view(body).starts_with(image_io::JPEG_XMP_SIGNATURE) &&
        body.find(XMP_ATTRIBUTE) != std::string::npos) {
      body = std::string(image_io::JPEG_XMP_SIGNATURE) +
             carriers.xmp_packet(body.substr(image_io::JPEG_XMP_SIGNATURE.size()));
      // The length is a 16-bit field that includes itself, so signature and packet together may
      // take at most 65,533 bytes.
      if (body.size() + 2 > 65'535)
        throw ValueError("The portable JPEG workflow metadata exceeds its lossless container limit");
      ++found;
    }
    out.write(marker);
    // Recomputed for every segment; for an untouched body this yields the two bytes that were
    // read.
    const char new_length[2] = {static_cast<char>((body.size() + 2) >> 8), static_cast<char>((body.size() + 2) & 0xff)};
    out.write(std::string_view(new_length, 2));
    out.write(body);
  }
}

// The RIFF size is patched by the caller once the length is known.
std::size_t walk_webp(Source& in, Sink& out, const Carriers& carriers) {
  const std::string header = in.read_exact(12);
  if (header.compare(0, 4, "RIFF") != 0 || header.compare(8, 4, "WEBP") != 0)
    throw ValueError(std::string(WEBP_UNSAFE));
  // The RIFF size leaves out the first 8 bytes, so a size of 992 puts the end at 1,000. The 64-bit
  // sum cannot wrap. Source bytes beyond this end are not copied.
  const std::uint64_t end = std::uint64_t{le32(header.data() + 4)} + 8;
  out.write(header);
  std::size_t found = 0;
  for (std::uint64_t position = 12; position < end;) {
    if (end - position < 8) throw ValueError(std::string(WEBP_UNSAFE));
    const std::string chunk = in.read_exact(8);
    const std::uint32_t size = le32(chunk.data() + 4);
    // Chunks are padded to an even length that the size field does not show: a size of 5 occupies
    // 6 bytes.
    const std::uint64_t padded = std::uint64_t{size} + (size & 1U);
    // A chunk reaching past the RIFF end would be copied with bytes the
    // container does not own.
    if (padded > end - position - 8) throw ValueError(std::string(WEBP_UNSAFE));
    if (chunk.compare(0, 4, "XMP ") == 0) {
      if (size > MAX_TEXT_BYTES) throw ValueError("WebP metadata is oversized");
      std::string packet = in.read_exact(size);
      // The old pad byte is discarded, because whether one is needed now depends on the length of
      // the new packet.
      if ((size & 1U) != 0) in.read_exact(1);
      if (packet.find(XMP_ATTRIBUTE) != std::string::npos) {
        packet = carriers.xmp_packet(packet);
        ++found;
      }
      char size_bytes[4];
      put_le32(size_bytes, static_cast<std::uint32_t>(packet.size()));
      out.write(std::string_view(chunk.data(), 4));
      out.write(std::string_view(size_bytes, 4));
      out.write(packet);
      if ((packet.size() & 1U) != 0) out.write(std::string_view("\0", 1));
    } else {
      out.write(chunk);
      in.copy(padded, out);
    }
    // Advances by the source chunk's size, not the new packet's: the position is measured against
    // the end of the source.
    position += 8 + padded;
  }
  if (found == 0) throw ValueError("WebP workflow metadata was not found while copying");
  return found;
}

// Everything that is not PNG or JPEG is walked as WebP, so callers must have dealt with TIFF and
// video before.
std::size_t walk(ContainerKind kind, Source& in, Sink& out, const Carriers& carriers) {
  switch (kind) {
    case ContainerKind::png: return walk_png(in, out, carriers);
    case ContainerKind::jpeg: return walk_jpeg(in, out, carriers);
    default: return walk_webp(in, out, carriers);
  }
}

core::UniqueFd open_source(const fs::path& path) {
  return std::move(core::require_outside_file(path, {.links = core::Links::follow}).fd);
}

void rewrite_image(ContainerKind kind, const fs::path& source, const fs::path& destination, const std::string& text) {
  const std::string xmp_value = core::base64_encode(core::zlib_compress(text, 9));
  std::string chunk_data(image_io::WORKFLOW_PNG_KEYWORD);
  // The five zero bytes are the iTXt fields between keyword and text: the keyword's terminator,
  // compression flag 0, compression method 0, and an empty language tag and translated keyword,
  // each ended by a NUL. The explicit length is needed because a C string would stop at the first
  // one.
  chunk_data.append(std::string_view("\0\0\0\0\0", 5));
  chunk_data.append(text);
  const std::string new_chunk = image_io::serialize_png_chunk(image_io::PngChunk{"iTXt", std::move(chunk_data)});
  const Carriers rewrite{[&](const image_io::PngChunk&) { return new_chunk; },
                         [&](const std::string& packet) { return replace_xmp_value(packet, xmp_value); }};
  std::size_t replaced = 0;
  std::uint64_t length = 0;
  {
    // This scope closes both descriptors before the copy is opened again for the read-back.
    const core::UniqueFd in_fd = open_source(source);
    const core::UniqueFd out_fd = core::open_file(destination, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    Source in(in_fd.get());
    Sink out(out_fd.get());
    replaced = walk(kind, in, out, rewrite);
    // Must come before the size is patched: a header still in the buffer would be written
    // afterwards and put the old RIFF size back.
    out.flush();
    length = out.written();
    if (kind == ContainerKind::webp) {
      // The walker has written at least the 12-byte header, so the subtraction cannot wrap. A copy
      // of 1,000 bytes stores 992.
      if (length - 8 > 0xFFFFFFFFULL) throw ValueError(std::string(WEBP_UNSAFE));
      char size_bytes[4];
      put_le32(size_bytes, static_cast<std::uint32_t>(length - 8));
      if (::pwrite(out_fd.get(), size_bytes, 4, 4) != 4) raise_os_error(errno, "Cannot write the media copy");
    }
  }
  // Read the copy back: the same walk must find exactly the carriers written,
  // each holding the new workflow, and account for every byte of the copy.
  const auto same_text = [&](const std::optional<std::string>& found) {
    if (!found || *found != text) throw ValueError("The rewritten media did not read back its workflow");
  };
  // Each callback returns the carrier it has checked, so the counting Sink sees the same number of
  // bytes as the rewrite wrote.
  const Carriers check{[&](const image_io::PngChunk& chunk) {
                         same_text(image_io::workflow_text_from_png_chunk(chunk));
                         return image_io::serialize_png_chunk(chunk);
                       },
                       [&](const std::string& packet) {
                         same_text(image_io::workflow_text_from_xmp(packet));
                         return packet;
                       }};
  const core::UniqueFd back_fd = open_source(destination);
  Source back(back_fd.get());
  Sink counted(-1);
  const std::size_t read_back = walk(kind, back, counted, check);
  // Equal text alone is not enough: a different carrier count or total length means that the copy
  // does not parse as it was written.
  if (read_back != replaced || counted.written() != length)
    throw ValueError("The rewritten media did not read back its workflow");
}

// Puts a backslash before each character that has a meaning in ffmpeg's metadata format, so
// `a=b;c` becomes `a\=b\;c`. Base64 padding makes this necessary even for the workflow comment.
std::string escape_ffmetadata(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == '\\' || c == '=' || c == ';' || c == '#' || c == '\n') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Returns ffmpeg's text listing of a SHA-256 per stream. With `-c copy` the encoded packets are
// hashed without decoding, and `-map 0` takes in all streams, so comparing two listings also
// compares the number and order of streams.
std::string stream_hash(const fs::path& ffmpeg, const fs::path& file) {
  media::MediaProcessOptions options;
  options.timeout = std::chrono::seconds(180);
  return media::run_media_process_checked({ffmpeg.string(), "-v", "error", "-i", file.string(), "-map", "0", "-c",
                                           "copy", "-f", "streamhash", "-hash", "sha256", "-"},
                                          options)
      .output;
}

void rewrite_video(const fs::path& source, const fs::path& destination, const std::string& text,
                   const MediaToolLookup& tools) {
  const fs::path ffprobe = tool(tools, "ffprobe");
  const fs::path ffmpeg = tool(tools, "ffmpeg");
  // Starts from the existing tags because the remux takes its global metadata from the side file
  // and not from the source; a tag left out here would be missing from the copy.
  Json tags = media::read_video_format_tags(source, ffprobe);
  tags["comment"] = std::string(media::WORKFLOW_COMMENT_PREFIX) + core::base64_encode(core::zlib_compress(text, 9));
  std::string document = ";FFMETADATA1\n";
  for (const auto& [key, value] : tags.items()) {
    document += escape_ffmetadata(key) + "=" + escape_ffmetadata(value.get<std::string>()) + "\n";
  }
  // Sits beside the destination: `clip.mp4` gives `clip.ffmetadata`.
  fs::path metadata = destination;
  metadata.replace_extension(".ffmetadata");
  // Set up before the side file is created, so its destructor covers a failed write as well as a
  // failed remux.
  struct RemoveAfter {
    fs::path path;
    ~RemoveAfter() { core::remove_file_quietly(path); }
  } remove_after{metadata};
  {
    const core::UniqueFd fd = core::open_file(metadata, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    core::write_all(fd.get(), document);
  }
  // The source's streams are hashed while the remux runs: neither depends on
  // the other.
  std::future<std::string> source_hash = std::async(std::launch::async, [&] { return stream_hash(ffmpeg, source); });
  try {
    media::MediaProcessOptions options;
    options.timeout = std::chrono::seconds(180);
    // Input 0 is the source and input 1 the side file: `-map 0` takes the streams from the first,
    // `-map_metadata 1` the tags from the second. `use_metadata_tags` lets the muxer keep tags
    // outside its standard set.
    media::run_media_process_checked({ffmpeg.string(), "-v", "error", "-y", "-i", source.string(), "-f", "ffmetadata",
                                      "-i", metadata.string(), "-map", "0", "-c", "copy", "-map_metadata", "1",
                                      "-movflags", "+faststart+use_metadata_tags", destination.string()},
                                     options);
  } catch (...) {
    // The hashing task uses `ffmpeg` and `source` by reference, so it has to finish before they go
    // out of scope. Its own error, if any, is dropped in favour of the remux error.
    source_hash.wait();
    throw;
  }
  const std::string copied = stream_hash(ffmpeg, destination);
  // get() also rethrows a failure from hashing the source, so a copy is never accepted without
  // both listings.
  if (source_hash.get() != copied) throw ValueError("Portable video rewriting changed encoded media streams");
}

}  // namespace

std::string_view container_kind_name(ContainerKind kind) noexcept {
  switch (kind) {
    case ContainerKind::png: return "png";
    case ContainerKind::jpeg: return "jpeg";
    case ContainerKind::webp: return "webp";
    case ContainerKind::tiff: return "tiff";
    case ContainerKind::video: return "video";
  }
  return "";
}

std::optional<ContainerKind> container_kind(const fs::path& path) {
  const core::UniqueFd fd = open_source(path);
  Source in(fd.get());
  // A file shorter than 16 bytes gives a shorter head; the size checks below keep substr from
  // raising on it.
  const std::string head = in.read_up_to(16);
  const std::string_view h = head;
  if (h.starts_with("\x89PNG\r\n\x1a\n")) return ContainerKind::png;
  if (h.starts_with("\xff\xd8")) return ContainerKind::jpeg;
  if (h.size() >= 12 && h.starts_with("RIFF") && h.substr(8, 4) == "WEBP") return ContainerKind::webp;
  // The lengths are spelled out because these signatures contain a NUL.
  if (h.starts_with(std::string_view("II*\0", 4)) || h.starts_with(std::string_view("MM\0*", 4)) ||
      h.starts_with(std::string_view("II+\0", 4)) || h.starts_with(std::string_view("MM\0+", 4)))
    return ContainerKind::tiff;
  // Only the major brand at offset 8 is judged; the compatible brands that follow are not
  // consulted. A head with `ftypisom` at offset 4 is video, one with `ftypheic` is no kind, and an
  // unlisted brand raises.
  if (h.size() >= 12 && h.substr(4, 4) == "ftyp") {
    const std::string_view brand = h.substr(8, 4);
    if (std::find(IMAGE_BRANDS.begin(), IMAGE_BRANDS.end(), brand) != IMAGE_BRANDS.end()) return std::nullopt;
    if (std::find(VIDEO_BRANDS.begin(), VIDEO_BRANDS.end(), brand) != VIDEO_BRANDS.end()) return ContainerKind::video;
    throw ValueError(file_name(path) +
                     ": this ISO media container has not been qualified for lossless portable "
                     "metadata export");
  }
  return std::nullopt;
}

std::optional<Json> read_embedded(const fs::path& path, const std::optional<fs::path>& portable_assets_root,
                                  const MediaToolLookup& tools) {
  const std::optional<ContainerKind> kind = container_kind(path);
  if (!kind) return std::nullopt;
  if (*kind == ContainerKind::video) {
    std::optional<Json> workflow = media::read_video_comment_workflow(path, tool(tools, "ffprobe"));
    if (!workflow) return std::nullopt;
    return exports::resolve_embedded(*workflow, path, portable_assets_root);
  }
  // TIFF takes this path too: its workflow can be read although rewrite_embedded refuses the
  // format.
  return image_io::read_workflow_metadata(path, true, portable_assets_root);
}

// Every refusal in this function comes before the destination is opened; those raised inside the
// two rewriters can leave a partial destination behind.
void rewrite_embedded(const fs::path& source, const fs::path& destination, const Json& workflow,
                      const MediaToolLookup& tools) {
  const std::optional<ContainerKind> kind = container_kind(source);
  if (kind == ContainerKind::tiff) {
    throw ValueError(file_name(source) +
                     ": this TIFF contains an embedded Kiv workflow. Lossless portable TIFF metadata rewriting is "
                     "not supported yet; export it as PNG first");
  }
  if (!kind) throw ValueError(file_name(source) + ": this embedded workflow container cannot be rewritten losslessly");
  const std::string text = core::to_compact_json(workflow);
  // Measured on the uncompressed JSON, for all formats alike. JPEG has a much tighter limit of its
  // own, applied to the finished segment in walk_jpeg.
  if (text.size() > MAX_TEXT_BYTES) throw ValueError("Embedded Kiv workflow metadata is oversized");
  if (*kind == ContainerKind::video) {
    rewrite_video(source, destination, text, tools);
  } else {
    rewrite_image(*kind, source, destination, text);
  }
}

}  // namespace tessary::packages
