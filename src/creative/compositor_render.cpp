#include "creative/compositor_render.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/value_json.hpp"
#include "creative/paint_document.hpp"
#include "creative/pixel_cache.hpp"
#include "creative/text_layers.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/color_adjustment.hpp"

namespace tessary::creative {

using image_io::PixelArray;

namespace {

constexpr std::string_view ALPHA_CONVERT = "alpha_convert";
constexpr std::string_view DEFAULT_ADJUSTMENT = "color_correction";

// Canvas-sized arrays alive at once in the loop, counted in 4-byte canvases:
// the accumulator, one placed layer and the remembered accumulator beneath it
// are 8-byte samples; the guard's headroom covers the 8-bit and alpha planes.
constexpr std::int64_t LOOP_CANVASES = 6;

CompositorPixelCache& effect_cache() {
  static CompositorPixelCache cache(EFFECT_CACHE_BYTES);
  return cache;
}

double clamp_unit(double value) noexcept { return std::clamp(value, 0.0, 1.0); }

// Bands of pixels for OpenCV's workers: `body(first, last)` over [0, count).
template <typename Body>
void for_pixels(std::size_t count, Body&& body) {
  constexpr std::size_t BAND = 65536;
  const int bands = static_cast<int>((count + BAND - 1) / BAND);
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    const std::size_t first = static_cast<std::size_t>(range.start) * BAND;
    const std::size_t last = std::min(count, static_cast<std::size_t>(range.end) * BAND);
    body(first, last);
  });
}

bool every_alpha(const FloatImage& image, double value) {
  const std::size_t count = image.pixel_count();
  const double* samples = image.samples.data();
  for (std::size_t p = 0; p < count; ++p) {
    if (samples[4 * p + 3] != value) return false;
  }
  return true;
}

// The 8-bit form of a source: 16-bit samples keep their high byte.
PixelArray high_bytes(const PixelArray& source) {
  PixelArray out(source.height(), source.width(), 8);
  const std::uint16_t* in = source.data16();
  std::uint8_t* data = out.data();
  const std::size_t count = static_cast<std::size_t>(source.height()) * source.width() * 4;
  for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<std::uint8_t>(in[i] >> 8);
  return out;
}

// Holds an 8-bit view of a source: the source itself, or its reduction.
struct Source8 {
  PixelArray reduced;
  const PixelArray* pixels = nullptr;

  explicit Source8(const PixelArray& source) {
    if (source.bit_depth() == 16) {
      reduced = high_bytes(source);
      pixels = &reduced;
    } else {
      pixels = &source;
    }
  }
};

const PixelArray* bound_source(const LayerSources& sources, std::string_view key) {
  const auto found = sources.find(key);
  return found == sources.end() ? nullptr : found->second;
}

// Whether the array has alpha 255 everywhere; 8-bit only. Four pixels are
// tested per step through their alpha bytes.
bool fully_opaque(const PixelArray& pixels) {
  const std::size_t count = static_cast<std::size_t>(pixels.height()) * pixels.width();
  const std::uint8_t* data = pixels.data();
  for (std::size_t p = 0; p < count; ++p) {
    if (data[4 * p + 3] != 255) return false;
  }
  return true;
}

// Copies `source` into `target` (same size, 8-bit) and tells whether every
// alpha is 255, reading the source once. Large copies bypass the cache with
// streaming stores, as memcpy does for them, so the check costs no second
// pass over memory.
bool copy_checking_alpha(const PixelArray& source, PixelArray& target) {
  const std::size_t bytes = source.size_bytes();
  const std::uint8_t* in = source.data();
  std::uint8_t* out = target.data();
  std::size_t at = 0;
  bool opaque = true;
#if defined(__SSE2__)
  if (reinterpret_cast<std::uintptr_t>(out) % 16 == 0) {
    const __m128i alphas = _mm_set1_epi32(static_cast<int>(0xFF000000U));
    __m128i all = alphas;
    for (; at + 64 <= bytes; at += 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + 32));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at + 48));
      all = _mm_and_si128(all, _mm_and_si128(_mm_and_si128(a, b), _mm_and_si128(c, d)));
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + at), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + at + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + at + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + at + 48), d);
    }
    _mm_sfence();
    opaque = _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(all, alphas), alphas)) == 0xFFFF;
  }
