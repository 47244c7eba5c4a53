/*
 * Builds a clean cover descriptor from untrusted JSON by copying known keys one by one into a new
 * object, so unknown keys disappear. A bad path, digest or number raises ValueError, while flags
 * and descriptive texts are converted or shortened instead. `optional_image_cover` wraps the same
 * checks for callers that would rather have no cover than an error.
 */
#include "image_io/image_cover.hpp"

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::image_io {

namespace {

// Both limits count code points, not bytes, so non-ASCII text gets the same room.
constexpr std::size_t MAX_PATH_CHARACTERS = 4096;
constexpr std::size_t MAX_TEXT_CHARACTERS = 260;

// Addresses that are not local files: remote and inline images, and the
// service's own routes.
constexpr std::array<std::string_view, 7> REFUSED_PREFIXES = {
    "http:", "https:", "data:", "blob:", "file:", "//", "/api/"};

// Only `text` is lowered, so each prefix must be written in lower case. "HTTP:" matches "http:".
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string checked_path(const core::Json& value) {
  const auto found = value.find("path");
  if (found == value.end() || !found->is_string()) throw ValueError("Cover requires an existing local image");
  // Stripping comes before the prefix test, so " https:..." is recognised despite its leading
  // space.
  std::string path = core::strip_text(found->get_ref<const std::string&>());
  if (path.empty() || core::code_point_length(path) > MAX_PATH_CHARACTERS) {
    throw ValueError("Cover requires an existing local image");
  }
  for (const auto prefix : REFUSED_PREFIXES) {
    if (starts_with_ascii_nocase(path, prefix)) throw ValueError("Cover requires an existing local image");
  }
  return path;
}

}  // namespace

core::Json image_cover(const core::Json& value) {
  if (!value.is_object()) throw ValueError("Cover must be an image descriptor");
  core::Json cover = core::Json::object();
  cover["path"] = checked_path(value);

  if (const auto found = value.find("content_sha256"); found != value.end() && !found->is_null()) {
    if (!found->is_string()) throw ValueError("Cover image identity is invalid");
    const auto& digest = found->get_ref<const std::string&>();
    // An empty digest is treated like a missing one: the key is left out.
    if (!digest.empty()) {
      if (!storage::is_valid_digest(digest)) throw ValueError("Cover image identity is invalid");
      cover["content_sha256"] = digest;
    }
  }

  for (const char* key : {"width", "height", "bit_depth", "source_size", "source_mtime_ns"}) {
    const auto found = value.find(key);
    if (found == value.end() || found->is_null()) continue;
    // nlohmann keeps booleans apart from numbers: true is refused here.
    if (!found->is_number_integer() || found->get<std::int64_t>() < 0) {
      throw ValueError("Cover image metadata is invalid");
    }
    cover[key] = found->get<std::int64_t>();
  }

  for (const char* key : {"has_alpha", "uses_alpha", "lossless"}) {
    // Unlike the other optional keys, a null is not skipped here but goes through `truth_value`
    // like any other value.
    if (const auto found = value.find(key); found != value.end()) cover[key] = core::truth_value(*found);
  }

  for (const char* key : {"space", "name", "provider_format", "icc_path"}) {
    const auto found = value.find(key);
    if (found == value.end() || found->is_null()) continue;
    const std::string text =
        core::strip_text(found->is_string() ? found->get_ref<const std::string&>() : core::text_form(*found));
    if (text.empty()) continue;
    const std::size_t limit = std::string_view(key) == "icc_path" ? MAX_PATH_CHARACTERS : MAX_TEXT_CHARACTERS;
    // Text that is too long is cut, whereas an overlong `path` is refused.
    cover[key] = core::cut_code_points(text, limit);
  }
  return cover;
}

std::optional<core::Json> optional_image_cover(const core::Json& value) {
  if (value.is_null()) return std::nullopt;
  try {
    return image_cover(value);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace tessary::image_io
