// free_name.hpp — saving a file under the first name nothing holds.
//
// A file saved for the user never replaces another: it takes the name asked
// for or, when that is taken, the next of a numbered series ("shot 2.png",
// "shot 3.png", ... or "shot_1.png", "shot_2.png", ...). Each caller keeps
// the series its users and stored files know, so the series is a parameter
// (`FreeNames`). Every name is claimed by an operation that itself refuses a
// taken name — a rename with RENAME_NOREPLACE (`rename_no_replace`) or an
// exclusive create (O_CREAT | O_EXCL | O_NOFOLLOW) — so a file that appears
// under a name at any moment, from any program, is never replaced; the next
// name is tried instead. A name counts as taken when anything has it, a
// dangling symbolic link included.
//
// Stateless; any thread may call these functions. Callers that must keep two
// saves of one name from racing for the same number in one process still
// serialise them (the claim stays safe either way).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/file_primitives.hpp"

namespace tessary::core {

// The names tried in a folder: `stem` + `extension` first, then `stem` +
// `separator` + n + `extension` for n from `first_number` to `last_number`.
struct FreeNames {
  std::string stem;
  std::string extension;  // with its dot ("" or ".png" or ".kiv.zip")
  std::string separator;  // " " or "_"
  std::uint64_t first_number = 2;
  std::uint64_t last_number = UINT64_MAX;
  // Cut the stem on a UTF-8 boundary so each name fits one 255-byte path
  // component (the number and extension are kept whole).
  bool fit_to_name_limit = false;

  // `name` split at its last dot (`stem` and `extension` as std::filesystem
  // does) with the other fields given.
  static FreeNames of(const std::filesystem::path& name, std::string separator, std::uint64_t first_number,
                      std::uint64_t last_number = UINT64_MAX);
  // The name of the try `index`: 0 the plain name, 1 the first number, ...
  std::string name(std::uint64_t index) const;
  // How many names there are to try.
  std::uint64_t count() const noexcept;
};

// Offers each name of `names` in `folder`, in order, to `claim` until it
// takes one (answers true); the path it took, or nothing when every name was
// refused. `claim` answers false for a taken name and raises for any other
// failure, which ends the search.
std::optional<std::filesystem::path> claim_free_name(const std::filesystem::path& folder, const FreeNames& names,
                                                     const std::function<bool(const std::filesystem::path&)>& claim);

// Moves the file `from` to the first free name (`rename_no_replace`); the
// moved path, or nothing when every name was taken. `before_attempt` (tests)
// runs before each rename with its target.
std::optional<std::filesystem::path> move_to_free_name(
    const std::filesystem::path& from, const std::filesystem::path& folder, const FreeNames& names,
    const std::function<void(const std::filesystem::path&)>& before_attempt = {});

// Creates an empty file exclusively under the first free name, write-only,
// with `mode` (before the umask), never through a link: the path and its open
// descriptor, or nothing when every name was taken.
std::optional<std::pair<std::filesystem::path, UniqueFd>> create_at_free_name(const std::filesystem::path& folder,
                                                                              const FreeNames& names,
                                                                              unsigned mode = 0600);

// The first name nothing holds now, without claiming it (what a save would
// most likely be called, for a record written before the save); the plain
// name when every name is taken.
std::filesystem::path first_free_name(const std::filesystem::path& folder, const FreeNames& names);

}  // namespace tessary::core
