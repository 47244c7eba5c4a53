// storyboard_export.hpp — publishing a storyboard's PDF, PNG, CSV or timeline
// MP4 into the user's export folder.
//
// The bytes (or a copy of a finished file) are written to a hidden temporary
// file in the destination folder, named as every exporter names its
// temporaries (".kiv-storyboard.<unique>.partial", so
// `remove_stale_export_temporaries` sweeps one a killed writer left), flushed
// and synced; an optional hook then runs while nothing is visible yet, and the
// file takes its name through `publish_new_export`, which never replaces a
// file. A failure anywhere leaves no file under the export's name.
//
// Names: "<title part>-<12 random hex>.<kind>", or the last component of an
// explicit name, which takes "_1", "_2", ... when it is taken. The title part
// keeps letters, digits, "_", blanks, "." and "-" (every other run becomes one
// "_"), loses blanks and dots at both ends and is cut to 100 characters and
// to 200 UTF-8 bytes, so even a title of non-Latin letters leaves room for the
// random part, a collision number and a writer's temporary decoration within
// one path component. An explicit name whose last component is empty, "." or
// ".." (or holds a NUL) names nothing, and the generated name is used.
//
// Pure apart from the files it writes; any thread may call it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessary::exports {

inline constexpr std::string_view STORYBOARD_DEFAULT_TITLE = "Storyboard";
inline constexpr std::size_t STORYBOARD_TITLE_CHARACTERS = 100;
inline constexpr std::size_t STORYBOARD_TITLE_BYTES = 200;
inline constexpr std::string_view UNSUPPORTED_STORYBOARD_FORMAT = "Unsupported storyboard export format";

// What is published: the bytes themselves, or the path of a file to copy.
using StoryboardExportSource = std::variant<std::string, std::filesystem::path>;
// Called with the finished temporary file before it takes its name; raising
// aborts the publication.
using BeforePublish = std::function<void(const std::filesystem::path& written)>;

// "csv", "mp4", "pdf" or "png".
bool is_storyboard_export_kind(std::string_view kind) noexcept;

// The title part of a generated name (see above); "Storyboard" for no title
// or one that leaves nothing.
std::string storyboard_title_part(const std::optional<std::string>& title);

// The usable last component of an explicit file name, or nothing.
std::optional<std::string> explicit_storyboard_name(const std::optional<std::string>& filename);

// Publishes `source` into `folder` (created with its parents when missing)
// and answers the final path. ValueError UNSUPPORTED_STORYBOARD_FORMAT for
// another kind; the file system's errors and the hook's own pass through.
std::filesystem::path publish_storyboard_export(const std::filesystem::path& folder,
                                                const StoryboardExportSource& source,
                                                const std::optional<std::string>& title, std::string_view kind,
                                                const BeforePublish& before_publish = {},
                                                const std::optional<std::string>& filename = std::nullopt);

}  // namespace tessary::exports
