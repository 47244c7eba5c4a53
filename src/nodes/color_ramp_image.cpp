/*
 * Maps each pixel's luminance through a colour ramp, which either replaces the colour or, in
 * transparency mode, scales the alpha. color_ramp reads the parameters, loads the pixels and
 * persists the result; in between, color_ramp_pixels picks the sample type and ramp_typed works
 * through bands of rows in parallel. Luminance travels as an exact integer key, so pixels with
 * equal keys can share one ramp evaluation, through a table for large 8-bit images and through the
 * previous pixel's result otherwise. Bands write separate rows and share only that table.
 */
#include "nodes/color_ramp_image.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/parallel_items.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"

namespace tessary::nodes {

namespace {

using image_io::FULL_ALPHA;
using image_io::PixelArray;

// Luminance weights in ten-thousandths, in the array's blue, green, red
// order: the weighted sum of a pixel is exact in integers.
constexpr std::uint64_t WEIGHT_BLUE = 722;
constexpr std::uint64_t WEIGHT_GREEN = 7152;
constexpr std::uint64_t WEIGHT_RED = 2126;
// The total is 10000, so the key of an 8-bit white pixel is 2,550,000.
constexpr std::uint64_t WEIGHT_TOTAL = WEIGHT_BLUE + WEIGHT_GREEN + WEIGHT_RED;

// Below this many pixels a per-luminance table of an 8-bit image costs more
// to clear than it saves.
constexpr std::size_t TABLE_MINIMUM_PIXELS = std::size_t{1} << 18;

// Alpha, the fourth sample, is ignored. Pure 8-bit red gives 2126 x 255 = 542,130; the largest
// 16-bit key is 655,350,000.
template <typename Sample>
std::uint64_t luminance_key(const Sample* pixel) noexcept {
  return WEIGHT_BLUE * pixel[0] + WEIGHT_GREEN * pixel[1] + WEIGHT_RED * pixel[2];
}

// What the ramp gives at one luminance: the colour at the image's depth
// (blue, green, red) and the transparency.
template <typename Sample>
struct RampAt {
  Sample bgr[3] = {0, 0, 0};
  double transparency = 0.0;
};

// Dividing by the largest possible key turns it into a ramp position from 0 to 1: 8-bit grey 128
// has key 1,280,000 and lands near 0.502. `invert` flips the transparency only, never the colour.
template <typename Sample>
RampAt<Sample> ramp_at(const creative::RampEvaluator& ramp, std::uint64_t key, bool invert) {
  constexpr double full = FULL_ALPHA<Sample>;
  const creative::RampColor colour =
      ramp.evaluate(static_cast<double>(key) / (static_cast<double>(WEIGHT_TOTAL) * full));
  RampAt<Sample> out;
  out.bgr[0] = static_cast<Sample>(core::round_half_even(colour.blue * full));
  out.bgr[1] = static_cast<Sample>(core::round_half_even(colour.green * full));
  out.bgr[2] = static_cast<Sample>(core::round_half_even(colour.red * full));
  const double transparency = creative::ramp_alpha(colour);
  out.transparency = invert ? 1.0 - transparency : transparency;
  return out;
}

// One evaluation per distinct luminance of an 8-bit image, filled on first
// use by whichever band meets it. Every band computes the same entry for a
// key, so concurrent fills only ever store equal values.
class LuminanceTable {
 public:
  // Only the table of the mode in use is allocated.
  LuminanceTable(const creative::RampEvaluator& ramp, bool transparency, bool invert)
      : ramp_(ramp),
        invert_(invert),
        colours_(transparency ? 0 : WEIGHT_TOTAL * 255 + 1, 0),
        alphas_(transparency ? WEIGHT_TOTAL * 255 + 1 : 0, -1.0) {}

