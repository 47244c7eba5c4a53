#include "video/overlay_nodes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <cairo.h>
#include <opencv2/imgproc.hpp>
#include <pango/pangocairo.h>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "imaging/numeric_rules.hpp"
#include "media/clip.hpp"
#include "video/internal/frame_reader.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Mapping;
using core::Value;
using namespace internal;

namespace {

constexpr int CAPTION_MAX_SIDE = 16384;

struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoRelease {
  void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};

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

std::string caption_png(std::string_view text, const OverlayFont& font, const CaptionStyle& style) {
  std::lock_guard lock(caption_lock());
  const CaptionLayout laid_out = caption_layout(font, text);
  PangoLayout* layout = laid_out.layout.get();
  PangoRectangle ink{}, logical{};
  pango_layout_get_pixel_extents(layout, &ink, &logical);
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
  pango_cairo_update_context(cairo.get(), laid_out.context.get());
  pango_layout_context_changed(layout);

  const double origin_x = static_cast<double>(margin - box.x);
  const double origin_y = static_cast<double>(margin - box.y);
  cairo_move_to(cairo.get(), origin_x, origin_y);
  pango_cairo_layout_path(cairo.get(), layout);
  cairo_set_line_join(cairo.get(), CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cairo.get(), 2.0 * style.stroke);
  cairo_set_source_rgba(cairo.get(), 0, 0, 0, 175.0 / 255.0);
  cairo_stroke(cairo.get());
  cairo_move_to(cairo.get(), origin_x, origin_y);
  cairo_set_source_rgba(cairo.get(), 1, 1, 1, 1);
  pango_cairo_show_layout(cairo.get(), layout);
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
  // The text renderer stops at a NUL, so the rest would vanish without a word.
  if (text.find('\0') != std::string::npos) {
    throw ValueError("Text Overlay text contains a NUL character, which cannot be drawn; remove it and run again");
  }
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

namespace {

const std::array<VideoNodeType, 2> OVERLAY_NODE_TYPES{{
    {"video_negative_space",
     [](const SpeechToText&) {
       return NodeBuilder("video_negative_space", "Video Negative Space", "Video")
           .help("Find the calmest composition region for downstream text placement.")
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::integer("samples", "Sample frames", 12).range(2, 120),
                    Param::integer("grid_columns", "Grid columns", 6).range(2, 20),
                    Param::integer("grid_rows", "Grid rows", 6).range(2, 20)})
           .handler(video_negative_space_handler)
           .build();
     }},
    {"video_text_overlay",
     [](const SpeechToText&) {
       return NodeBuilder("video_text_overlay", "Video Text Overlay", "Video")
           .help("Render centered typography over the video using a portable local overlay.")
           .reactive()
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::text("text", "Text").required().multiline(), Param::text("font", "Font name or file", ""),
                    Param::integer("font_size", "Font size", 64).range(6, 1000)})
           .handler(video_text_overlay_handler)
           .build();
     }},
}};

}  // namespace

std::span<const VideoNodeType> overlay_node_types() { return OVERLAY_NODE_TYPES; }

}  // namespace tessary::video
