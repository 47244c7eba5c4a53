// path_rules.hpp — how user-given and stored paths are expanded, resolved and
// compared, and how a file's bytes are digested without following links.
//
// Paths reach the system as text from settings, pointer files and requests.
// Every component turns them into one form with these helpers: a leading "~"
// expanded to a home folder, made absolute against the working folder, and
// symbolic links resolved as far as the path exists (the rest is normalised
// lexically). Two such paths are compared component by component, never as
// text prefixes ("/a/bc" does not lie inside "/a/b").
//
// `create_missing_directories` only makes the folders that are missing: a
// folder that already exists keeps its mode, which matters for folders the
// user picked or owns (only the application's own folders are made
// owner-only, through file_primitives.hpp).
//
// Pure functions apart from the file-system calls they name; any thread may
// call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace tessary::core {

// The user's home folder: $HOME when set and non-empty, else the password
// database entry of the running user; empty when neither is known.
std::filesystem::path home_directory();

// "~" and "~/rest" become the home folder (and rest); "~name/rest" becomes
// that user's home. Anything else, or a home that cannot be found, comes back
// unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);
// The same with an explicit home folder for "~" and "~/rest".
std::filesystem::path expand_user(const std::filesystem::path& path, const std::filesystem::path& home);

// Absolute, lexically normal, symbolic links resolved as far as the path
// exists, no trailing separator. Never fails: a component that cannot be
// examined leaves the rest lexical.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// realpath(3): the path must exist; raises the errno kind
// (FileNotFoundError, PermissionError, OSError) otherwise.
std::filesystem::path resolve_existing_path(const std::filesystem::path& path);

// True when `path` equals `root` or lies inside it, compared component by
// component. Both should be resolved first.
bool is_path_within(const std::filesystem::path& path, const std::filesystem::path& root);
// True when `path` lies inside `root` and is not `root` itself.
bool is_path_strictly_within(const std::filesystem::path& path, const std::filesystem::path& root);
// True when the two are equal or one lies inside the other.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// lstat(2) says the entry itself is a symbolic link (dangling links too).
bool is_symlink_entry(const std::filesystem::path& path) noexcept;
// lstat(2) says something (file, folder, link, ...) has this name.
bool entry_exists(const std::filesystem::path& path) noexcept;

// Creates `path` and its missing parents with `mode` (0700 unless told),
// leaving every folder that already exists as it is. Raises the errno kind
// when a component cannot be made (ENOTDIR when one is a file).
void create_missing_directories(const std::filesystem::path& path, unsigned mode = 0700);

// SHA-256 (lowercase hex) and byte count of a regular file, read in 1 MiB
// chunks. A final symbolic link is refused (ELOOP).
struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
};
FileDigest digest_file(const std::filesystem::path& path);
// The same over an open descriptor, read with pread from offset 0 so the
// descriptor's position is not changed; `what` names it in error messages.
FileDigest digest_descriptor(int fd, std::string_view what);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence.
std::string_view cut_utf8_bytes(std::string_view text, std::size_t max_bytes) noexcept;

// The last component of a slash-separated path text, trailing separators
// ignored ("a/b/" gives "b", "/" gives "").
std::string last_path_component(std::string_view text);

// Whether a file name's extension (from its last dot, not a leading one),
// in ASCII lower case, is one of `extensions` (lower case, with the dot).
// Builds no string: the folder walks ask it for every name they meet.
bool extension_in(std::string_view name, const std::set<std::string, std::less<>>& extensions);

}  // namespace tessary::core