  // The 0x01 in the top byte marks a filled slot, so black is stored as 0x01000000 and not
  // mistaken for an empty one. Relaxed order is enough because each slot stands alone and
  // publishes no other data. Call this only on a table built with `transparency` false; otherwise
  // colours_ is empty and the index is out of range.
  std::uint32_t colour(std::uint64_t key) {
    std::atomic_ref<std::uint32_t> slot(colours_[key]);
    std::uint32_t packed = slot.load(std::memory_order_relaxed);
    if (packed == 0) {
      const RampAt<std::uint8_t> at = ramp_at<std::uint8_t>(ramp_, key, invert_);
      packed = 0x01000000u | (static_cast<std::uint32_t>(at.bgr[2]) << 16) |
               (static_cast<std::uint32_t>(at.bgr[1]) << 8) | at.bgr[0];
      slot.store(packed, std::memory_order_relaxed);
    }
    return packed;
  }

  // The counterpart for a table built with `transparency` true. Zero is a valid answer here, which
  // is why an empty slot is marked by a negative number.
  double transparency(std::uint64_t key) {
    std::atomic_ref<double> slot(alphas_[key]);
    double value = slot.load(std::memory_order_relaxed);
    if (value < 0.0) {
      value = ramp_at<std::uint8_t>(ramp_, key, invert_).transparency;
      slot.store(value, std::memory_order_relaxed);
    }
    return value;
  }