#endif
  std::memcpy(out + at, in + at, bytes - at);
  for (; at < bytes; at += 4) opaque = opaque && in[at + 3] == 255;
  return opaque;
}

// The structural part of the direct path: every condition but the alpha.
const PixelArray* direct_candidate(const CompositorState& state, const LayerSources& sources) {
  const Layer* top = nullptr;
  for (const Layer& layer : state.layers) {
    if (layer.visible && layer.opacity > 0.0) top = &layer;
  }
  if (top == nullptr || top->kind != "image") return nullptr;
  const PixelArray* source = bound_source(sources, top->layer_id);
  if (source == nullptr || source->empty() || source->bit_depth() != 8) return nullptr;
  if (top->opacity != 1.0 || top->blend_mode != BlendMode::normal || top->mask || top->clipped) return nullptr;
  if (top->effects.shadow_enabled || top->effects.glow_enabled || top->perspective) return nullptr;
  if (!uses_identity_transform(*source, *top, static_cast<int>(state.width), static_cast<int>(state.height))) {
    return nullptr;
  }
  return source;
}

// The alpha plane of a float image.
std::vector<double> alpha_plane(const FloatImage& image) {
  std::vector<double> alpha(image.pixel_count());
  for (std::size_t p = 0; p < alpha.size(); ++p) alpha[p] = image.samples[4 * p + 3];
  return alpha;
}

std::string number_text(double value) {
  std::array<char, 32> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return std::string(buffer.data(), result.ptr);
}

// The alpha blurred by a Gaussian of `sigma` pixels (OpenCV's kernel size
// and border for it), through the effect cache. The blur runs on 32-bit
// floats: well inside one 8-bit level, twice as fast, and a 4096-square
// mask then fits the cache.
std::shared_ptr<const cv::Mat> blurred_alpha(const cv::Mat& alpha, double sigma, const CancelCheck& check) {
  core::Sha256 digest;
  for (int y = 0; y < alpha.rows; ++y) digest.update(alpha.ptr(y), alpha.cols * alpha.elemSize());
  std::string key = "blur:" + std::to_string(alpha.rows) + "x" + std::to_string(alpha.cols) + ":" + number_text(sigma) +
                    ":" + digest.hex_digest();
  if (std::shared_ptr<const cv::Mat> cached = effect_cache().get(key)) return cached;
  auto blurred = std::make_shared<cv::Mat>();
  gaussian_blur(alpha, *blurred, sigma, cv::BORDER_DEFAULT, check);
  return effect_cache().put(std::move(key), std::move(blurred));
}

// The mask of a shadow or glow as the blur and the offset read it: `wide()`
// the canvas plane of doubles, `narrow()` the same rounded to floats.
struct PlaneMask {
  const std::vector<double>& alpha;
  int width;
  int height;
  cv::Mat wide() const { return cv::Mat(height, width, CV_64F, const_cast<double*>(alpha.data())); }
  cv::Mat narrow() const {
    cv::Mat out;
    wide().convertTo(out, CV_32F);
    return out;
  }
};

// The alpha of an 8-bit placed layer, as the fractions of 255 its float
// form holds, made straight from its bytes.
struct ByteAlphaMask {
  const PixelArray& pixels;
  template <typename Sample>
  cv::Mat plane(int type) const {
    cv::Mat out(pixels.height(), pixels.width(), type);
    const std::uint8_t* data = pixels.data();
    auto* target = out.ptr<Sample>(0);
    for_pixels(out.total(), [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) target[p] = static_cast<Sample>(data[4 * p + 3] / 255.0);
    });
    return out;
  }
  cv::Mat wide() const { return plane<double>(CV_64F); }
  cv::Mat narrow() const { return plane<float>(CV_32F); }
};

