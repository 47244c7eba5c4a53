#include "media/glb_validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"

namespace tessary::media {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t GLB_MAGIC = 0x46546C67;  // "glTF"
constexpr std::uint32_t CHUNK_JSON = 0x4E4F534A;
constexpr std::uint32_t CHUNK_BIN = 0x004E4942;
// A JSON chunk beyond this is no model we make or import.
constexpr std::uint64_t MAX_JSON_CHUNK = 64u * 1024u * 1024u;

[[noreturn]] void unsupported() { throw ValueError(std::string(GLB_UNSUPPORTED_MESSAGE)); }
[[noreturn]] void untrusted() { throw ValueError(std::string(GLB_UNTRUSTED_MESSAGE)); }

std::uint32_t le32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads the file front to back, feeding every byte read to the digest; the
// file ends for the reader at `size`, the length it was checked against, so
// bytes appended while it is read are never taken.
class DigestingReader {
 public:
  DigestingReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t offset() const noexcept { return offset_; }
  std::uint64_t remaining() const noexcept { return size_ - offset_; }

  // Exactly `size` bytes into `out`; a short file is no GLB.
  void read(void* out, std::size_t size) {
    if (size > remaining()) unsupported();
    auto* bytes = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t got = ::pread(fd_, bytes + done, size - done, static_cast<off_t>(offset_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) raise_os_error(errno, "Cannot read the 3D model");
      if (got == 0) unsupported();
      done += static_cast<std::size_t>(got);
    }
    hash_.update(bytes, size);
    offset_ += size;
  }

  // `size` bytes streamed through the digest in blocks of BLOCK_BYTES.
  void skip(std::uint64_t size) {
    if (buffer_.empty()) buffer_.resize(BLOCK_BYTES);
    while (size > 0) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size()));
      read(buffer_.data(), step);
      size -= step;
    }
  }

  std::string hex_digest() { return hash_.hex_digest(); }

 private:
  static constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 20;
  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  core::Sha256 hash_;
  std::vector<unsigned char> buffer_;
};

// The JSON chunk's document: writers pad the chunk to 4 bytes with NUL or
// blank bytes, which are not part of it. What is left must be one JSON
// object whose asset version is the text "2.0"; a byte-order mark or a NUL
// left inside is refused here rather than left to the parser's reading.
void check_json_chunk(std::string_view text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) unsupported();
  core::Json document;
  try {
    document = core::parse_json(text);
  } catch (const ValueError&) {
    unsupported();
  }
  const auto asset = document.is_object() ? document.find("asset") : document.end();
  if (!document.is_object() || asset == document.end() || !asset->is_object()) unsupported();
  const auto version = asset->find("version");
  if (version == asset->end() || !version->is_string() || version->get<std::string>() != "2.0") unsupported();
}

}  // namespace

std::string required_artifact_sha256(std::string_view value) {
  std::string digest = core::ascii_lower(core::strip_text(value));
  if (!is_sha256_text(digest)) throw ValueError(std::string(GLB_IDENTITY_MESSAGE));
  return digest;
}

std::string required_artifact_sha256(const core::Value& value) {
  const std::string text = value.is_null() ? std::string() : core::text_form(value);
  return required_artifact_sha256(std::string_view(text));
}

fs::path resolve_contained_file(const fs::path& path, const std::vector<fs::path>& roots) {
  const fs::path named = core::expand_user(path);
  if (core::is_symlink_entry(named)) untrusted();
  const fs::path resolved = core::resolve_existing_path(named);
  bool inside = false;
  for (const auto& root : roots) {
    inside = core::is_path_within(resolved, core::resolve_existing_path(core::expand_user(root))) || inside;
  }
  struct stat info {};
  if (!inside || ::lstat(resolved.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) untrusted();
  return resolved;
}

ValidatedGlb validate_glb_file(const fs::path& path, std::uint64_t maximum_bytes, const std::vector<fs::path>& roots,
                               const std::optional<std::string>& expected_sha256) {
  const fs::path named = core::expand_user(path);
  const fs::path resolved = roots.empty() ? core::resolve_existing_path(named) : resolve_contained_file(named, roots);
  if (core::is_symlink_entry(named) || core::ascii_lower(resolved.extension().string()) != ".glb") unsupported();
  // O_NOFOLLOW: a link planted after the checks above is refused too.
  const core::UniqueFd fd = core::open_file(resolved, O_RDONLY | O_NOFOLLOW);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) raise_os_error(errno, resolved.string());
  if (!S_ISREG(info.st_mode)) unsupported();
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < 20 || size > maximum_bytes) unsupported();

  DigestingReader reader(fd.get(), size);
  unsigned char header[12];
  reader.read(header, sizeof header);
  if (le32(header) != GLB_MAGIC || le32(header + 4) != 2 || le32(header + 8) != size) unsupported();

  bool first = true;
  int binary_chunks = 0;
  while (reader.remaining() > 0) {
    unsigned char chunk[8];
    reader.read(chunk, sizeof chunk);
    const std::uint64_t length = le32(chunk);
    const std::uint32_t type = le32(chunk + 4);
    if (length % 4 != 0 || length > reader.remaining()) unsupported();
    if (first) {
      if (type != CHUNK_JSON || length > MAX_JSON_CHUNK) unsupported();
      std::string text(length, '\0');
      reader.read(text.data(), text.size());
      check_json_chunk(text);
      first = false;
    } else {
      if (type != CHUNK_BIN || ++binary_chunks > 1) unsupported();
      reader.skip(length);
    }
  }
  if (first) unsupported();

  std::string digest = reader.hex_digest();
  if (expected_sha256 && core::ascii_lower(*expected_sha256) != digest) {
    throw ValueError(std::string(GLB_INTEGRITY_MESSAGE));
  }
  return ValidatedGlb{.path = resolved, .content_sha256 = std::move(digest), .byte_size = size};
}

namespace {

// The digest a file name "<64 lowercase hex>.glb" states, else nothing.
std::optional<std::string> digest_named(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.size() != 68 || core::ascii_lower(name.substr(64)) != ".glb") return std::nullopt;
  const std::string digest = name.substr(0, 64);
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return digest;
}

}  // namespace

ValidatedGlb validate_saved_glb_file(const fs::path& path, std::uint64_t maximum_bytes,
                                     const std::vector<fs::path>& roots, const fs::path& portable_folder) {
  if (roots.empty()) throw ValueError(std::string(GLB_UNTRUSTED_MESSAGE));
  // A link is refused outright: its name says nothing about the file.
  if (core::is_symlink_entry(core::expand_user(path))) untrusted();
  try {
    return validate_glb_file(path, maximum_bytes, roots);
  } catch (const Error&) {
    const auto digest = digest_named(path);
    if (!digest || portable_folder.empty()) throw;
    return validate_glb_file(portable_folder / path.filename(), maximum_bytes, {portable_folder}, digest);
  }
}

}  // namespace tessary::media
