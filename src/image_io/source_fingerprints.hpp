// source_fingerprints.hpp — fingerprinting many source files at once.
//
// `source_fingerprint` (image_result.hpp) resolves one path with realpath,
// which reads every part of it. A workflow names its sources by the hundred,
// mostly in a few folders: `SourceFingerprints` resolves each folder once
// (`core::FolderResolutions`), so a plain path to a regular file costs one
// lstat, and hands any other path to `source_fingerprint` itself, which
// answers or raises exactly as for one path. One object per batch of paths
// taken at one moment, on one thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/folder_resolutions.hpp"
#include "image_io/image_result.hpp"

namespace tessary::image_io {

class SourceFingerprints {
 public:
  SourceFingerprint of(const std::filesystem::path& path);
  // `of(path).digest`, without making the fingerprint's path object.
  std::string digest_of(std::string_view path);
  // The folders resolved so far, for other files of the same batch.
  core::FolderResolutions& folders() noexcept { return folders_; }

 private:
  core::FolderResolutions folders_;
};

// The fingerprint of the regular file `info` (a stat of it) describes, at its
// resolved path.
SourceFingerprint source_fingerprint_of(std::filesystem::path resolved, const struct stat& info);

}  // namespace tessary::image_io
