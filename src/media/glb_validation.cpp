#include "media/glb_validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/json_text.hpp"
#include "core/outside_file.hpp"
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
core::Json parse_json_chunk(std::string_view text) {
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
  return document;
}

// ---- the document's data layout ---------------------------------------------
//
// A viewer allocates what the document declares: a buffer of byteLength
// bytes, count elements of an accessor. A file of a few bytes could declare
// terabytes, so every buffer must be backed by bytes the file holds (the BIN
// chunk, or a base64 data URI), every buffer view must lie inside its buffer
// and every accessor (its sparse parts too) inside its view. Sums are taken
// in 128 bits, so no declared number can wrap them.

using Wide = unsigned __int128;

// A member holding a whole number from 0 up (written as an integer, or as a
// float that is one); absent gives `fallback`, anything else refuses.
std::uint64_t whole_member(const core::Json& object, const char* name, std::optional<std::uint64_t> fallback) {
  const auto* found = core::find_member(object, name);
  if (found == nullptr) {
    if (!fallback) unsupported();
    return *fallback;
  }
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer()) {
    const auto value = found->get<std::int64_t>();
    if (value < 0) unsupported();
    return static_cast<std::uint64_t>(value);
  }
  if (found->is_number_float()) {
    const double value = found->get<double>();
    // 2^63: every whole float below it converts exactly.
    if (!(value >= 0.0 && value < 9223372036854775808.0) ||
        value != static_cast<double>(static_cast<std::uint64_t>(value))) {
      unsupported();
    }
    return static_cast<std::uint64_t>(value);
  }
  unsupported();
}

// The entries of an optional top-level array; each must be an object.
const core::Json& object_list(const core::Json& document, const char* name) {
  static const core::Json empty = core::Json::array();
  const auto* found = core::find_member(document, name);
  if (found == nullptr) return empty;
  if (!found->is_array()) unsupported();
  for (const auto& entry : *found) {
    if (!entry.is_object()) unsupported();
  }
  return *found;
}

// An index into a list of `size` entries.
std::size_t index_member(const core::Json& object, const char* name, std::size_t size) {
  const std::uint64_t index = whole_member(object, name, std::nullopt);
  if (index >= size) unsupported();
  return static_cast<std::size_t>(index);
}

const core::Json* extension(const core::Json& object, const char* name) {
  const auto extensions = object.find("extensions");
  if (extensions == object.end() || !extensions->is_object()) return nullptr;
  const auto found = extensions->find(name);
  return found != extensions->end() && found->is_object() ? &*found : nullptr;
}

// The bytes a base64 data URI holds; other URIs name files outside the GLB,
// which the stored model does not carry.
std::uint64_t data_uri_bytes(std::string_view uri) {
  const auto comma = uri.find(',');
  if (!uri.starts_with("data:") || comma == std::string_view::npos || !uri.substr(0, comma).ends_with(";base64")) {
    unsupported();
  }
  std::string_view payload = uri.substr(comma + 1);
  std::uint64_t padding = 0;
  while (!payload.empty() && payload.back() == '=' && padding < 2) {
    payload.remove_suffix(1);
    ++padding;
  }
  return payload.size() / 4 * 3 + (payload.size() % 4 == 0 ? 0 : payload.size() % 4 - 1);
}

// The byte lengths of the buffers, each checked against the bytes behind it.
std::vector<std::uint64_t> buffer_lengths(const core::Json& document, std::optional<std::uint64_t> bin_bytes) {
  std::vector<std::uint64_t> lengths;
  const core::Json& buffers = object_list(document, "buffers");
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    const core::Json& buffer = buffers[i];
    const std::uint64_t length = whole_member(buffer, "byteLength", std::nullopt);
    if (length == 0) unsupported();
    const core::Json* meshopt = extension(buffer, "EXT_meshopt_compression");
    const auto uri = buffer.find("uri");
    if (uri != buffer.end()) {
      if (!uri->is_string() || data_uri_bytes(uri->get_ref<const std::string&>()) < length) unsupported();
    } else if (meshopt != nullptr && meshopt->contains("fallback") && (*meshopt)["fallback"] == true) {
      // A placeholder whose views the extension fills from compressed data
      // elsewhere; it has no bytes of its own.
    } else if (i != 0 || !bin_bytes || *bin_bytes < length) {
      // Only the first buffer may stand for the BIN chunk.
      unsupported();
    }
    lengths.push_back(length);
  }
  return lengths;
}

struct ViewExtent {
  std::uint64_t length = 0;
  std::uint64_t stride = 0;  // 0: elements are packed
};

std::vector<ViewExtent> view_extents(const core::Json& document, const std::vector<std::uint64_t>& buffers) {
  std::vector<ViewExtent> views;
  for (const core::Json& view : object_list(document, "bufferViews")) {
    const std::uint64_t buffer = buffers[index_member(view, "buffer", buffers.size())];
    const std::uint64_t offset = whole_member(view, "byteOffset", 0);
    const std::uint64_t length = whole_member(view, "byteLength", std::nullopt);
    const std::uint64_t stride = whole_member(view, "byteStride", 0);
    if (length == 0 || Wide{offset} + length > buffer) unsupported();
    if (view.contains("byteStride") && (stride < 4 || stride > 252 || stride % 4 != 0)) unsupported();
    if (const core::Json* meshopt = extension(view, "EXT_meshopt_compression")) {
      const std::uint64_t source = buffers[index_member(*meshopt, "buffer", buffers.size())];
      const std::uint64_t source_offset = whole_member(*meshopt, "byteOffset", 0);
      if (Wide{source_offset} + whole_member(*meshopt, "byteLength", std::nullopt) > source) unsupported();
    }
    views.push_back({.length = length, .stride = stride});
  }
  return views;
}

