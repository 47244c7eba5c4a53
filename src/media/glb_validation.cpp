#include "media/glb_validation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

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

std::uint32_t le32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void read_exact(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) raise_os_error(errno, "Cannot read the 3D model");
    if (got == 0) unsupported();
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace

ValidatedGlb validate_glb_file(const fs::path& path, std::uint64_t maximum_bytes, const std::vector<fs::path>& roots,
                               const std::optional<std::string>& expected_sha256) {
  const fs::path named = core::expand_user(path);
  if (core::is_symlink_entry(named)) unsupported();
  if (core::ascii_lower(named.extension().string()) != ".glb") unsupported();
  const fs::path resolved = core::resolve_existing_path(named);
  if (!roots.empty()) {
    bool inside = false;
    for (const auto& root : roots) inside = inside || core::is_path_within(resolved, core::resolve_path(root));
    if (!inside) throw ValueError(std::string(GLB_UNTRUSTED_MESSAGE));
  }
  // O_NOFOLLOW: a link planted after the check above is refused too.
  const core::UniqueFd fd = core::open_file(resolved, O_RDONLY | O_NOFOLLOW);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) raise_os_error(errno, resolved.string());
  if (!S_ISREG(info.st_mode)) unsupported();
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < 20 || size > maximum_bytes) unsupported();

  unsigned char header[12];
  read_exact(fd.get(), 0, header, sizeof header);
  if (le32(header) != GLB_MAGIC || le32(header + 4) != 2 || le32(header + 8) != size) unsupported();

  std::uint64_t offset = 12;
  bool first = true;
  int binary_chunks = 0;
  while (offset < size) {
    if (size - offset < 8) unsupported();
    unsigned char chunk[8];
    read_exact(fd.get(), offset, chunk, sizeof chunk);
    const std::uint64_t length = le32(chunk);
    const std::uint32_t type = le32(chunk + 4);
    if (length % 4 != 0 || length > size - offset - 8) unsupported();
    if (first) {
      if (type != CHUNK_JSON || length > MAX_JSON_CHUNK) unsupported();
      std::string text(length, '\0');
      read_exact(fd.get(), offset + 8, text.data(), text.size());
      // Writers pad the chunk to 4 bytes; the padding is not part of the
      // document, whatever byte they chose.
      std::string_view json(text);
      while (!json.empty() && (json.back() == '\0' || json.back() == ' ' || json.back() == '\t' ||
                               json.back() == '\r' || json.back() == '\n')) {
        json.remove_suffix(1);
      }
      core::Json document;
      try {
        document = core::parse_json(json);
      } catch (const ValueError&) {
        unsupported();
      }
      const auto asset = document.is_object() ? document.find("asset") : document.end();
      if (!document.is_object() || asset == document.end() || !asset->is_object()) unsupported();
      const auto version = asset->find("version");
      if (version == asset->end() || !version->is_string() || version->get<std::string>() != "2.0") unsupported();
      first = false;
    } else if (type == CHUNK_JSON) {
      unsupported();
    } else if (type == CHUNK_BIN && ++binary_chunks > 1) {
      unsupported();
    }
    offset += 8 + length;
  }
  if (first || offset != size) unsupported();

  const core::FileDigest digest = core::digest_descriptor(fd.get(), resolved.string());
  if (expected_sha256 && core::ascii_lower(*expected_sha256) != digest.sha256) {
    throw ValueError(std::string(GLB_INTEGRITY_MESSAGE));
  }
  return ValidatedGlb{.path = resolved, .content_sha256 = digest.sha256, .byte_size = digest.size};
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
  if (core::is_symlink_entry(core::expand_user(path))) unsupported();
  try {
    return validate_glb_file(path, maximum_bytes, roots);
  } catch (const Error&) {
    const auto digest = digest_named(path);
    if (!digest || portable_folder.empty()) throw;
    return validate_glb_file(portable_folder / path.filename(), maximum_bytes, {portable_folder}, digest);
  }
}

}  // namespace tessary::media
