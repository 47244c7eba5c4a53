/*
 * Searches a series of file names for one that can be taken. FreeNames turns an index into a name,
 * and claim_free_name walks the indexes in order, handing each candidate path to a callback that
 * decides whether the search ends. Moving, creating and merely looking differ only in that
 * callback. An exception from the callback leaves the search at once.
 */
#include "core/free_name.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.hpp"
#include "core/path_rules.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_BYTES = 255;  // one path component

}  // namespace

FreeNames FreeNames::of(const fs::path& name, std::string separator, std::uint64_t first_number,
                        std::uint64_t last_number) {
  // Only the last extension is split off: "a.kiv.zip" gives the stem "a.kiv", so its numbered form
  // is "a.kiv 2.zip" with a space as separator. A caller that wants ".kiv.zip" kept whole fills
  // the fields itself.
  return FreeNames{.stem = name.stem().string(),
                   .extension = name.extension().string(),
                   .separator = std::move(separator),
                   .first_number = first_number,
                   .last_number = last_number};
}

std::string FreeNames::name(std::uint64_t index) const {
  const std::string suffix =
      index == 0 ? extension : separator + std::to_string(first_number + (index - 1)) + extension;
  if (!fit_to_name_limit || stem.size() + suffix.size() <= MAX_NAME_BYTES) return stem + suffix;
  // For the suffix " 2.png", 6 bytes, the stem keeps at most 249. A suffix of 255 bytes or more
  // leaves no stem, and the subtraction is guarded because it would wrap.
  const std::size_t room = suffix.size() < MAX_NAME_BYTES ? MAX_NAME_BYTES - suffix.size() : 0;
  return std::string(cut_utf8_bytes(stem, room)) + suffix;
}

std::uint64_t FreeNames::count() const noexcept {
  if (last_number < first_number) return 1;
  const std::uint64_t numbered = last_number - first_number;
  // The 2 counts the plain name and the inclusive end of the range: numbers 2 to 4 give 2 + 2 = 4
  // names. Near the top of the range the sum would wrap to 0 or 1, so it saturates.
  return numbered >= UINT64_MAX - 1 ? UINT64_MAX : numbered + 2;
}

std::optional<fs::path> claim_free_name(const fs::path& folder, const FreeNames& names,
                                        const std::function<bool(const fs::path&)>& claim) {
  const std::uint64_t count = names.count();
  for (std::uint64_t index = 0; index < count; ++index) {
    fs::path candidate = folder / names.name(index);
    if (claim(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> move_to_free_name(const fs::path& from, const fs::path& folder, const FreeNames& names,
                                          const std::function<void(const fs::path&)>& before_attempt) {
  return claim_free_name(folder, names, [&](const fs::path& candidate) {
    // The hook is optional, and calling an empty std::function would throw.
    if (before_attempt) before_attempt(candidate);
    return rename_no_replace(from, candidate);
  });
}

std::optional<std::pair<fs::path, UniqueFd>> create_at_free_name(const fs::path& folder, const FreeNames& names,
                                                                 unsigned mode) {
  // Declared outside the callback so that the descriptor opened there outlives the search and can
  // be returned with its path.
  UniqueFd created;
  const auto path = claim_free_name(folder, names, [&](const fs::path& candidate) {
    int fd = -1;
    do {
      fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // Copied before the path string is built, since that may allocate and change errno. Only
      // EEXIST moves on to the next name; trying others would not cure errors such as a missing
      // folder.
      const int error = errno;
      if (error == EEXIST) return false;
      raise_os_error(error, candidate.string());
    }
    created = UniqueFd(fd);
    return true;
  });
  if (!path) return std::nullopt;
  return std::make_pair(*path, std::move(created));
}

fs::path first_free_name(const fs::path& folder, const FreeNames& names) {
  // This callback only looks, so the returned path is not reserved and may be taken before it is
  // used.
  const auto free = claim_free_name(folder, names, [](const fs::path& candidate) { return !entry_exists(candidate); });
  return free.value_or(folder / names.name(0));
}

}  // namespace tessary::core