std::uint64_t component_bytes(std::uint64_t type) {
  switch (type) {
    case 5120:  // byte
    case 5121:  // unsigned byte
      return 1;
    case 5122:  // short
    case 5123:  // unsigned short
      return 2;
    case 5125:  // unsigned int
    case 5126:  // float
      return 4;
    default: unsupported();
  }
}

// The bytes of one element; a matrix column starts on a 4-byte boundary.
std::uint64_t element_bytes(const core::Json& accessor) {
  const std::uint64_t component = component_bytes(whole_member(accessor, "componentType", std::nullopt));
  const auto type = accessor.find("type");
  if (type == accessor.end() || !type->is_string()) unsupported();
  const std::string& name = type->get_ref<const std::string&>();
  auto columns = [component](std::uint64_t count, std::uint64_t rows) {
    return count * ((rows * component + 3) / 4 * 4);
  };
  if (name == "SCALAR") return component;
  if (name == "VEC2") return 2 * component;
  if (name == "VEC3") return 3 * component;
  if (name == "VEC4") return 4 * component;
  if (name == "MAT2") return columns(2, 2);
  if (name == "MAT3") return columns(3, 3);
  if (name == "MAT4") return columns(4, 4);
  unsupported();
}

// `count` elements of `element` bytes, `stride` apart, from `offset` of a view.
void check_fits(const ViewExtent& view, std::uint64_t offset, std::uint64_t count, std::uint64_t element) {
  const std::uint64_t stride = view.stride != 0 ? view.stride : element;
  if (Wide{offset} + Wide{stride} * (count - 1) + element > view.length) unsupported();
}

void check_accessors(const core::Json& document, const std::vector<ViewExtent>& views, std::uint64_t maximum_bytes) {
  for (const core::Json& accessor : object_list(document, "accessors")) {
    const std::uint64_t element = element_bytes(accessor);
    const std::uint64_t count = whole_member(accessor, "count", std::nullopt);
    if (count == 0) unsupported();
    if (accessor.contains("bufferView")) {
      const ViewExtent& view = views[index_member(accessor, "bufferView", views.size())];
      check_fits(view, whole_member(accessor, "byteOffset", 0), count, element);
    } else if (Wide{count} * element > maximum_bytes) {
      // Zeros the viewer makes up: no larger than the largest model.
      unsupported();
    }
    const auto sparse = accessor.find("sparse");
    if (sparse == accessor.end()) continue;
    if (!sparse->is_object()) unsupported();
    const std::uint64_t changed = whole_member(*sparse, "count", std::nullopt);
    const auto indices = sparse->find("indices");
    const auto values = sparse->find("values");
    if (changed == 0 || changed > count || indices == sparse->end() || !indices->is_object() ||
        values == sparse->end() || !values->is_object()) {
      unsupported();
    }
    const std::uint64_t index_type = whole_member(*indices, "componentType", std::nullopt);
    if (index_type != 5121 && index_type != 5123 && index_type != 5125) unsupported();
    // Sparse data is tightly packed whatever its view's stride says.
    const ViewExtent& index_view = views[index_member(*indices, "bufferView", views.size())];
    check_fits({.length = index_view.length}, whole_member(*indices, "byteOffset", 0), changed,
               component_bytes(index_type));
    const ViewExtent& value_view = views[index_member(*values, "bufferView", views.size())];
    check_fits({.length = value_view.length}, whole_member(*values, "byteOffset", 0), changed, element);
  }
}

void check_layout(const core::Json& document, std::optional<std::uint64_t> bin_bytes, std::uint64_t maximum_bytes) {
  const std::vector<ViewExtent> views = view_extents(document, buffer_lengths(document, bin_bytes));
  check_accessors(document, views, maximum_bytes);
  for (const core::Json& image : object_list(document, "images")) {
    if (image.contains("bufferView")) index_member(image, "bufferView", views.size());
  }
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
  // A link planted after the checks above is refused too, and a FIFO named
  // like a model never holds the open.
  const core::OutsideFile file = core::open_outside_file(resolved);
  core::raise_open_failure(file, resolved);
  if (!file) unsupported();
  const core::UniqueFd& fd = file.fd;
  const auto size = static_cast<std::uint64_t>(file.version.size);
  if (size < 20 || size > maximum_bytes) unsupported();

  DigestingReader reader(fd.get(), size);
  unsigned char header[12];
  reader.read(header, sizeof header);
  if (le32(header) != GLB_MAGIC || le32(header + 4) != 2 || le32(header + 8) != size) unsupported();

  bool first = true;
  int binary_chunks = 0;
  core::Json document;
  std::optional<std::uint64_t> bin_bytes;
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
      document = parse_json_chunk(text);
      first = false;
    } else {
      if (type != CHUNK_BIN || ++binary_chunks > 1) unsupported();
      reader.skip(length);
      bin_bytes = length;
    }
  }
  if (first) unsupported();
  check_layout(document, bin_bytes, maximum_bytes);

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
