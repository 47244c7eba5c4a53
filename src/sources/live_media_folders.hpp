// live_media_folders.hpp — folders the user granted once and that the
// interface lists again at any time.
//
// A grant binds a random id to a folder's resolved path and its device and
// inode, kept in `live-media-folders.json` (one object, ASCII, ", " and ": "
// separators, no trailing newline, mode 0600). A scan lists the folder's
// media without changing anything: the folder must still be the granted one
// (same device and inode, not a link), the walk goes through descriptors
// (`openat`) and never follows a link, hidden names and names that are not
// UTF-8 are skipped, at most 5,000 files are listed, in case-folded order of
// their relative paths. Every listed file is approved as a linked source with
// one call of the source trust store, so nodes may read it afterwards.
//
// A lock guards the grants and the document; scans run outside it
// apart from reading their grant, so two scans may run at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace tessary::sources {

class SourceTrustStore;

inline constexpr std::size_t LIVE_FOLDER_FILE_LIMIT = 5000;
inline constexpr std::string_view LIVE_MEDIA_FOLDERS_FILE = "live-media-folders.json";

// "image" for an importable still-image extension, "video" for a video one,
// otherwise nothing (the extension is compared in lower case).
std::optional<std::string> media_kind(const std::filesystem::path& path);

class LiveMediaFolders {
 public:
  // Reads the grant document once; a missing, unreadable or malformed one
  // holds no grants.
  LiveMediaFolders(std::filesystem::path document, SourceTrustStore& trust);

  // Grants the folder under a new id and answers its listing. A missing
  // folder raises its OSError kind; anything else but a folder ValueError
  // "Choose a regular folder.".
  core::Json grant(const std::filesystem::path& folder);
  // The listing of one grant; `media_type` is "image", "video" or "all".
  core::Json scan(const std::string& grant_id, bool recursive = false, std::string_view media_type = "image");
  // The granted folder's path; ValueError as `scan` for an unknown grant.
  std::string directory_of(const std::string& grant_id);

 private:
  struct Grant {
    std::string directory;
    std::int64_t device = 0;
    std::int64_t inode = 0;
  };
  void write_document();

  std::filesystem::path document_;
  SourceTrustStore& trust_;
  std::mutex lock_;
  std::map<std::string, std::optional<Grant>> grants_;  // nothing: an entry lacking a member
};

}  // namespace tessary::sources
