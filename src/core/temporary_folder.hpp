// temporary_folder.hpp — a private folder for one operation's scratch files.
//
// `TemporaryFolder` makes a fresh folder (mode 0700, by mkdtemp) named
// "<prefix>XXXXXX" in a parent folder, the system's temporary folder by
// default, and removes it with everything in it when it goes, without
// following links. Its removal never throws. One thread at a time.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessary::core {

class TemporaryFolder {
 public:
  // The OSError kind of mkdtemp, with `failure` as its message, when the
  // folder cannot be made.
  explicit TemporaryFolder(std::string_view prefix, std::string_view failure = "Could not create a temporary folder",
                           const std::filesystem::path& parent = std::filesystem::temp_directory_path());
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tessary::core
