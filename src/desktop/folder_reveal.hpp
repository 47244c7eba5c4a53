// folder_reveal.hpp — showing a folder in the desktop's file manager.
//
// `reveal_folder` is the folder opener the launcher hands the service
// (`AppOptions::open_folder`): the routes that show the models folder or a
// granted live media folder call it after their own checks. It refuses a
// symbolic link and anything but an existing folder itself, then asks the
// file manager on the session bus (org.freedesktop.FileManager1 ShowFolders)
// and, when no bus or no such service answers, runs `xdg-open` with the
// folder as its one argument: found on PATH by `posix_spawnp`, never through
// a shell, with the default signal dispositions and an empty signal mask
// (the launcher blocks its stop signals), in a process group of its own and
// with every descriptor but the standard streams closed.
// `xdg-open` usually returns once it handed the folder on; one that keeps
// running past a few seconds is left to finish and reaped by a small thread.
//
// The session bus is looked up afresh at each call (nothing is cached), so
// a desktop session that started later is found. Any thread may call it.
#pragma once

#include <filesystem>

namespace tessary::desktop {

// ValueError "The storage folder cannot be a symbolic link or junction" for
// a link, ValueError "The selected folder is unavailable" for a missing path
// or one that is not a folder; RuntimeError "The file manager is
// unavailable" when neither the bus nor `xdg-open` can be reached, and "The
// file manager could not open the folder" when `xdg-open` fails.
void reveal_folder(const std::filesystem::path& folder);

// Shows an existing file selected in its folder (FileManager1 ShowItems),
// else opens its folder with `xdg-open`; the caller checked the file. The
// same RuntimeErrors as `reveal_folder`.
void reveal_file(const std::filesystem::path& file);

}  // namespace tessary::desktop