// The alpha plane of an effect (see `effect_image`), one double a pixel.
template <typename Mask>
std::vector<double> effect_alpha(const Mask& mask, const std::array<std::uint8_t, 4>& colour, double blur, int width,
                                 int height, const EffectOptions& options) {
  const double sigma = std::max(0.0, blur * std::max(width, height));
  std::shared_ptr<const cv::Mat> blurred;
  cv::Mat current;  // doubles, or the blur's floats (widened exactly where read)
  if (sigma > 0.0) {
    blurred = blurred_alpha(mask.narrow(), sigma, options.check_cancelled);
    current = *blurred;
  } else {
    current = mask.wide();
  }
  if (options.offset_x != 0.0 || options.offset_y != 0.0) {
    cv::Mat wide;
    current.convertTo(wide, CV_64F);
    const cv::Matx23d shift(1.0, 0.0, options.offset_x * width, 0.0, 1.0, options.offset_y * height);
    cv::Mat moved;
    cv::warpAffine(wide, moved, shift, wide.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    current = moved;
  }
  std::vector<double> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  const double strength = colour[3];
  const double intensity = std::max(0.0, options.intensity);
  const bool reshaped = options.intensity != 1.0;
  const bool narrow = current.depth() == CV_32F;
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* floats = narrow ? current.ptr<float>(y) : nullptr;
      const double* doubles = narrow ? nullptr : current.ptr<double>(y);
      double* target = out.data() + static_cast<std::size_t>(y) * width;
      for (int x = 0; x < width; ++x) {
        double a = narrow ? static_cast<double>(floats[x]) : doubles[x];
        if (reshaped) a = 1.0 - std::pow(clamp_unit(1.0 - a), intensity);
        target[x] = clamp_unit(a * strength / 255.0);
      }
    }
  });
  return out;
}

// Blue, green and red of an effect colour, as its float image holds them.
std::array<double, 3> effect_color(const std::array<std::uint8_t, 4>& colour) {
  return {colour[2] / 255.0, colour[1] / 255.0, colour[0] / 255.0};
}

// Mixes `mixed` = base * (1 - opacity) + other * opacity, all four channels.
void mix_into(FloatImage& base, const FloatImage& other, double opacity) {
  double* b = base.samples.data();
  const double* o = other.samples.data();
  for_pixels(base.pixel_count() * 4, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) b[i] = b[i] * (1.0 - opacity) + o[i] * opacity;
  });
}

// The colour adjustment of an adjustment layer applied to float pixels
// (rounded to 8 bits first), back as fractions.
FloatImage adjusted(const FloatImage& pixels, const std::string& kind, const core::Mapping& params) {
  const PixelArray eight = to_pixels8(pixels);
  return to_float_image(imaging::apply_color_adjustment(eight, kind, params));
}

// The adjustment object's parameters and kind.
struct Adjustment {
  std::string kind;
  core::Mapping params;
};

Adjustment adjustment_of(const Layer& layer) {
  Adjustment out{std::string(DEFAULT_ADJUSTMENT), {}};
  if (!layer.adjustment || !layer.adjustment->is_object()) return out;
  const core::Value value = core::value_from_json(*layer.adjustment);
  out.params = value.as_mapping();
  const auto type = layer.adjustment->find("type");
  if (type != layer.adjustment->end() && type->is_string()) out.kind = type->get<std::string>();
  return out;
}

