// frontend_fingerprint.hpp — the fingerprint of the interface's sources and
// the stamp its script bundle carries.
//
// The fingerprint is one SHA-256 over the interface folder's script, image
// and contract files, each fed as its relative name, a zero byte, its bytes
// and a zero byte, in code-point order of the names. The interface's build
// appends "tessarySource=<fingerprint>" to "app.bundle.js", so the health
// route can tell whether the bundle was built from the sources beside it.
//
// Which files count: every regular file anywhere below the folder whose
// extension (case-sensitive) is ".js", ".mjs", ".png" or ".svg", plus the
// named contract files directly in the folder; "build.mjs", "app.bundle.js"
// and "frontend_source_fingerprint.mjs" directly in the folder never count.
// Folders reached through symbolic links are not entered (a link loop cannot
// make the walk endless). Stateless; any thread may call these.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tessary::storage {

// Bytes read from the end of the bundle when looking for its stamp.
inline constexpr std::size_t BUNDLE_STAMP_WINDOW = 4096;

// The fingerprinted names, relative with "/" separators, sorted by code point.
// A missing folder has none; an unreadable folder raises OSError.
std::vector<std::string> frontend_source_names(const std::filesystem::path& web_root);

// The lowercase hex fingerprint; a missing or empty folder gives the digest of
// no input. Raises OSError when a listed file cannot be read.
std::string frontend_source_fingerprint(const std::filesystem::path& web_root);

// The fingerprint, or "" when any file cannot be read.
std::string frontend_source_hash(const std::filesystem::path& web_root) noexcept;

// The 64 hex digits after "tessarySource=" in the last 4096 bytes of
// "app.bundle.js", or "" when there is none or the file cannot be read.
std::string frontend_bundle_stamp(const std::filesystem::path& web_root) noexcept;

}  // namespace tessary::storage
