// font_catalog.hpp — the fonts compositor and storyboard text can use.
//
// A `FontCatalog` is the list of font files found under a list of folders
// (recursively, files ending ".ttf", ".otf", ".ttc"), each named by the family
// and style of its first face, and the family names the interface offers:
// distinct, sorted by their case-folded form, "Helvetica" first when present,
// ("Helvetica",) when no file was found. The first family is the fallback
// for a family the catalogue does not hold.
//
// Two families stand in for the interface's default names when the machine
// has no font so named: "Helvetica" is served by Nimbus Sans, Liberation Sans
// or DejaVu Sans, "Courier" by Nimbus Mono PS, Liberation Mono or DejaVu Sans
// Mono (the first one installed). Each such name joins the catalogue when its
// stand-in exists, so default documents resolve without a warning.
//
// The scan trusts nothing it meets: only regular files are read (opened
// without blocking, checked after opening), folder links are never followed,
// files above 256 MiB and files FreeType cannot open are skipped.
//
// `font_path` picks the file of a family for a weight and slant by the style
// score below and remembers 256 choices. A catalogue never changes after its
// scan and may be used from any thread.
//
// The process catalogue scans `font_directories()` once: `start_font_scan`
// begins that on a thread of its own at start-up, and the first use waits
// for it (or scans itself when nobody started it). Fonts installed while the
// process runs are not noticed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::creative {

// Files larger than this are not fonts the catalogue reads.
inline constexpr std::uint64_t MAX_FONT_FILE_BYTES = 256ull << 20;
// How many font choices a catalogue remembers.
inline constexpr std::size_t REMEMBERED_FONT_CHOICES = 256;

struct FontFile {
  std::string path;
  std::string family;
  std::string style;
};

class FontCatalog {
 public:
  // Scans `folders` in order; folders that do not exist are skipped.
  explicit FontCatalog(const std::vector<std::filesystem::path>& folders);
  ~FontCatalog();
  FontCatalog(const FontCatalog&) = delete;
  FontCatalog& operator=(const FontCatalog&) = delete;

  // The offered family names; never empty.
  const std::vector<std::string>& families() const noexcept;
  // The fallback family: the first offered.
  const std::string& first_family() const noexcept;
  // True when `family` is offered exactly as written.
  bool holds(std::string_view family) const noexcept;
  // Every font file read, in scan order.
  const std::vector<FontFile>& files() const noexcept;

  // The best file of `family` (compared case-insensitively): score 0 when
  // the style's boldness ("bold" in the case-folded style name, semibold
  // included) equals weight >= 600, else 2; plus 0 when its slant ("italic"
  // or "oblique") equals `italic`, else 1. Lowest score wins, ties by path.
  // None when no file has that family (or its stand-in's).
  std::optional<std::string> font_path(std::string_view family, std::int64_t weight, bool italic) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The folders searched, in order: "/System/Library/Fonts", "/Library/Fonts",
// "~/Library/Fonts", "/usr/share/fonts", "/usr/local/share/fonts", the Fonts
// folder of WINDIR (default "C:/Windows"), then the Linux user folders
// "$XDG_DATA_HOME/fonts" (default "~/.local/share/fonts") and "~/.fonts".
std::vector<std::filesystem::path> font_directories();

// Starts the process catalogue's scan on a thread of its own; later calls do
// nothing.
void start_font_scan();
// The process catalogue (waits for its scan).
const FontCatalog& process_font_catalog();
// The process catalogue's families.
const std::vector<std::string>& compositor_font_catalog();
// The process catalogue's `font_path`.
std::optional<std::string> font_path(std::string_view family, std::int64_t weight, bool italic);

}  // namespace tessary::creative