// The mask an "alpha_convert" source gives on the canvas, 0..1.
std::vector<double> alpha_convert_mask(const PixelArray& source, int width, int height, bool invert) {
  const Source8 eight(source);
  const PixelArray& pixels = *eight.pixels;
  cv::Mat mask;
  if (!fully_opaque(pixels)) {
    cv::extractChannel(image_io::mat_view(pixels), mask, 3);
  } else {
    cv::cvtColor(image_io::mat_view(pixels), mask, cv::COLOR_BGRA2GRAY);
  }
  cv::Mat fractions;
  mask.convertTo(fractions, CV_64F, 1.0 / 255.0);
  if (fractions.cols != width || fractions.rows != height) {
    cv::Mat resized;
    cv::resize(fractions, resized, cv::Size(width, height), 0.0, 0.0, cv::INTER_LINEAR);
    fractions = resized;
  }
  std::vector<double> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const double* row = fractions.ptr<double>(y);
    double* target = out.data() + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) target[x] = clamp_unit(invert ? 1.0 - row[x] : row[x]);
  }
  return out;
}

bool truthy_member(const core::Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  const auto* found = core::find_member(object, key);
  if (found == nullptr) return false;
  if (found->is_boolean()) return found->get<bool>();
  if (found->is_number()) return found->get<double>() != 0.0;
  if (found->is_string()) return !found->get_ref<const std::string&>().empty();
  return !found->is_null();
}

// Where clipped layers take their alpha from.
struct ClipBase {
  enum class State : std::uint8_t { NONE, ZERO, PLANE } state = State::NONE;
  std::vector<double> plane;

  void clear() {
    state = State::ZERO;
    plane.clear();
  }
  void set(const FloatImage& placed, double opacity) {
    state = State::PLANE;
    plane.resize(placed.pixel_count());
    for (std::size_t p = 0; p < plane.size(); ++p) plane[p] = placed.samples[4 * p + 3] * opacity;
  }
  // The same from an 8-bit placed layer, its alpha read as `to_float_image`
  // would hold it.
  void set(const PixelArray& placed, double opacity) {
    state = State::PLANE;
    plane.resize(static_cast<std::size_t>(placed.height()) * placed.width());
    const std::uint8_t* data = placed.data();
    for_pixels(plane.size(), [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) plane[p] = data[4 * p + 3] / 255.0 * opacity;
    });
  }
  void clip(FloatImage& placed) const {
    const std::size_t count = placed.pixel_count();
    for (std::size_t p = 0; p < count; ++p) {
      placed.samples[4 * p + 3] *= state == State::PLANE ? plane[p] : 0.0;
    }
  }
};

// The most recent content layer, kept while a clipped adjustment layer may
// still re-draw it.
struct LastContent {
  FloatImage placed;
  const Layer* layer = nullptr;
  FloatImage before;
  bool before_opaque = false;
};

struct Canvas {
  FloatImage pixels;
  bool opaque = false;
  bool transparent = false;
};

class Renderer {
 public:
  Renderer(const CompositorState& state, const LayerSources& sources, const RenderOptions& options)
      : state_(state),
        sources_(sources),
        options_(options),
        width_(static_cast<int>(state.width)),
        height_(static_cast<int>(state.height)) {}

  PixelArray run() {
    start();
    for (std::size_t i = 0; i < state_.layers.size(); ++i) {
      check_cancelled();
      visit(i);
    }
    return to_pixels8(canvas_.pixels);
  }

 private:
  void check_cancelled() const {
    if (options_.check_cancelled) options_.check_cancelled();
  }

  void start() {
    const auto& background = state_.background;
    canvas_.pixels = FloatImage(height_, width_, 0.0);
    if (background[3] > 0) {
      const std::array<double, 4> fill = {background[0] / 255.0, background[1] / 255.0, background[2] / 255.0,
                                          background[3] / 255.0};
      double* samples = canvas_.pixels.samples.data();
      for_pixels(canvas_.pixels.pixel_count(), [&](std::size_t first, std::size_t last) {
        for (std::size_t p = first; p < last; ++p) std::memcpy(samples + 4 * p, fill.data(), sizeof(fill));
      });
    }
    canvas_.opaque = background[3] == 255;
    canvas_.transparent = background[3] == 0;
  }

