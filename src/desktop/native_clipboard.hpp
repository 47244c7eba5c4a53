// native_clipboard.hpp — the files the user copied, read from the desktop's
// clipboard.
//
// A file manager puts copied files on the clipboard as a URI list
// ("text/uri-list") and, in GNOME's and most file managers' own form,
// "x-special/gnome-copied-files" (an action line, then one URI per line).
// Only local "file:" URIs count; at most one more than a gesture may carry is
// kept, so the broker refuses an oversized list without this reader holding
// it whole. The clipboard is GTK's and is read on the GTK main thread: a
// caller on another thread waits for the main loop to read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary::desktop {

// The local paths of a URI list or of a gnome-copied-files text, in order
// (a text without the action line is read as a plain list).
std::vector<std::string> clipboard_paths_from_uri_list(std::string_view text);
std::vector<std::string> clipboard_paths_from_gnome_copied_files(std::string_view text);

// The file paths on the clipboard now (empty: none). RuntimeError "The native
// clipboard could not be read." when GTK has no display, or when the main
// loop does not answer within 10 s.
std::vector<std::string> native_clipboard_media_paths();

}  // namespace tessary::desktop
