/*
 * Publishes a storyboard export into a folder, taking its content either from memory or from an
 * existing file. The title and name helpers settle the file name: a usable explicit name wins,
 * otherwise one is built from the cleaned title, random digits and the kind. The content is first
 * written to a temporary file in the destination folder, and it gets its final name only after the
 * sync and the caller's hook have succeeded. No state is kept between calls.
 */
#include "exports/storyboard_export.hpp"

#include <fcntl.h>

#include <array>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "exports/export_publication.hpp"

namespace tessary::exports {

namespace fs = std::filesystem;

namespace {

// Matched exactly, so "PNG" is refused; the accepted text also becomes the extension of a
// generated name.
constexpr std::array<std::string_view, 4> KINDS = {"csv", "mp4", "pdf", "png"};

bool kept_in_title(char32_t c) noexcept {
  return core::is_alnum(c) || c == U'_' || c == U'.' || c == U'-' || core::is_space(c);
}

bool blank_or_dot(char32_t c) noexcept { return c == U'.' || core::is_space(c); }

// `text` without blanks and dots at either end.
std::string strip_blanks_and_dots(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    char32_t c = 0;
    const std::size_t length = core::next_code_point(text, begin, c);
    if (!blank_or_dot(c)) break;
    begin += length;
  }
  // UTF-8 is decoded forwards only, so the end of the last kept character is remembered instead of
  // scanning back. For " a. b. " begin is 1 and last_end becomes 5, giving "a. b".
  std::size_t last_end = begin;
  for (std::size_t i = begin; i < end;) {
    char32_t c = 0;
    const std::size_t length = core::next_code_point(text, i, c);
    i += length;
    if (!blank_or_dot(c)) last_end = i;
  }
  return text.substr(begin, last_end - begin);
}

}  // namespace

bool is_storyboard_export_kind(std::string_view kind) noexcept {
  for (std::string_view known : KINDS) {
    if (kind == known) return true;
  }
  return false;
}

// Each run of unkept characters becomes one underscore, so "a//b" gives "a_b". A title of only
// dots or blanks strips to nothing and falls back to the default.
std::string storyboard_title_part(const std::optional<std::string>& title) {
  const std::string text = title && !title->empty() ? *title : std::string(STORYBOARD_DEFAULT_TITLE);
  std::string replaced;
  replaced.reserve(text.size());
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = core::next_code_point(text, i, c);
    // Malformed bytes read as U+FFFD, which is no letter, so they join a run.
    if (kept_in_title(c)) {
      replaced.append(text, i, length);
      in_run = false;
    } else if (!in_run) {
      replaced += '_';
      in_run = true;
    }
    i += length;
  }
  std::string part = core::cut_code_points(strip_blanks_and_dots(replaced), STORYBOARD_TITLE_CHARACTERS);
  // A code point takes up to four bytes in UTF-8, so the character limit alone does not bound the
  // byte length.
  part = std::string(core::cut_utf8_bytes(part, STORYBOARD_TITLE_BYTES));
  return part.empty() ? std::string(STORYBOARD_DEFAULT_TITLE) : part;
}

std::optional<std::string> explicit_storyboard_name(const std::optional<std::string>& filename) {
  if (!filename) return std::nullopt;
  std::string name = core::last_path_component(*filename);
  // A NUL would silently cut the name the system sees.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
  return name;
}

fs::path publish_storyboard_export(const fs::path& folder, const StoryboardExportSource& source,
                                   const std::optional<std::string>& title, std::string_view kind,
                                   const BeforePublish& before_publish, const std::optional<std::string>& filename) {
  // Checked before the folder is created, so an unsupported kind leaves nothing on disk.
  if (!is_storyboard_export_kind(kind)) throw ValueError(std::string(UNSUPPORTED_STORYBOARD_FORMAT));
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) raise_os_error(error.value(), folder.string());

  const std::optional<std::string> explicit_name = explicit_storyboard_name(filename);
  // An explicit name is used without adding the kind's extension. Title "Act 1" with kind "pdf"
  // gives "Act 1-", twelve hex digits, then ".pdf".
  const std::string name = explicit_name ? *explicit_name
                                         : storyboard_title_part(title) + "-" + core::random_uuid4_hex().substr(0, 12) +
                                               "." + std::string(kind);

  remove_stale_export_temporaries(folder);
  core::TemporaryFile temporary = core::create_temporary_file(folder, ".kiv-storyboard.", ".partial");
  if (const auto* bytes = std::get_if<std::string>(&source)) {
    core::write_all(temporary.fd.get(), *bytes);
  } else {
    const core::UniqueFd input = core::open_file(std::get<fs::path>(source), O_RDONLY);
    core::copy_descriptor_contents(input.get(), temporary.fd.get(), std::get<fs::path>(source).string());
  }
  core::fsync_descriptor(temporary.fd.get());
  // The hook sees the complete content under its temporary path; if it throws, nothing is
  // published.
  if (before_publish) before_publish(temporary.path);
  const fs::path published = publish_new_export(temporary.path, folder / name);
  temporary.commit();
  return published;
}

}  // namespace tessary::exports