  void visit(std::size_t index) {
    const Layer& layer = state_.layers[index];
    const bool adjustment = layer.kind == "adjustment";
    if (!layer.visible || layer.opacity <= 0.0) {
      if (!adjustment && !layer.clipped) clip_base_.clear();
      return;
    }
    if (adjustment) {
      if (adjustment_of(layer).kind == ALPHA_CONVERT) {
        alpha_convert(layer);
      } else {
        color_adjustment(layer);
      }
      return;
    }
    content(index, layer);
  }

  // Whether a clipped adjustment layer will reach back to the content layer
  // at `index`: only then is the canvas beneath it worth a copy.
  bool remembered(std::size_t index) const {
    for (std::size_t j = index + 1; j < state_.layers.size(); ++j) {
      const Layer& next = state_.layers[j];
      if (!next.visible || next.opacity <= 0.0) continue;
      if (next.kind == "adjustment") return next.clipped;
      const bool drawn_here = next.kind == "paint" || next.kind == "storyboard" || drawn_tile(next);
      if (options_.skip_missing && !drawn_here && bound_source(sources_, next.layer_id) == nullptr) continue;
      return false;
    }
    return false;
  }

  // Re-draws the last content layer with new placed pixels over the canvas
  // that lay beneath it.
  void redraw_last(FloatImage placed) {
    LastContent& last = *last_;
    canvas_.pixels = last.before;
    composite_onto(canvas_.pixels, placed, last.layer->blend_mode, last.layer->opacity, every_alpha(last.before, 1.0));
    canvas_.opaque = last.before_opaque || (last.layer->opacity == 1.0 && every_alpha(placed, 1.0));
    canvas_.transparent = false;
    last.placed = std::move(placed);
  }

  void alpha_convert(const Layer& layer) {
    const PixelArray* source = bound_source(sources_, layer.layer_id);
    if (source == nullptr) return;
    if (source->empty()) throw ValueError("Alpha Convert sources must be BGRA arrays");
    const bool invert = layer.adjustment && truthy_member(*layer.adjustment, "invert");
    const std::vector<double> mask = alpha_convert_mask(*source, width_, height_, invert);
    const double opacity = layer.opacity;
    if (layer.clipped && last_) {
      FloatImage placed = last_->placed;
      for (std::size_t p = 0; p < mask.size(); ++p) {
        double& alpha = placed.samples[4 * p + 3];
        alpha = alpha * (1.0 - opacity) + mask[p] * opacity;
      }
      const Layer& content = *last_->layer;
      redraw_last(std::move(placed));
      if (!content.clipped) clip_base_.set(last_->placed, content.opacity);
      return;
    }
    double* samples = canvas_.pixels.samples.data();
    for (std::size_t p = 0; p < mask.size(); ++p) {
      double& alpha = samples[4 * p + 3];
      alpha = alpha * (1.0 - opacity) + mask[p] * opacity;
    }
    canvas_.opaque = every_alpha(canvas_.pixels, 1.0);
    canvas_.transparent = every_alpha(canvas_.pixels, 0.0);
    last_.reset();
  }

  void color_adjustment(const Layer& layer) {
    const Adjustment adjustment = adjustment_of(layer);
    if (layer.clipped && last_) {
      FloatImage placed = last_->placed;
      mix_into(placed, adjusted(placed, adjustment.kind, adjustment.params), layer.opacity);
      redraw_last(std::move(placed));
      return;
    }
    mix_into(canvas_.pixels, adjusted(canvas_.pixels, adjustment.kind, adjustment.params), layer.opacity);
    last_.reset();
  }

