// static_files.hpp — the interface's files under "/static/".
//
// Files are served from one web root and streamed in pieces, never read
// whole. A path names a file strictly inside the root: "." and ".." segments,
// empty segments, encoded separators ("%2F", "%5C") and NUL are refused, and
// every component is opened without following symbolic links, so no link,
// inside or outside, leads a request out of the root. Only regular files are
// served; everything refused answers 404 like a missing file.
//
// File routes are the only ones that honour Range: one "bytes=" range gives
// 206 with Content-Range, an unsatisfiable one 416; a list of ranges gets the
// whole file. The root need not exist when the route is registered.
#pragma once

#include <filesystem>
#include <string_view>

#include "server/router.hpp"

namespace tessary::server {

// Mounts "/static/" on `router`, serving from `web_root`.
void register_static_files(Router& router, std::filesystem::path web_root);

// The Content-Type for a file name, by its extension.
std::string_view content_type_for(std::string_view file_name);

}  // namespace tessary::server
