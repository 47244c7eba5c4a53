// bundled_video_path.hpp — the video tools an installed program carries.
//
// An installed program whose resource folder (share/tessary) holds both
// `bin/ffmpeg` and `bin/ffprobe` as regular files (links followed) puts that
// `bin` folder first on PATH, once, before any thread starts, so that every
// reader of PATH (outside audio readers too) finds the packaged tools
// without a system-wide change. Other copies of the entry are removed. A
// development build, or a resource folder without both tools, leaves PATH
// as it is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "storage/storage_locations.hpp"

namespace tessary::desktop {

// `path` (a PATH value) with `folder` first and no other copy of it (a copy
// with a trailing "/" counts as the same entry).
std::string path_with_folder_first(std::string_view path, const std::filesystem::path& folder);

// Sets PATH as above for `layout`; answers whether it changed anything.
bool configure_bundled_video_path(const storage::ResourceLayout& layout = storage::running_resources());

}  // namespace tessary::desktop