  // The layer's source before edits and placement; null when it is missing.
  // A drawn source (paint, board) is kept alive in `holder`.
  const PixelArray* content_source(const Layer& layer, std::shared_ptr<const PixelArray>& holder) {
    if (layer.kind == "paint") {
      core::Json document =
          layer.paint
              ? *layer.paint
              : normalize_paint(core::Json{{"width", width_}, {"height", height_}, {"strokes", core::Json::array()}});
      const PaintSize size = paint_raster_size(document, width_);
      holder = paint_pixels(document, size.width, size.height, false, options_.check_cancelled);
      return holder.get();
    }
    if (layer.kind == "storyboard") {
      holder = std::make_shared<const PixelArray>(
          render_storyboard(layer, width_, height_, sources_, options_.storyboard_texts));
      return holder.get();
    }
    if (const PixelArray* bound = bound_source(sources_, layer.layer_id)) return bound;
    if (drawn_tile(layer)) {
      holder = std::make_shared<const PixelArray>(options_.draw_tile(layer));
      return holder.get();
    }
    return nullptr;
  }

  // Whether the caller draws this layer's tile when the loop reaches it.
  bool drawn_tile(const Layer& layer) const {
    return options_.draw_tile && (layer.kind == "text" || layer.kind == "color") &&
           bound_source(sources_, layer.layer_id) == nullptr && (!options_.draws_tile || options_.draws_tile(layer));
  }

  // Whether a later layer is clipped, so the clip base of a content layer
  // here may still be read.
  bool clipping_follows(std::size_t index) const {
    return std::any_of(state_.layers.begin() + static_cast<std::ptrdiff_t>(index) + 1, state_.layers.end(),
                       [](const Layer& later) { return later.clipped; });
  }

  // A shadow or glow of `mask` composited onto the canvas.
  template <typename Mask>
  void composite_effect(const Mask& mask, std::string_view color, double blur, const EffectOptions& effect,
                        BlendMode mode, double opacity) {
    const std::array<std::uint8_t, 4> colour = rgba(color);
    const std::vector<double> alpha = effect_alpha(mask, colour, blur, width_, height_, effect);
    composite_color_onto(canvas_.pixels, effect_color(colour), alpha, mode, opacity, canvas_.opaque);
    canvas_.transparent = false;
  }

  // Glow beneath the shadow, both beneath their layer.
  template <typename Mask>
  void composite_effects(const Mask& mask, const Layer& layer) {
    const EffectSettings& effects = layer.effects;
    const bool glow = effects.glow_enabled && effects.glow_radius > 0.0 && effects.glow_intensity > 0.0;
    if (glow) {
      composite_effect(mask, effects.glow_color, effects.glow_radius,
                       {.intensity = effects.glow_intensity, .check_cancelled = options_.check_cancelled},
                       BlendMode::normal, layer.opacity);
    }
    if (effects.shadow_enabled) {
      composite_effect(mask, effects.shadow_color, effects.shadow_blur,
                       {.offset_x = effects.shadow_offset_x,
                        .offset_y = effects.shadow_offset_y,
                        .check_cancelled = options_.check_cancelled},
                       effects.shadow_blend_mode, layer.opacity * effects.shadow_opacity);
    }
  }

  static bool has_effects(const Layer& layer) {
    const EffectSettings& effects = layer.effects;
    return (effects.glow_enabled && effects.glow_radius > 0.0 && effects.glow_intensity > 0.0) ||
           effects.shadow_enabled;
  }

