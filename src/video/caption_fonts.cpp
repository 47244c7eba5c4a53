#include "video/caption_fonts.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"

namespace tessary::video {

namespace fs = std::filesystem;

namespace {

constexpr const char* BUILT_IN_FONT_NAME = "DejaVuSans-Bold.ttf";
constexpr const char* BUILT_IN_FONT_FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// fontconfig, Pango and cairo objects released on every path out.
struct FcPatternRelease {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FontDescriptionRelease {
  void operator()(PangoFontDescription* description) const { pango_font_description_free(description); }
};
struct FontOptionsRelease {
  void operator()(cairo_font_options_t* options) const { cairo_font_options_destroy(options); }
};
using PatternPtr = std::unique_ptr<FcPattern, FcPatternRelease>;

// The description of the first face of a font file, when it is a regular
// file that loads as a scalable font.
PatternPtr scalable_face(const fs::path& file) {
  std::error_code error;
  if (file.empty() || !fs::is_regular_file(file, error)) return nullptr;
  int faces = 0;
  PatternPtr pattern(FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(file.c_str()), 0, nullptr, &faces));
  if (!pattern) return nullptr;
  FcBool scalable = FcFalse;
  if (FcPatternGetBool(pattern.get(), FC_SCALABLE, 0, &scalable) != FcResultMatch || scalable != FcTrue) return nullptr;
  return pattern;
}

// The system's font file named exactly `name` (the first in path order).
std::optional<fs::path> installed_font_file(const std::string& name) {
  if (FcInit() != FcTrue) return std::nullopt;
  PatternPtr all(FcPatternCreate());
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, all.get(), objects);
  FcObjectSetDestroy(objects);
  std::vector<fs::path> matches;
  for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
        fs::path(reinterpret_cast<const char*>(file)).filename() == name) {
      matches.emplace_back(reinterpret_cast<const char*>(file));
    }
  }
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  if (matches.empty()) return std::nullopt;
  return *std::min_element(matches.begin(), matches.end());
}

// The file of the installed family named `name`, only when fontconfig's best
// match really is that family (its substitutes would silently change the look).
std::optional<fs::path> installed_family_file(const std::string& name) {
  if (FcInit() != FcTrue) return std::nullopt;
  PatternPtr pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  PatternPtr match(FcFontMatch(nullptr, pattern.get(), &result));
  if (!match) return std::nullopt;
  FcChar8* family = nullptr;
  bool same = false;
  for (int i = 0; !same && FcPatternGetString(match.get(), FC_FAMILY, i, &family) == FcResultMatch; ++i) {
    same = FcStrCmpIgnoreCase(family, reinterpret_cast<const FcChar8*>(name.c_str())) == 0;
  }
  FcChar8* file = nullptr;
  if (!same || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
  return fs::path(reinterpret_cast<const char*>(file));
}

// The scalable font file a candidate names: a path, a file name in the
// system's font folders, or an installed family.
std::optional<fs::path> candidate_font_file(const std::string& candidate) {
  // A file is named by its full path: a relative one would depend on where the service was started.
  const fs::path given = core::expand_user(candidate);
  if (given.is_absolute() && scalable_face(given)) return given;
  if (candidate.find('/') != std::string::npos) return std::nullopt;
  for (const auto& found : {installed_font_file(candidate), installed_family_file(candidate)}) {
    if (found && scalable_face(*found)) return found;
  }
  return std::nullopt;
}

// A Pango font map drawing only from `file` (and DejaVu for missing glyphs),
// or the system's fonts when `file` is empty. Maps are kept and reused: one
// holds its private font set for its whole life (Pango keeps what it loaded),
// so a map per caption would cost memory on every caption. A handful of fonts
// is the normal case; past that the kept maps start over. Called under the
// caption lock.
PangoFontMap* caption_font_map(const fs::path& file) {
  using MapPtr = std::unique_ptr<PangoFontMap, GObjectRelease>;
  static std::map<fs::path, MapPtr> maps;
  constexpr std::size_t KEPT_FONT_MAPS = 16;
  if (const auto found = maps.find(file); found != maps.end()) return found->second.get();
  MapPtr map(pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
  if (!map) throw RuntimeError("The fonts for video text could not be loaded");
  if (!file.empty()) {
    FcConfig* config = FcConfigCreate();
    FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file.c_str()));
    if (file != BUILT_IN_FONT_FILE && scalable_face(BUILT_IN_FONT_FILE)) {
      FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(BUILT_IN_FONT_FILE));
    }
    // The font map takes its own reference.
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map.get()), config);
    FcConfigDestroy(config);
  }
  if (maps.size() >= KEPT_FONT_MAPS) maps.clear();
  return maps.emplace(file, std::move(map)).first->second.get();
}

}  // namespace

void GObjectRelease::operator()(void* object) const noexcept { g_object_unref(object); }

std::mutex& caption_lock() {
  static std::mutex lock;
  return lock;
}

OverlayFont overlay_font(std::string_view name, int pixel_size) {
  std::lock_guard lock(caption_lock());
  std::vector<std::string> candidates;
  const std::string trimmed = core::strip_text(name);
  if (!trimmed.empty()) candidates.push_back(trimmed);
  candidates.emplace_back(BUILT_IN_FONT_NAME);
  candidates.emplace_back(BUILT_IN_FONT_FILE);
  for (const std::string& candidate : candidates) {
    if (auto file = candidate_font_file(candidate))
      return OverlayFont{.file = std::move(*file), .pixel_size = pixel_size};
  }
  return OverlayFont{.file = {}, .pixel_size = pixel_size};
}

CaptionLayout caption_layout(const OverlayFont& font, std::string_view text) {
  CaptionLayout out;
  out.context.reset(pango_font_map_create_context(caption_font_map(font.file)));
  std::unique_ptr<cairo_font_options_t, FontOptionsRelease> options(cairo_font_options_create());
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(out.context.get(), options.get());

  std::unique_ptr<PangoFontDescription, FontDescriptionRelease> description;
  if (const PatternPtr face = scalable_face(font.file)) {
    description.reset(pango_fc_font_description_from_pattern(face.get(), FALSE));
  } else {
    description.reset(pango_font_description_from_string("Sans Bold"));
  }
  pango_font_description_set_absolute_size(description.get(), static_cast<double>(font.pixel_size) * PANGO_SCALE);

  out.layout.reset(pango_layout_new(out.context.get()));
  pango_layout_set_font_description(out.layout.get(), description.get());
  pango_layout_set_alignment(out.layout.get(), PANGO_ALIGN_CENTER);
  pango_layout_set_text(out.layout.get(), text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX)));
  return out;
}

}  // namespace tessary::video
