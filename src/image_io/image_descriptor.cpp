/*
 * Turns an `ImageResult` into its flat JSON descriptor and back. Reading first locates the file,
 * then takes one of two ways: a stored record under the allowed roots is rebuilt from the
 * descriptor's own fields, and other files go to the image store as a source reference. Failures
 * in the helpers funnel through `unavailable`, and the public reader turns other standard
 * exceptions into that same answer. The writer and `is_image_descriptor_of` share one fixed member
 * order, so a change to either must be made in both. No state is kept between calls.
 */
#include "image_io/image_descriptor.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_members.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "exports/asset_index.hpp"
#include "image_io/image_store.hpp"

namespace tessary::image_io {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Being noreturn, it lets value-returning helpers such as `integer_of` end in a call to it without
// a return statement.
[[noreturn]] void unavailable() { throw ImageDescriptorUnavailable("The image descriptor is unavailable"); }

// stat follows symbolic links, so a link to a regular file counts. A missing file, a refused
// lookup and a directory all answer false.
bool regular_file_at(const fs::path& path) noexcept {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The integer a JSON value stands for: integers as they are, finite reals
// truncated, booleans as 0 and 1, decimal text (trimmed, optionally signed).
std::int64_t integer_of(const Json& value) {
  if (value.is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 9223372036854775808, would turn negative in the
    // signed read below, so it is refused first.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) unavailable();
    return value.get<std::int64_t>();
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double real = value.get<double>();
    // The cast below is undefined outside the 64-bit range; 9.2e18 lies just under 2^63 (about
    // 9.223e18). NaN and infinities are refused too, while -3.7 passes and becomes -3.
    if (!std::isfinite(real) || std::fabs(real) >= 9.2e18) unavailable();
    return static_cast<std::int64_t>(std::trunc(real));
  }
  if (value.is_string()) {
    std::string text = core::strip_text(value.get<std::string>());
    // from_chars takes a leading minus but no plus, so "+12" has to lose its sign to be read as
    // 12.
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be consumed: "12px" stops at "p" and is refused, as is a number too
    // large for 64 bits.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) unavailable();
    return out;
  }
  // Null, arrays and objects end here.
  unavailable();
}

// A missing key and an explicit null both mean no value, but a present value of the wrong kind
// raises instead of passing for absent.
std::optional<std::int64_t> optional_integer(const Json& object, std::string_view key) {
  const Json* value = core::find_member(object, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return integer_of(*value);
}

// Refuses only a missing key. A null is handed on, and it is the conversion that judges it:
// `integer_of` refuses it.
const Json& required(const Json& object, std::string_view key) {
  const Json* value = core::find_member(object, key);
  if (value == nullptr) unavailable();
  return *value;
}

// An empty root list admits nothing.
bool within_any(const fs::path& path, const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    if (core::is_path_within(path, root)) return true;
  }
  return false;
}

// The located file: the named one when it exists as a regular file, else
// its relocated place from the asset index.
fs::path locate(const Json& descriptor, const storage::TessaryPaths& paths) {
  const fs::path named = core::resolve_path(core::expand_user(fs::path(core::text_form(required(descriptor, "path")))));
  if (regular_file_at(named)) return core::resolve_existing_path(named);
  // A missing, null or empty digest leaves this unset, and the index is then asked by path alone.
  // The string must stay alive through the lookup, which gets only a view of it.
  std::optional<std::string> digest;
  if (const Json* sha = core::find_member(descriptor, "content_sha256"); sha != nullptr && !sha->is_null()) {
    std::string text = core::text_form(*sha);
    if (!text.empty()) digest = std::move(text);
  }
  const auto moved = exports::indexed_asset_path(paths.asset_index, named,
                                                 digest ? std::optional<std::string_view>(*digest) : std::nullopt);
  if (!moved) unavailable();
  return core::resolve_existing_path(*moved);
}

// The default name applies only when the key is absent. With metadata IGNORED, the store gets
// nothing from the descriptor but this label.
ImageResult source_reference(const fs::path& file, const Json& descriptor, const storage::TessaryPaths& paths,
                             const DescriptorReadOptions& options) {
  const Json* name = core::find_member(descriptor, "name");
  const std::string label = name == nullptr ? options.default_name : core::text_form(*name);
  const ImageStore store(paths.images);
  const Json* offered = options.metadata == DescriptorMetadata::OFFERED ? &descriptor : nullptr;
  return store.reference(file, label, offered);
}

ImageResult read_descriptor(const Json& descriptor, const storage::TessaryPaths& paths,
                            const DescriptorReadOptions& options) {
  const fs::path file = locate(descriptor, paths);

  std::vector<fs::path> roots;
  // The located file decides, not the path written in the descriptor, so a moved file is judged by
  // its new place. Without an images directory, a file other than ".npy" is refused outright, even
  // if it would have become a source reference.
  if (file.extension() == ".npy") {
    roots = paths.image_result_roots();
  } else {
    const fs::path images = core::resolve_path(paths.images);
    struct stat info {};
    if (::stat(images.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) unavailable();
    roots = {images};
  }

  // Both are converted before the branch, so a malformed value refuses the descriptor whichever
  // way it would have gone.
  const auto source_size = optional_integer(descriptor, "source_size");
  const auto source_mtime_ns = optional_integer(descriptor, "source_mtime_ns");
  // Size and modification time together mark a source reference, which is made anew even inside
  // the roots; one of them alone does not. The file test is repeated because `locate` checks only
  // the named path, not the one the asset index gave.
  if ((source_size && source_mtime_ns) || !within_any(file, roots) || !regular_file_at(file)) {
    return source_reference(file, descriptor, paths, options);
  }

  ImageResult image;
  image.path = file;
  // From here the facts come from the descriptor without opening the file. A width of 640, 640.0
  // or "640" gives 640; a missing one raises.
  image.content_sha256 = core::text_form(required(descriptor, "content_sha256"));
  image.width = integer_of(required(descriptor, "width"));
  image.height = integer_of(required(descriptor, "height"));
  image.bit_depth = integer_of(required(descriptor, "bit_depth"));
  const Json* space = core::find_member(descriptor, "space");
  image.space = space == nullptr ? std::string("srgb") : core::text_form(*space);
  const Json* has_alpha = core::find_member(descriptor, "has_alpha");
  image.has_alpha = has_alpha != nullptr && core::truth_value(*has_alpha);
  const Json* uses_alpha = core::find_member(descriptor, "uses_alpha");
  // Without the key, an alpha band counts as used: `has_alpha` true gives `uses_alpha` true.
  image.uses_alpha = uses_alpha == nullptr ? image.has_alpha : core::truth_value(*uses_alpha);
  const Json* lossless = core::find_member(descriptor, "lossless");
  image.lossless = lossless != nullptr && core::truth_value(*lossless);

  if (const Json* icc = core::find_member(descriptor, "icc_path"); icc != nullptr && !icc->is_null()) {
    const std::string text = core::text_form(*icc);
    if (!text.empty()) {
      const fs::path profile = core::resolve_path(core::expand_user(fs::path(text)));
      // A named profile that does not exist refuses the whole descriptor, unlike one that exists
      // outside the roots.
      if (!core::entry_exists(profile)) unavailable();
      // A profile outside the stores is not ours to hand on; the image then
      // has none rather than failing.
      if (regular_file_at(profile) && within_any(profile, roots)) image.icc_path = profile;
    }
  }

  const Json* name = core::find_member(descriptor, "name");
  image.name = name == nullptr ? options.default_name : core::text_form(*name);
  if (const Json* format = core::find_member(descriptor, "provider_format"); format != nullptr && !format->is_null()) {
    std::string text = core::text_form(*format);
    if (!text.empty()) image.provider_format = std::move(text);
  }
  // At most one of the two is set here, since a descriptor with both has already returned above.
  image.source_size = source_size;
  image.source_mtime_ns = source_mtime_ns;
  return image;
}

}  // namespace

// Unset optionals are written as null, not left out, so the object has the same 14 members for
// each image. `is_image_descriptor_of` relies on that count and on this order.
Json image_descriptor(const ImageResult& image) {
  Json out = Json::object();
  out["path"] = image.path.string();
  out["content_sha256"] = image.content_sha256;
  out["width"] = image.width;
  out["height"] = image.height;
  out["bit_depth"] = image.bit_depth;
  out["space"] = image.space;
  out["has_alpha"] = image.has_alpha;
  out["uses_alpha"] = image.uses_alpha;
  out["icc_path"] = image.icc_path ? Json(image.icc_path->string()) : Json(nullptr);
  out["name"] = image.name;
  out["provider_format"] = image.provider_format ? Json(*image.provider_format) : Json(nullptr);
  out["lossless"] = image.lossless;
  out["source_size"] = image.source_size ? Json(*image.source_size) : Json(nullptr);
  out["source_mtime_ns"] = image.source_mtime_ns ? Json(*image.source_mtime_ns) : Json(nullptr);
  return out;
}

bool is_image_descriptor_of(const Json& descriptor, const ImageResult& image) {
  if (!descriptor.is_object()) return false;
  const auto& members = descriptor.get_ref<const Json::object_t&>();
  // `image_descriptor`'s members, in its order: objects of this JSON type
  // compare member by member in order.
  constexpr std::size_t MEMBERS = 14;
  // Keeps the indexed reads below in range: the 14 comparisons use positions 0 to 13.
  if (members.size() != MEMBERS) return false;
  // Each helper below consumes one member by advancing this index. The && chain runs left to
  // right, so "path" is compared with member 0 and "content_sha256" with member 1, and the first
  // mismatch ends the walk.
  std::size_t at = 0;
  // Text compares as text; every other value as == compares it with the
  // value `image_descriptor` writes (an integer equals a float of its value).
  const auto text = [&](std::string_view key, std::string_view wanted) {
    const auto& [name, value] = members.begin()[static_cast<std::ptrdiff_t>(at++)];
    return name == key && value.is_string() && value.get_ref<const std::string&>() == wanted;
  };
  const auto same = [&](std::string_view key, const Json& wanted) {
    const auto& [name, value] = members.begin()[static_cast<std::ptrdiff_t>(at++)];
    return name == key && value == wanted;
  };
  const auto optional_text = [&](std::string_view key, const std::optional<std::string_view>& wanted) {
    return wanted ? text(key, *wanted) : same(key, Json(nullptr));
  };
  // Hides the reading function of the same name inside this body; this one compares, with null
  // standing for an unset value.
  const auto optional_integer = [&](std::string_view key, const std::optional<std::int64_t>& wanted) {
    return same(key, wanted ? Json(*wanted) : Json(nullptr));
  };
  return text("path", image.path.native()) && text("content_sha256", image.content_sha256) &&
         same("width", Json(image.width)) && same("height", Json(image.height)) &&
         same("bit_depth", Json(image.bit_depth)) && text("space", image.space) &&
         same("has_alpha", Json(image.has_alpha)) && same("uses_alpha", Json(image.uses_alpha)) &&
         optional_text("icc_path",
                       image.icc_path ? std::optional<std::string_view>(image.icc_path->native()) : std::nullopt) &&
         text("name", image.name) &&
         optional_text("provider_format", image.provider_format
                                              ? std::optional<std::string_view>(*image.provider_format)
                                              : std::nullopt) &&
         same("lossless", Json(image.lossless)) && optional_integer("source_size", image.source_size) &&
         optional_integer("source_mtime_ns", image.source_mtime_ns);
}

std::optional<fs::path> locate_image_descriptor_file(const Json& descriptor, const storage::TessaryPaths& paths) {
  try {
    return locate(descriptor, paths);
  } catch (...) {  // the unavailable answer and the resolution errors alike
    return std::nullopt;
  }
}

ImageResult read_image_descriptor(const Json& descriptor, const storage::TessaryPaths& paths,
                                  const DescriptorReadOptions& options) {
  if (!descriptor.is_object()) unavailable();
  try {
    return read_descriptor(descriptor, paths, options);
  } catch (const ImageDescriptorUnavailable&) {
    // Passed on as it is, so the handler below handles only the other standard exceptions.
    throw;
  } catch (const std::exception&) {
    // Resolution, file and header failures of a descriptor anyone could
    // have written all mean the same to the caller.
    unavailable();
  }
}

}  // namespace tessary::image_io