  void content(std::size_t index, const Layer& authored) {
    std::shared_ptr<const PixelArray> holder;
    const PixelArray* source = content_source(authored, holder);
    if (source == nullptr) {
      if (options_.skip_missing) return;
      throw ValueError("No image bound to layer " + authored.layer_id);
    }
    if (source->empty()) throw ValueError("Compositor sources must be BGRA arrays");
    // A board already has its stretched height.
    Layer layer = authored;
    if (layer.kind == "storyboard") layer.stretch = 1.0;

    // The placed layer stays 8-bit, with the box that holds every pixel it
    // covers; a source that needs no edits and no placement is used as it is.
    const Source8 eight(*source);
    PixelArray edits;
    const PixelArray* edited = eight.pixels;
    if (layer.perspective || (layer.mask && layer.mask->is_object())) {
      edits = layer_source_edits(layer, *eight.pixels, options_.check_cancelled);
      edited = &edits;
    }
    PlacedLayer warped;
    const PixelArray* placed8 = edited;
    PixelBox box{0, 0, width_, height_};
    if (!uses_identity_transform(*edited, layer, width_, height_)) {
      warped = place_layer(*edited, layer, width_, height_);
      placed8 = &warped.pixels;
      box = warped.box;
    }
    check_cancelled();

    const bool keep = remembered(index);
    if (layer.clipped || keep) {
      content_in_float(authored, layer, to_float_image(*placed8), keep);
      return;
    }
    if (clipping_follows(index)) clip_base_.set(*placed8, layer.opacity);
    if (has_effects(layer)) composite_effects(ByteAlphaMask{*placed8}, layer);

    const bool whole = box == PixelBox{0, 0, width_, height_};
    const bool opaque_placed = !canvas_.opaque && layer.opacity == 1.0 && whole && fully_opaque(*placed8);
    if (canvas_.transparent && opaque_placed) {
      canvas_.pixels = to_float_image(*placed8);
    } else {
      composite_onto(canvas_.pixels, *placed8, box, layer.blend_mode, layer.opacity, canvas_.opaque);
    }
    canvas_.opaque = canvas_.opaque || opaque_placed;
    canvas_.transparent = false;
    last_.reset();
  }

  // A content layer that is clipped, or that a clipped adjustment layer
  // above will re-draw: its placed pixels become floats.
  void content_in_float(const Layer& authored, const Layer& layer, FloatImage placed, bool keep) {
    if (layer.clipped) {
      clip_base_.clip(placed);
    } else {
      clip_base_.set(placed, layer.opacity);
    }
    if (has_effects(layer)) {
      const std::vector<double> alpha = alpha_plane(placed);
      composite_effects(PlaneMask{alpha, width_, height_}, layer);
    }

    std::optional<LastContent> last;
    if (keep) last = LastContent{{}, &authored, canvas_.pixels, canvas_.opaque};
    const bool opaque_placed = !canvas_.opaque && layer.opacity == 1.0 && every_alpha(placed, 1.0);
    if (canvas_.transparent && opaque_placed) {
      canvas_.pixels = keep ? placed : std::move(placed);
    } else {
      composite_onto(canvas_.pixels, placed, layer.blend_mode, layer.opacity, canvas_.opaque);
    }
    canvas_.opaque = canvas_.opaque || opaque_placed;
    canvas_.transparent = false;
    if (keep) last->placed = std::move(placed);
    last_ = std::move(last);
  }

  const CompositorState& state_;
  const LayerSources& sources_;
  const RenderOptions& options_;
  const int width_;
  const int height_;
  Canvas canvas_;
  ClipBase clip_base_;
  std::optional<LastContent> last_;
};

}  // namespace

const PixelArray* direct_opaque_identity_source(const CompositorState& state, const LayerSources& sources) {
  const PixelArray* source = direct_candidate(state, sources);
  return source != nullptr && fully_opaque(*source) ? source : nullptr;
}

PixelArray render_composite(const CompositorState& state, const LayerSources& sources, const RenderOptions& options) {
  if (state.width < 1 || state.height < 1 || state.width > MAX_CANVAS || state.height > MAX_CANVAS) {
    throw ValueError("Canvas size must be between 1 and " + std::to_string(MAX_CANVAS) + " pixels");
  }
  if (const PixelArray* direct = direct_candidate(state, sources)) {
    PixelArray copy(direct->height(), direct->width(), 8);
    const std::uint32_t alpha = copy_checking_alpha(*direct, copy) ? 0xFF000000U : 0U;
    if ((alpha & 0xFF000000U) == 0xFF000000U) return copy;
  }
  imaging::guard_canvas({.width = state.width,
                         .height = state.height,
                         .channels = 4,
                         .batch = LOOP_CANVASES,
                         .available_bytes = options.available_bytes});
  return Renderer(state, sources, options).run();
}

