/*
 * Turns path text into resolved paths, tests how such paths nest, creates folders, digests files
 * and takes names apart. The nesting tests walk components without touching the disk, so they rely
 * on callers having expanded and resolved both sides first. resolve_path falls back to a less
 * resolved form on an error, whereas resolve_existing_path, folder creation and digesting raise.
 */
#include "core/path_rules.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t CHUNK_BYTES = 1u << 20;

// Home folder of a named user, or empty.
fs::path home_of_user(const std::string& name) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The entry's strings live in this buffer, so pw_dir is copied into a path before returning. An
  // entry too large for it fails with ERANGE and counts as no home.
  std::vector<char> buffer(16384);
  const int status = name.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                                  : ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (status != 0 || found == nullptr || found->pw_dir == nullptr) return {};
  return fs::path(found->pw_dir);
}

fs::path without_trailing_separator(fs::path path) {
  path = path.lexically_normal();
  // "/a/b/" has an empty filename and becomes "/a/b"; "/" has no relative part and stays as it is.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

fs::path home_directory() {
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') return fs::path(env);
  return home_of_user({});
}

fs::path expand_user(const fs::path& path, const fs::path& home) {
  const std::string& text = path.native();
  if (text.empty() || text[0] != '~') return path;
  const std::size_t slash = text.find('/');
  // For "~ann/x" the slash is at 4, so 3 characters from index 1 give "ann"; "~/x" gives an empty
  // name and takes `home`.
  const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const fs::path base = user.empty() ? home : home_of_user(user);
  if (base.empty()) return path;
  if (slash == std::string::npos) return base;
  std::string rest = text.substr(slash + 1);
  // Joining an empty rest would add a trailing separator, so "~/" gives the base itself.
  return rest.empty() ? base : base / rest;
}

fs::path expand_user(const fs::path& path) {
  const std::string& text = path.native();
  if (text.empty() || text[0] != '~') return path;
  return expand_user(path, home_directory());
}

fs::path resolve_path(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) resolved = absolute;
  return without_trailing_separator(resolved);
}

fs::path resolve_existing_path(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) raise_os_error(errno, fmt::format("resolve {}", path.string()), path.string());
  return fs::path(resolved.get());
}

// Succeeds once every component of `root` has been matched in order. ".." is compared as a plain
// name, so an unresolved "/a/b/../c" would count as inside "/a/b".
bool is_path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_path_strictly_within(const fs::path& path, const fs::path& root) {
  // Both sides are normalised so that "/a/b/" is not taken for something inside "/a/b".
  return is_path_within(path, root) && without_trailing_separator(path) != without_trailing_separator(root);
}

bool paths_overlap(const fs::path& a, const fs::path& b) { return is_path_within(a, b) || is_path_within(b, a); }

bool is_symlink_entry(const fs::path& path) noexcept {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool entry_exists(const fs::path& path) noexcept {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Walks up to the nearest existing folder, then creates downwards, since mkdir needs the parent.
// With only "/a" present, "/a/b/c" collects "/a/b/c" and "/a/b", and the reverse pass makes "/a/b"
// first. stat follows links, so a link to a folder counts as that folder.
void create_missing_directories(const fs::path& path, unsigned mode) {
  std::vector<fs::path> missing;
  for (fs::path cursor = path; !cursor.empty(); cursor = cursor.parent_path()) {
    struct stat info {};
    if (::stat(cursor.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) raise_os_error(ENOTDIR, fmt::format("mkdir {}", path.string()));
      break;
    }
    if (errno != ENOENT) raise_os_error(errno, fmt::format("stat {}", cursor.string()));
    missing.push_back(cursor);
    if (cursor == cursor.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    int status;
    do {
      status = ::mkdir(it->c_str(), static_cast<mode_t>(mode));
    } while (status != 0 && errno == EINTR);
    // EEXIST is accepted because another process may create the folder after the stat above.
    if (status != 0 && errno != EEXIST) raise_os_error(errno, fmt::format("mkdir {}", it->string()));
  }
}

FileDigest digest_descriptor(int fd, std::string_view what) {
  Sha256 hash;
  FileDigest out;
  std::vector<char> buffer(CHUNK_BYTES);
  for (;;) {
    // `out.size` is both the byte count and the next offset, so a short read simply continues
    // where it ended and an interrupted one repeats the same offset.
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(out.size));
    if (got < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, fmt::format("read {}", what));
    }
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(got));
    out.size += static_cast<std::uint64_t>(got);
  }
  out.sha256 = hash.hex_digest();
  return out;
}

FileDigest digest_file(const fs::path& path) {
  UniqueFd fd = open_file(path, O_RDONLY | O_NOFOLLOW);
  return digest_descriptor(fd.get(), path.string());
}

std::string_view cut_utf8_bytes(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  // `text[end]` is the first byte left out, in range because the text is longer than the limit.
  // For "aé" (61 C3 A9) cut at 2, A9 is a continuation byte, so `end` drops to 1 and "a" remains.
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string last_path_component(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

bool extension_in(std::string_view name, const std::set<std::string, std::less<>>& extensions) {
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  constexpr std::size_t LONGEST_EXTENSION = 16;
  // The limit counts the dot and keeps the copy within `lower`; a longer extension never matches,
  // even if the set holds it. "photo.JPG" has its dot at 5 and length 4, and is looked up as
  // ".jpg".
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > LONGEST_EXTENSION) return false;
  char lower[LONGEST_EXTENSION];
  const std::size_t length = name.size() - dot;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = name[dot + i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return extensions.find(std::string_view(lower, length)) != extensions.end();
}

}  // namespace tessary::core
