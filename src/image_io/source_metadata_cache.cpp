#include "image_io/source_metadata_cache.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "storage/cache_keys.hpp"

namespace tessary::image_io {

namespace fs = std::filesystem;

namespace {

// 4096 entries take about 0.5 MB; anything far larger is not our document.
constexpr std::size_t MAX_DOCUMENT_BYTES = 16u * 1024u * 1024u;

bool is_linked(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::optional<SourceImageMetadata> entry_from_json(const core::Json& value) {
  if (!value.is_array() || value.size() != 5) return std::nullopt;
  // nlohmann keeps booleans apart from numbers, so true is never read as 1.
  if (!value[0].is_number_integer() || !value[1].is_number_integer() || !value[2].is_number_integer() ||
      !value[3].is_boolean() || !value[4].is_boolean()) {
    return std::nullopt;
  }
  SourceImageMetadata values;
  values.width = value[0].get<std::int64_t>();
  values.height = value[1].get<std::int64_t>();
  const auto depth = value[2].get<std::int64_t>();
  if (depth != 8 && depth != 16) return std::nullopt;
  values.bit_depth = static_cast<int>(depth);
  values.has_alpha = value[3].get<bool>();
  values.uses_alpha = value[4].get<bool>();
  if (!SourceImageMetadataCache::acceptable(values)) return std::nullopt;
  return values;
}

bool same(const SourceImageMetadata& a, const SourceImageMetadata& b) {
  return a.width == b.width && a.height == b.height && a.bit_depth == b.bit_depth && a.has_alpha == b.has_alpha &&
         a.uses_alpha == b.uses_alpha;
}

}  // namespace

bool SourceImageMetadataCache::acceptable(const SourceImageMetadata& values) noexcept {
  return values.width > 0 && values.height > 0 && (values.bit_depth == 8 || values.bit_depth == 16) &&
         (values.has_alpha || !values.uses_alpha);
}

SourceImageMetadataCache::SourceImageMetadataCache(fs::path path) : path_(std::move(path)) {
  if (is_linked(path_)) return;
  core::Json document;
  try {
    document = core::parse_json(core::read_file(path_, core::Links::refuse, MAX_DOCUMENT_BYTES),
                                core::JsonLimits{MAX_DOCUMENT_BYTES, 8});
  } catch (const std::exception&) {
    return;  // missing, unreadable or damaged: a disposable cache starts empty
  }
  if (!document.is_object()) return;
  const auto version = document.find("version");
  if (version == document.end() || !version->is_number() || *version != 1) return;
  const auto entries = document.find("entries");
  if (entries == document.end() || !entries->is_object()) return;
  for (const auto& [digest, value] : entries->items()) {
    if (!storage::is_valid_digest(digest)) continue;
    const auto values = entry_from_json(value);
    if (!values) continue;
    if (entries_.emplace(digest, *values).second) order_.push_back(digest);
  }
}

std::optional<SourceImageMetadata> SourceImageMetadataCache::get(std::string_view digest) const {
  const auto found = entries_.find(std::string(digest));
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void SourceImageMetadataCache::remember(std::string_view digest, const SourceImageMetadata& values) {
  if (!storage::is_valid_digest(digest) || !acceptable(values)) return;
  const auto [it, inserted] = entries_.try_emplace(std::string(digest), values);
  if (inserted) {
    order_.push_back(it->first);
    changed_ = true;
  } else if (!same(it->second, values)) {
    // A digest whose facts change keeps its place in the order.
    it->second = values;
    changed_ = true;
  }
}

void SourceImageMetadataCache::flush() {
  if (!changed_ || is_linked(path_)) return;
  const fs::path parent = path_.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    if (!fs::exists(parent, error)) core::create_private_directories(parent);
  }

  const std::size_t skip = order_.size() > MAX_ENTRIES ? order_.size() - MAX_ENTRIES : 0;
  std::vector<std::string> kept(order_.begin() + static_cast<std::ptrdiff_t>(skip), order_.end());
  core::Json entries = core::Json::object();
  for (const auto& digest : kept) {
    const auto& v = entries_.at(digest);
    entries[digest] = core::Json::array({v.width, v.height, v.bit_depth, v.has_alpha, v.uses_alpha});
  }
  core::Json document = core::Json::object();
  document["version"] = 1;
  document["entries"] = std::move(entries);

  core::AtomicWriteOptions options;
  options.temp_prefix = "source-image-metadata.";
  options.temp_suffix = ".tmp";
  // The mode is set on the temporary file's descriptor before the rename, so
  // the published file is private from its first moment.
  core::write_file_atomic(path_, core::to_compact_json(document), options);

  for (std::size_t i = 0; i < skip; ++i) entries_.erase(order_[i]);
  order_ = std::move(kept);
  changed_ = false;
}

}  // namespace tessary::image_io
