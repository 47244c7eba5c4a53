#include "image_io/source_fingerprints.hpp"

#include <utility>

#include "core/outside_file.hpp"

namespace tessary::image_io {

namespace {

std::int64_t modified_ns(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec);
}

}  // namespace

SourceFingerprint source_fingerprint_of(std::filesystem::path resolved, const struct stat& info) {
  SourceFingerprint fingerprint;
  fingerprint.path = std::move(resolved);
  fingerprint.size = static_cast<std::int64_t>(info.st_size);
  fingerprint.mtime_ns = modified_ns(info);
  fingerprint.device = static_cast<std::uint64_t>(core::file_version(info).device);
  fingerprint.inode = static_cast<std::uint64_t>(core::file_version(info).inode);
  fingerprint.digest = source_fingerprint_digest(fingerprint.path, fingerprint.size, fingerprint.mtime_ns);
  return fingerprint;
}

SourceFingerprint SourceFingerprints::of(const std::filesystem::path& path) {
  auto file = folders_.regular_file(path);
  if (!file) return source_fingerprint(path);
  return source_fingerprint_of(std::filesystem::path(std::move(file->resolved)), file->info);
}

std::string SourceFingerprints::digest_of(std::string_view path) {
  auto file = folders_.regular_file(path);
  if (!file) return source_fingerprint(std::filesystem::path(path)).digest;
  return source_fingerprint_digest(std::string_view(file->resolved), static_cast<std::int64_t>(file->info.st_size),
                                   modified_ns(file->info));
}

}  // namespace tessary::image_io
