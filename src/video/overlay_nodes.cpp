#include "video/overlay_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <opencv2/imgproc.hpp>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "imaging/numeric_rules.hpp"
#include "media/clip.hpp"
#include "video/edit_nodes.hpp"
#include "video/internal/frame_reader.hpp"
#include "video/internal/video_handler_support.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Mapping;
using core::Value;
using namespace internal;

namespace {

constexpr const char* BUILT_IN_FONT_NAME = "DejaVuSans-Bold.ttf";
constexpr const char* BUILT_IN_FONT_FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr int CAPTION_MAX_SIDE = 16384;

// Pango, fontconfig and cairo objects released on every path out.
struct FcPatternRelease {
  void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct GObjectRelease {
  void operator()(void* object) const { g_object_unref(object); }
};
struct FontDescriptionRelease {
  void operator()(PangoFontDescription* description) const { pango_font_description_free(description); }
};
struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoRelease {
  void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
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

// One caption drawn at a time: fontconfig's and Pango's shared state is not
// for concurrent first use, and captions are small.
std::mutex& caption_lock() {
  static std::mutex lock;
  return lock;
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
  if (!map) throw RuntimeError("Text Overlay could not load its fonts");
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

struct CaptionPngSink {
  std::string bytes;
  static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<CaptionPngSink*>(closure)->bytes.append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  }
};

// A cached caption is reused only when it still reads as an image.
bool readable_png(const fs::path& file) {
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return false;
  cairo_surface_t* surface = cairo_image_surface_create_from_png(file.c_str());
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// The population standard deviation of each cell of `grey`, added to `scores`
// (row-major, rows x columns). An empty cell never counts as calm.
void add_cell_scores(const cv::Mat& grey, std::int64_t rows, std::int64_t columns, std::vector<double>& scores) {
  const std::int64_t height = grey.rows;
  const std::int64_t width = grey.cols;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < columns; ++c) {
      const int top = static_cast<int>(r * height / rows);
      const int bottom = static_cast<int>((r + 1) * height / rows);
      const int left = static_cast<int>(c * width / columns);
      const int right = static_cast<int>((c + 1) * width / columns);
      double& score = scores[static_cast<std::size_t>(r * columns + c)];
      if (bottom <= top || right <= left) {
        score = std::numeric_limits<double>::infinity();
        continue;
      }
      cv::Scalar mean, deviation;
      cv::meanStdDev(grey(cv::Range(top, bottom), cv::Range(left, right)), mean, deviation);
      score += deviation[0];
    }
  }
}

}  // namespace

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

std::string caption_png(std::string_view text, const OverlayFont& font, const CaptionStyle& style) {
  std::lock_guard lock(caption_lock());
  std::unique_ptr<PangoContext, GObjectRelease> context(pango_font_map_create_context(caption_font_map(font.file)));
  std::unique_ptr<cairo_font_options_t, FontOptionsRelease> options(cairo_font_options_create());
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(context.get(), options.get());

  std::unique_ptr<PangoFontDescription, FontDescriptionRelease> description;
  if (const PatternPtr face = scalable_face(font.file)) {
    description.reset(pango_fc_font_description_from_pattern(face.get(), FALSE));
  } else {
    description.reset(pango_font_description_from_string("Sans Bold"));
  }
  pango_font_description_set_absolute_size(description.get(), static_cast<double>(font.pixel_size) * PANGO_SCALE);

  std::unique_ptr<PangoLayout, GObjectRelease> layout(pango_layout_new(context.get()));
  pango_layout_set_font_description(layout.get(), description.get());
  pango_layout_set_alignment(layout.get(), PANGO_ALIGN_CENTER);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT32_MAX)));
  PangoRectangle ink{}, logical{};
  pango_layout_get_pixel_extents(layout.get(), &ink, &logical);
  // The outline of an overhanging glyph may reach past the logical box.
  const int left = std::min(ink.x, logical.x);
  const int top = std::min(ink.y, logical.y);
  const PangoRectangle box{.x = left,
                           .y = top,
                           .width = std::max(ink.x + ink.width, logical.x + logical.width) - left,
                           .height = std::max(ink.y + ink.height, logical.y + logical.height) - top};

  const std::int64_t margin = static_cast<std::int64_t>(style.stroke) + style.padding;
  const std::int64_t width = std::max<std::int64_t>(1, box.width + 2 * margin);
  const std::int64_t height = std::max<std::int64_t>(1, box.height + 2 * margin);
  if (width > CAPTION_MAX_SIDE || height > CAPTION_MAX_SIDE) {
    throw ValueError("Text Overlay text is too large to draw at this font size");
  }
  std::unique_ptr<cairo_surface_t, SurfaceRelease> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
  std::unique_ptr<cairo_t, CairoRelease> cairo(cairo_create(surface.get()));
  if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) throw RuntimeError("Text Overlay could not draw its text");
  pango_cairo_update_context(cairo.get(), context.get());
  pango_layout_context_changed(layout.get());

  const double origin_x = static_cast<double>(margin - box.x);
  const double origin_y = static_cast<double>(margin - box.y);
  cairo_move_to(cairo.get(), origin_x, origin_y);
  pango_cairo_layout_path(cairo.get(), layout.get());
  cairo_set_line_join(cairo.get(), CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cairo.get(), 2.0 * style.stroke);
  cairo_set_source_rgba(cairo.get(), 0, 0, 0, 175.0 / 255.0);
  cairo_stroke(cairo.get());
  cairo_move_to(cairo.get(), origin_x, origin_y);
  cairo_set_source_rgba(cairo.get(), 1, 1, 1, 1);
  pango_cairo_show_layout(cairo.get(), layout.get());
  cairo_surface_flush(surface.get());

  CaptionPngSink sink;
  if (cairo_surface_write_to_png_stream(surface.get(), &CaptionPngSink::write, &sink) != CAIRO_STATUS_SUCCESS) {
    throw RuntimeError("Text Overlay could not draw its text");
  }
  return std::move(sink.bytes);
}

