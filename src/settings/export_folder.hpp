// export_folder.hpp — the factory export folder.
//
// Exports go to "Kiv Exports" inside the user's Desktop folder unless the user
// picks another folder. The Desktop is the one the desktop environment names
// in the XDG user-directories file ($XDG_CONFIG_HOME/user-dirs.dirs, else
// ~/.config/user-dirs.dirs), so a localised or moved Desktop is followed;
// without a usable entry it is ~/Desktop. A Desktop inside the home folder is
// written with a leading "~" ("~/Desktop/Kiv Exports"), which readers expand,
// so the stored text survives a renamed home folder; any other Desktop is
// written as its absolute path.
//
// The folder is computed afresh at every call and never created here. Reads
// only the process environment and one small file; any thread may call it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::settings {

// The export folder used when nothing else is known.
inline constexpr std::string_view DEFAULT_OUTPUT_DIR = "~/Desktop/Kiv Exports";

// The factory export folder. Never fails: any problem gives DEFAULT_OUTPUT_DIR.
std::string default_export_directory();

// The user's Downloads folder, named in the same file ("XDG_DOWNLOAD_DIR"),
// else ~/Downloads; never created here.
std::filesystem::path downloads_folder();

}  // namespace tessary::settings
