// glb_validation.hpp — checking that a file is a binary glTF 2.0 model.
//
// 3D results are GLB files in the profile's model cache, named in saved
// workflows that anyone can edit, so every read re-validates the file before
// it is handed on: not a link, suffix ".glb", inside the trusted roots, 20
// bytes up to the caller's maximum, the "glTF" header of version 2 whose
// length is the file's, 4-aligned chunks, a first JSON chunk whose asset
// version is "2.0", at most one BIN chunk and nothing after the last chunk,
// and (when the caller knows it) the SHA-256 it was stored under. What the
// document declares must be there: each buffer backed by the BIN chunk (the
// first buffer) or a base64 data URI, each buffer view inside its buffer and
// each accessor, sparse parts included, inside its view, so a viewer never
// allocates for data the file does not hold.
//
// A saved workflow may also name a model by a path that no longer holds it,
// while a portable package carried the file to the profile's portable
// assets folder under its digest: `validate_saved_glb_file` falls back to
// that copy, checked against the digest its name states.
//
// The check reads the file once, front to back: the header and each chunk
// header, the JSON chunk (at most 64 MiB) held whole, a BIN chunk streamed
// in 1 MiB blocks, every byte fed to the SHA-256 in order, so the digest is
// of exactly the bytes that were checked and memory stays bounded whatever
// the file's size.
//
// Pure apart from reading the file; any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tessary::media {

inline constexpr std::string_view GLB_UNSUPPORTED_MESSAGE = "The artifact is not a supported GLB model.";
inline constexpr std::string_view GLB_UNTRUSTED_MESSAGE = "The 3D artifact path is not trusted.";
inline constexpr std::string_view GLB_INTEGRITY_MESSAGE = "The 3D artifact integrity check failed.";
inline constexpr std::string_view GLB_IDENTITY_MESSAGE = "The 3D artifact integrity identity is unavailable.";
// The largest GLB the application imports or replays.
inline constexpr std::uint64_t MAX_GLB_BYTES = 2'000'000'000;

// The digest a model record carries: its text form, trimmed and
// lower-cased (null and absent are empty). ValueError GLB_IDENTITY_MESSAGE
// unless that is exactly 64 characters of 0-9 and a-f.
std::string required_artifact_sha256(std::string_view value);
std::string required_artifact_sha256(const core::Value& value);
inline std::string required_artifact_sha256(const std::string& value) {
  return required_artifact_sha256(std::string_view(value));
}
inline std::string required_artifact_sha256(const char* value) {
  return required_artifact_sha256(std::string_view(value));
}

// The resolved form of `path` when it names a regular file inside one of
// `roots` (compared by whole path components): "~" expanded, the path
// itself not a symbolic link, resolved strictly, and each root expanded and
// resolved strictly. ValueError GLB_UNTRUSTED_MESSAGE for a link, a file
// outside every root or anything but a regular file; a missing path or root
// raises the system's FileNotFoundError.
std::filesystem::path resolve_contained_file(const std::filesystem::path& path,
                                             const std::vector<std::filesystem::path>& roots);

struct ValidatedGlb {
  std::filesystem::path path;  // resolved
  std::string content_sha256;  // of the whole file
  std::uint64_t byte_size = 0;
};

// The checks of the header comment. With `roots`, the file is first resolved
// by `resolve_contained_file` (whose refusals keep their message). ValueError
// GLB_UNSUPPORTED_MESSAGE for a link, a wrong suffix, size or structure;
// GLB_INTEGRITY_MESSAGE when `expected_sha256` is given and differs. A file
// that cannot be opened raises the system's error.
ValidatedGlb validate_glb_file(const std::filesystem::path& path, std::uint64_t maximum_bytes,
                               const std::vector<std::filesystem::path>& roots = {},
                               const std::optional<std::string>& expected_sha256 = std::nullopt);

// `validate_glb_file` within `roots` (which must not be empty: no roots
// refuses every file with GLB_UNTRUSTED_MESSAGE). When that fails and the
// file is named "<64 hex digits>.glb", the file of that name in
// `portable_folder` is validated instead, within that folder and against
// that digest; otherwise the first failure is raised. A link is refused
// with GLB_UNTRUSTED_MESSAGE, without the fallback.
ValidatedGlb validate_saved_glb_file(const std::filesystem::path& path, std::uint64_t maximum_bytes,
                                     const std::vector<std::filesystem::path>& roots,
                                     const std::filesystem::path& portable_folder);

}  // namespace tessary::media
