// image_result.hpp — the values that travel on image, References and 3D Model
// ports.
//
// Images move between nodes as small immutable handles, never as pixels. An
// `ImageResult` names either a stored pixel record of the image store (its
// ".npy" artifact, keyed by the pixel digest) or a local source file that has
// not been decoded yet: a *source-backed* handle, identified by the source
// fingerprint (the SHA-256 of the file's resolved path, size and modification
// time) and carrying the file's size and time so that a later change of the
// file is noticed. The image store (image_store.hpp) makes, materialises and
// loads handles; node caches keep them as records.
//
// `ReferenceCollection` is the ordered bundle of images on a References port,
// and `Model3DResult` a content-addressed 3D artifact. All three are plain
// values compared field by field, converted to and from the canonical record
// form of value.hpp (`to_value` / `from_value`) under fixed record type names,
// so their semantic digests are stable.
//
// Everything here is a value or a pure function: any thread may use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tessary::image_io {

struct ImageResult {
  static constexpr std::string_view TYPE_NAME = "image_app.domain.image.ImageResult";

  // Stored: the record's ".npy" artifact. Source-backed: the resolved file.
  std::filesystem::path path;
  // Stored: the pixel digest (the record key). Source-backed: the fingerprint.
  std::string content_sha256;
  std::int64_t width = 0;  // 0 when a source's header could not be read
  std::int64_t height = 0;
  std::int64_t bit_depth = 8;  // 8 or 16
  std::string space = "srgb";
  bool has_alpha = false;                         // the alpha channel is meaningful
  bool uses_alpha = false;                        // some alpha sample is below full opacity
  std::optional<std::filesystem::path> icc_path;  // the record's ".icc" artifact
  std::string name;
  std::optional<std::string> provider_format;  // "jpg", "png", "tiff" or "webp"
  bool lossless = false;
  std::optional<std::int64_t> source_size;      // source-backed only
  std::optional<std::int64_t> source_mtime_ns;  // source-backed only

  // True exactly when both the source size and time are present.
  bool is_source_backed() const noexcept { return source_size.has_value() && source_mtime_ns.has_value(); }

  // The canonical record: the 14 fields in declaration order, paths as path
  // values, absent optionals as null.
  core::Value to_value() const;
  // Reads such a record back. TypeError when the value is not an ImageResult
  // record or a field has the wrong kind (a boolean is no integer).
  static ImageResult from_value(const core::Value& value);

  bool operator==(const ImageResult&) const = default;
};

// True when `value` is a record of the given type name.
bool is_image_result(const core::Value& value) noexcept;

struct ReferenceCollection {
  static constexpr std::string_view TYPE_NAME = "image_app.domain.image.ReferenceCollection";
  // Consumers recognise a collection by its type; this flag stands for that test.
  static constexpr bool is_reference_collection = true;

  std::vector<ImageResult> items;
  std::string name = "references";

  // Items as a tuple of ImageResult records.
  core::Value to_value() const;
  static ReferenceCollection from_value(const core::Value& value);

  bool operator==(const ReferenceCollection&) const = default;
};

bool is_reference_collection(const core::Value& value) noexcept;

struct Model3DResult {
  static constexpr std::string_view TYPE_NAME = "image_app.domain.image.Model3DResult";

  std::filesystem::path path;
  std::string content_sha256;  // 64 lowercase hex digits
  std::string name;
  std::string provider;
  std::string model;
  std::string format = "glb";
  std::int64_t byte_size = 0;

  core::Value to_value() const;
  static Model3DResult from_value(const core::Value& value);

  bool operator==(const Model3DResult&) const = default;
};

bool is_model3d_result(const core::Value& value) noexcept;

// The images a References input holds, in order: null gives none; a
// ReferenceCollection its items; an ImageResult itself; a list or tuple the
// normalised form of each element, concatenated (nested lists flatten in
// order). Anything else raises TypeError "References input must be images or
// a Reference collection".
std::vector<ImageResult> normalize_references(const core::Value& value);

// A local file's identity as a source of pixels.
struct SourceFingerprint {
  std::filesystem::path path;  // resolved, absolute
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  // SHA-256 hex of path, NUL, size in decimal, NUL, time in nanoseconds.
  std::string digest;
  // The file the path named when it was fingerprinted, so that a later open
  // can tell whether it still reaches the same file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The digest of a fingerprint text; pure.
std::string source_fingerprint_digest(std::string_view resolved, std::int64_t size, std::int64_t mtime_ns);
inline std::string source_fingerprint_digest(const std::filesystem::path& resolved, std::int64_t size,
                                             std::int64_t mtime_ns) {
  return source_fingerprint_digest(std::string_view(resolved.native()), size, mtime_ns);
}

// Resolves `path` (links followed) and fingerprints the file it names.
// FileNotFoundError for a missing file; ValueError "Image source is not a
// regular file: <resolved path>" for anything but a regular file.
SourceFingerprint source_fingerprint(const std::filesystem::path& path);

// True when the value is a reference collection record.
bool is_reference_collection_value(const core::Value& value) noexcept;

}  // namespace tessary::image_io