Value video_text_overlay_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", "This node requires a video clip");
  const std::string text = core::strip_text(param_text(params, "text"));
  if (text.empty()) throw ValueError("Text Overlay requires text");
  const std::string font_name = core::strip_text(param_text(params, "font"));
  const auto font_size = static_cast<std::int64_t>(bounded(params, "font_size", 64, "Font size", 6, 1000));

  Mapping key;
  key.set("text", Value(text));
  key.set("font", Value(font_name));
  key.set("font_size", Value(font_size));
  const fs::path folder = video_cache_folder(context, "overlays");
  const fs::path image = folder / (core::semantic_digest(Value(key)) + ".png");
  if (!readable_png(image)) {
    const int size = static_cast<int>(font_size);
    const CaptionStyle style{
        .stroke = std::max(1, static_cast<int>(imaging::round_half_even(size * 0.06))),
        .padding = std::max(4, static_cast<int>(imaging::round_half_even(size * 0.2))),
    };
    const std::string png = caption_png(text, overlay_font(font_name, size), style);
    fs::create_directories(folder);
    core::write_file_atomic(image, png);
  }

  Mapping record;
  record.set("text", Value(text));
  record.set("font_size", Value(font_size));
  media::OverlayOptions options;
  options.operation = "text_overlay";
  options.metadata = operation_metadata(clip.meta(), "text_overlay", record);
  return clip_output(media::overlay_clip(clip, image, core::digest_file(image).sha256, options));
}

Value video_negative_space_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", "This node requires a video clip");
  const std::int64_t samples = std::clamp<std::int64_t>(param_integer(params, "samples", 12), 2, 120);
  const std::int64_t columns = std::clamp<std::int64_t>(param_integer(params, "grid_columns", 6), 2, 20);
  const std::int64_t rows = std::clamp<std::int64_t>(param_integer(params, "grid_rows", 6), 2, 20);

  report_progress(context, 5, "Rendering analysis copy");
  const media::VideoArtifact artifact = analysis_artifact(context, clip);
  const double duration = seconds_float(clip.duration_seconds());
  std::vector<double> scores(static_cast<std::size_t>(rows * columns), 0.0);
  std::int64_t read = 0;
  {
    FrameReader reader(artifact.path);
    for (std::int64_t i = 0; i < samples; ++i) {
      context.check_cancelled();
      report_progress(context, 10 + 80 * i / samples, "Scoring frames");
      const auto frame =
          reader.frame_at_seconds(duration * (static_cast<double>(i) + 0.5) / static_cast<double>(samples));
      if (!frame) continue;
      cv::Mat grey;
      cv::cvtColor(*frame, grey, cv::COLOR_BGR2GRAY);
      add_cell_scores(grey, rows, columns, scores);
      ++read;
    }
  }
  if (read == 0) throw RuntimeError("Negative Space could not decode sample frames");
  const auto calmest = static_cast<std::int64_t>(std::min_element(scores.begin(), scores.end()) - scores.begin());
  Mapping region;
  region.set("x", Value(static_cast<double>(calmest % columns) / static_cast<double>(columns)));
  region.set("y", Value(static_cast<double>(calmest / columns) / static_cast<double>(rows)));
  region.set("width", Value(1.0 / static_cast<double>(columns)));
  region.set("height", Value(1.0 / static_cast<double>(rows)));
  Mapping record;
  record.set("region", Value(std::move(region)));
  record.set("samples", Value(read));
  report_progress(context, 100, "Region found");
  return clip_output(with_metadata(clip, operation_metadata(clip.meta(), "negative_space", record)));
}

}  // namespace tessary::video