 private:
  // Held by reference, so the evaluator must outlive the table.
  const creative::RampEvaluator& ramp_;
  bool invert_;
  std::vector<std::uint32_t> colours_;  // 0: not yet; else 0x01RRGGBB
  std::vector<double> alphas_;          // below 0: not yet
};

// Scales the pixel's own alpha instead of replacing it: a ramp value of 0.5 on a source alpha of
// 200 gives 100. `full` is a double, so the division keeps its fraction.
template <typename Sample>
Sample alpha_code(double transparency, Sample source_alpha) {
  constexpr double full = FULL_ALPHA<Sample>;
  return static_cast<Sample>(core::round_half_even(std::clamp(transparency * (source_alpha / full), 0.0, 1.0) * full));
}

// Sample must match the image's bit depth, because rows are reinterpreted as Sample with four per
// pixel; color_ramp_pixels makes that choice.
template <typename Sample>
PixelArray ramp_typed(const PixelArray& image, const creative::RampEvaluator& ramp,
                      const ColorRampImageOptions& options) {
  PixelArray result(image.height(), image.width(), image.bit_depth());
  const int height = image.height();
  const auto width = static_cast<std::size_t>(image.width());
  if (height == 0 || width == 0) return result;
  const bool transparency = options.convert_to_transparency;
  const bool invert = transparency && options.invert_transparency;

  std::unique_ptr<LuminanceTable> table;
  // Only 8-bit images get a table: a 16-bit one would need 655,350,001 entries. The threshold is
  // 262,144 pixels, which a 512 x 512 image just reaches.
  if constexpr (sizeof(Sample) == 1) {
    if (width * static_cast<std::size_t>(height) >= TABLE_MINIMUM_PIXELS) {
      table = std::make_unique<LuminanceTable>(ramp, transparency, invert);
    }
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one.
  const std::size_t threads =
      options.threads != 0 ? options.threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // Capping at the height gives every band at least one row.
  const std::size_t bands = std::min<std::size_t>(static_cast<std::size_t>(height), threads * 4);
  core::run_items(bands, threads, [&](std::size_t band) {
    // Multiplying before dividing makes each band end exactly where the next begins: 10 rows in 4
    // bands split at 0, 2, 5, 7 and 10.
    const int first = static_cast<int>(band * static_cast<std::size_t>(height) / bands);
    const int last = static_cast<int>((band + 1) * static_cast<std::size_t>(height) / bands);
    // Neighbouring pixels often share a luminance (flat areas, masks).
    std::uint64_t last_key = std::numeric_limits<std::uint64_t>::max();
    // last_key starts above any real key, so a band's first pixel always fills this. Both belong
    // to one band, so threads do not share them.
    RampAt<Sample> last_at;
    for (int y = first; y < last; ++y) {
      const Sample* in = reinterpret_cast<const Sample*>(image.row(y));
      Sample* out = reinterpret_cast<Sample*>(result.row(y));
      for (std::size_t x = 0; x < width; ++x, in += 4, out += 4) {
        const std::uint64_t key = luminance_key(in);
        if constexpr (sizeof(Sample) == 1) {
          if (table) {
            if (transparency) {
              out[0] = in[0];
              out[1] = in[1];
              out[2] = in[2];
              out[3] = alpha_code<Sample>(table->transparency(key), in[3]);
            } else {
              // The casts keep the low byte each time, which drops the filled marker.
              const std::uint32_t packed = table->colour(key);
              out[0] = static_cast<Sample>(packed);
              out[1] = static_cast<Sample>(packed >> 8);
              out[2] = static_cast<Sample>(packed >> 16);
              out[3] = in[3];
            }
            continue;
          }
        }
        // Reached by 16-bit images and by 8-bit ones too small for a table.
        if (key != last_key) {
          last_at = ramp_at<Sample>(ramp, key, invert);
          last_key = key;
        }
        if (transparency) {
          out[0] = in[0];
          out[1] = in[1];
          out[2] = in[2];
          out[3] = alpha_code<Sample>(last_at.transparency, in[3]);
        } else {
          out[0] = last_at.bgr[0];
          out[1] = last_at.bgr[1];
          out[2] = last_at.bgr[2];
          out[3] = in[3];
        }
      }
    }
  });
  return result;
}

bool flag(const core::Mapping& params, std::string_view name) {
  const core::Value* value = params.find(name);
  return value != nullptr && core::truth_value(*value);
}

}  // namespace

// Every depth other than 16 is read as 8-bit samples.
PixelArray color_ramp_pixels(const PixelArray& image, const creative::RampEvaluator& ramp,
                             const ColorRampImageOptions& options) {
  if (image.bit_depth() == 16) return ramp_typed<std::uint16_t>(image, ramp, options);
  return ramp_typed<std::uint8_t>(image, ramp, options);
}

image_io::ImageResult color_ramp(const executor::NodeContext& context, const core::Mapping& params,
                                 const core::Mapping& inputs) {
  const core::Value* ramp_document = params.find("ramp");
  const creative::RampEvaluator ramp(
      creative::normalize_ramp(ramp_document != nullptr ? *ramp_document : creative::DEFAULT_RAMP()));
  // Inversion is taken up only together with conversion.
  const bool convert = flag(params, "convert_to_transparency");
  const ColorRampImageOptions options{.convert_to_transparency = convert,
                                      .invert_transparency = convert && flag(params, "invert_transparency")};

  const core::Value* given_value = inputs.find("image");
  if (given_value == nullptr) throw KeyError("image");
  const image_io::ImageResult given = image_io::ImageResult::from_value(*given_value);
  const image_io::ImageStore& store = context.services().image_store;
  // Pixels, colour space, profile and alpha flag all come from the materialized image; the name
  // still comes from the one given.
  const image_io::ImageResult image = store.materialize(given);
  const PixelArray pixels = store.load(image);
  // The pixel work has no access to the context, so cancellation is noticed only before and after
  // it.
  context.check_cancelled();
  const PixelArray mapped = color_ramp_pixels(pixels, ramp, options);
  context.check_cancelled();
  // Converting writes meaningful alpha even when the input had none, so the flag is then forced
  // on.
  return store.persist(mapped, image_io::PersistOptions{
                                   .space = image.space,
                                   .icc = store.load_icc(image),
                                   .has_alpha = image.has_alpha || convert,
                                   .name = "color_ramp_" + (given.name.empty() ? std::string("image") : given.name),
                               });
}

}  // namespace tessary::nodes