RenderCost estimate_render_cost(const CompositorState& state) {
  // Per canvas pixel: filling and converting the accumulator; placing a
  // layer (an 8 x 8 Lanczos kernel at most) and compositing it; drawing an
  // effect beside its blur; a colour adjustment's round trip through 8 bits.
  constexpr double CANVAS_PASSES = 8.0;
  constexpr double PLACEMENT = 64.0 + 8.0;
  constexpr double EFFECT = 16.0;
  constexpr double ADJUSTMENT = 16.0;
  // Bytes per canvas pixel of the loop (as the canvas guard counts them) and
  // per pixel of a paint or mask surface (its float surface and 8-bit copies).
  constexpr double LOOP_BYTES = static_cast<double>(LOOP_CANVASES) * 4.0 * 4.0 * 1.6;
  constexpr double SURFACE_BYTES = 52.0;

  const int width = static_cast<int>(state.width);
  const int height = static_cast<int>(state.height);
  const double canvas = static_cast<double>(width) * height;
  const double long_edge = std::max(width, height);
  RenderCost cost{.operations = CANVAS_PASSES * canvas, .peak_bytes = LOOP_BYTES * canvas};
  double surface_bytes = 0.0;
  for (const Layer& layer : state.layers) {
    if (!layer.visible || layer.opacity <= 0.0) continue;
    if (layer.kind == "adjustment") {
      cost.operations += ADJUSTMENT * canvas;
      continue;
    }
    cost.operations += PLACEMENT * canvas;
    if (layer.kind == "paint") {
      const core::Json document =
          layer.paint ? *layer.paint
                      : core::Json{{"width", width}, {"height", height}, {"strokes", core::Json::array()}};
      const PaintSize size = paint_raster_size(document, width);
      cost.operations += paint_operations(document, size.width, size.height, false);
      surface_bytes = std::max(surface_bytes, SURFACE_BYTES * size.width * size.height);
    }
    if (layer.mask && layer.mask->is_object()) {
      cost.operations += paint_operations(*layer.mask, width, height, true);
      surface_bytes = std::max(surface_bytes, SURFACE_BYTES * canvas);
    }
    const EffectSettings& effects = layer.effects;
    if (effects.glow_enabled && effects.glow_radius > 0.0 && effects.glow_intensity > 0.0) {
      cost.operations += EFFECT * canvas + gaussian_blur_operations(effects.glow_radius * long_edge, width, height);
    }
    if (effects.shadow_enabled) {
      cost.operations += EFFECT * canvas + gaussian_blur_operations(effects.shadow_blur * long_edge, width, height);
    }
  }
  cost.peak_bytes += surface_bytes;
  return cost;
}

FloatImage effect_image(const std::vector<double>& alpha, std::string_view color, double blur, int width, int height,
                        const EffectOptions& options) {
  const std::size_t count =
      static_cast<std::size_t>(std::max(0, width)) * static_cast<std::size_t>(std::max(0, height));
  if (width < 1 || height < 1 || alpha.size() != count) {
    throw ValueError("Effect alpha must cover the canvas");
  }
  const std::array<std::uint8_t, 4> colour = rgba(color);
  const std::vector<double> plane = effect_alpha(PlaneMask{alpha, width, height}, colour, blur, width, height, options);
  const std::array<double, 3> bgr = effect_color(colour);
  FloatImage image(height, width);
  double* samples = image.samples.data();
  for_pixels(count, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      samples[4 * p] = bgr[0];
      samples[4 * p + 1] = bgr[1];
      samples[4 * p + 2] = bgr[2];
      samples[4 * p + 3] = plane[p];
    }
  });
  return image;
}

}  // namespace tessary::creative
