/*
 * Computes one digest over the interface folder's sources and looks up the stamp embedded in the
 * built bundle, so that a caller can compare the two. The digest path runs from a folder walk,
 * through a name filter and a sort, to hashing each name with its file's bytes. The stamp path
 * reads only the tail of the bundle and searches it for a marker. Both noexcept entry points turn
 * every failure into an empty string, while the other two let errors through. Nothing is kept
 * between calls.
 */
#include "storage/frontend_fingerprint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> FINGERPRINTED_EXTENSIONS{".js", ".mjs", ".png", ".svg"};

// Listed by name because ".json" and ".sha256" are not fingerprinted extensions: a new contract
// file beside these stays out of the digest until it is added here.
constexpr std::array<std::string_view, 13> TOP_LEVEL_CONTRACTS{
    "kiv_enhance_presets.json",
    "image_import_formats.json",
    "image_model_registry.json",
    "image_model_registry.sha256",
    "image_edit_prompt_contract.json",
    "byteplus-execution-profiles.json",
    "execution_operation_bindings.json",
    "managed_3d_settings_contract.json",
    "automatic_diagnostics_contract.json",
    "fal-expanded-execution-profiles.json",
    "openai_image_execution_profiles.json",
    "openai_image_execution_profiles.sha256",
    "managed_seedream_settings_contract.json",
};

// These would otherwise match by extension. The bundle carries the fingerprint itself, so counting
// it would make the digest depend on its own result.
constexpr std::array<std::string_view, 3> TOP_LEVEL_EXCLUDED{"build.mjs", "app.bundle.js",
                                                             "frontend_source_fingerprint.mjs"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The name lists apply only at depth 0, so "build.mjs" is refused while "tools/build.mjs" counts
// through its extension.
bool fingerprinted(const std::string& relative, bool top_level) {
  const std::string_view name = relative;
  if (top_level) {
    if (among(TOP_LEVEL_EXCLUDED, name)) return false;
    if (among(TOP_LEVEL_CONTRACTS, name)) return true;
  }
  const auto slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  // Only the last dot of the last path part matters: "lib/a.test.mjs" gives ".mjs", while
  // "lib/.js" has its dot at 0 and is refused.
  if (dot == std::string_view::npos || dot == 0) return false;
  return among(FINGERPRINTED_EXTENSIONS, base.substr(dot));
}

[[noreturn]] void raise_walk_error(const fs::path& path, const std::error_code& error) {
  throw OSError("Cannot list " + path.string() + ": " + error.message(), error.value());
}

}  // namespace

std::vector<std::string> frontend_source_names(const fs::path& web_root) {
  std::vector<std::string> names;
  std::error_code error;
  if (!fs::is_directory(web_root, error)) return names;
  fs::recursive_directory_iterator walk(web_root, fs::directory_options::none, error);
  if (error) raise_walk_error(web_root, error);
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) raise_walk_error(web_root, error);
    const fs::directory_entry& entry = *walk;
    // Follows links, so a link to a regular file counts. An error here only skips the entry, and
    // the next increment overwrites it.
    if (!entry.is_regular_file(error)) continue;
    const std::string relative = entry.path().lexically_relative(web_root).generic_string();
    if (fingerprinted(relative, walk.depth() == 0)) names.push_back(relative);
  }
  // A failed increment turns the iterator into the end one and leaves the loop, so the error must
  // be checked again here or a partial list would pass as complete.
  if (error) raise_walk_error(web_root, error);
  std::sort(names.begin(), names.end());  // UTF-8 byte order is code-point order
  return names;
}

std::string frontend_source_fingerprint(const fs::path& web_root) {
  core::Sha256 digest;
  const char zero = '\0';
  for (const std::string& name : frontend_source_names(web_root)) {
    digest.update(name);
    // Marks where the name ends. Without it, "a.js" holding ".js" and an empty "a.js.js" would
    // feed the same bytes.
    digest.update(&zero, 1);
    digest.update(core::read_file(web_root / name));
    digest.update(&zero, 1);
  }
  return digest.hex_digest();
}

std::string frontend_source_hash(const fs::path& web_root) noexcept {
  try {
    return frontend_source_fingerprint(web_root);
  } catch (...) {
    return {};
  }
}

namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string frontend_bundle_stamp(const fs::path& web_root) noexcept {
  try {
    const core::UniqueFd fd = core::open_file(web_root / "app.bundle.js", O_RDONLY);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    const off_t size = status.st_size;
    // A bundle of 5000 bytes is read from offset 904; one of 4096 or less is read from 0.
    const off_t start = size > static_cast<off_t>(BUNDLE_STAMP_WINDOW) ? size - BUNDLE_STAMP_WINDOW : 0;
    std::string tail(static_cast<std::size_t>(size - start), '\0');
    std::size_t filled = 0;
    while (filled < tail.size()) {
      const ssize_t got = ::pread(fd.get(), tail.data() + filled, tail.size() - filled, start + filled);
      if (got < 0) return {};
      // The file became shorter after fstat; the resize below drops the unfilled zero bytes.
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    tail.resize(filled);
    constexpr std::string_view marker = "tessarySource=";
    for (std::size_t at = tail.find(marker); at != std::string::npos; at = tail.find(marker, at + 1)) {
      const std::size_t digits = at + marker.size();
      // Later markers lie even nearer the end, so none of them can have 64 characters after it
      // either.
      if (digits + 64 > tail.size()) break;
      if (std::all_of(tail.begin() + digits, tail.begin() + digits + 64, lower_hex)) {
        return tail.substr(digits, 64);
      }
    }
    return {};
  } catch (...) {
    return {};
  }
}

}  // namespace tessary::storage
