/*
 * Turns a crop request given in fractions into a whole-pixel window, and copies such a window out
 * of an image. The aspect text is parsed into a real ratio, which reshapes the rectangle in
 * fractions, and into whole units, which fix the final pixel size. Without a readable ratio the
 * rectangle's edges are rounded directly. Copying asserts its window instead of clamping it, so
 * the window has to fit the pixels it is used on.
 */
#include "imaging/crop.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <string_view>

#include <opencv2/core/utility.hpp>

#include "core/assert.hpp"
#include "core/text_rules.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

namespace {

// The ratio as a real and as whole units divided by their greatest common
// divisor.
struct Ratio {
  double value = 0.0;
  std::int64_t unit_w = 0;
  std::int64_t unit_h = 0;
};

// A whole number with an optional sign, surrounding blanks allowed.
std::optional<std::int64_t> whole_number(std::string_view raw) {
  const std::string stripped = core::strip_text(raw);
  std::string_view text = stripped;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses leftovers, so "16.5" fails instead of reading as 16, and a number beyond
  // 64 bits fails through the error code.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Ratio> read_ratio(std::string_view mode, int image_width, int image_height) {
  if (mode == "original") {
    const std::int64_t divisor = std::gcd<std::int64_t>(image_width, image_height);
    return Ratio{.value = static_cast<double>(image_width) / std::max(1, image_height),
                 .unit_w = image_width / std::max<std::int64_t>(1, divisor),
                 .unit_h = image_height / std::max<std::int64_t>(1, divisor)};
  }
  const auto colon = mode.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto a = whole_number(mode.substr(0, colon));
  const auto b = whole_number(mode.substr(colon + 1));
  if (!a || !b || *b == 0) return std::nullopt;
  const std::int64_t divisor = std::max<std::int64_t>(1, std::gcd(*a, *b));
  return Ratio{
      .value = static_cast<double>(*a) / static_cast<double>(*b), .unit_w = *a / divisor, .unit_h = *b / divisor};
}

std::int64_t rounded(double value) { return static_cast<std::int64_t>(round_half_even(value)); }

// The low bound is applied last and wins when the bounds cross, as when rounding leaves a width
// just above 1 and so 1 - width below 0; std::clamp is undefined there.
template <typename T>
T clamp_to(T value, T low, T high) {
  return std::max(low, std::min(high, value));
}

}  // namespace

PixelRect crop_rectangle(int image_width, int image_height, const CropRequest& request) {
  TESSARY_ASSERT(image_width > 0 && image_height > 0, "a crop needs a non-empty image");
  const double W = image_width;
  const double H = image_height;
  // Stopping at 0.99 leaves about 0.01 beyond the corner, so the minimum size still fits.
  double x = clamp_to(request.x, 0.0, 0.99);
  double y = clamp_to(request.y, 0.0, 0.99);
  double w = std::max(0.01, std::min(1.0 - x, request.width));
  double h = std::max(0.01, std::min(1.0 - y, request.height));

  std::string mode = core::to_lower(core::strip_text(request.aspect_ratio));
  if (mode.empty()) mode = "free";
  const std::optional<Ratio> ratio = read_ratio(mode, image_width, image_height);

  if (ratio && ratio->value > 0) {
    // The ratio is in pixels but w and h are fractions, so it is divided by the image's own ratio.
    // For 1:1 over a whole 2000 x 1000 image n is 0.5, the equal-area sides are 0.707 and 1.414,
    // and s = 0.707 shrinks them to 0.5 and 1: 1000 x 1000 pixels.
    const double n = ratio->value / (W / std::max(1.0, H));
    const double area = std::max(0.0001, w * h);
    double new_w = std::sqrt(area * n);
    double new_h = new_w / n;
    const double s = std::min({1.0, 1.0 / std::max(new_w, 1e-9), 1.0 / std::max(new_h, 1e-9)});
    new_w = std::max(0.01, new_w * s);
    new_h = std::max(0.01, new_h * s);
    // The centre must be taken before w and h are overwritten. The clamps below then slide the new
    // rectangle inside, so near an edge the centre moves.
    const double cx = x + w / 2;
    const double cy = y + h / 2;
    w = new_w;
    h = new_h;
    x = clamp_to(cx - w / 2, 0.0, 1.0 - w);
    y = clamp_to(cy - h / 2, 0.0, 1.0 - h);
  }

  const std::int64_t iw = image_width;
  const std::int64_t ih = image_height;
  if (ratio) {
    const std::int64_t uw = std::max<std::int64_t>(1, ratio->unit_w);
    const std::int64_t uh = std::max<std::int64_t>(1, ratio->unit_h);
    const std::int64_t dw = std::max<std::int64_t>(1, rounded(w * W));
    const std::int64_t dh = std::max<std::int64_t>(1, rounded(h * H));
    // The two sides may ask for different multiples of the unit, so k is their average. 16:9 over
    // a whole 1010 x 1010 image has dw 1010 and dh 568, about 63.1 units each, so k is 63 and the
    // window 1008 x 567.
    std::int64_t k = std::max<std::int64_t>(1, rounded((static_cast<double>(dw) / static_cast<double>(uw) +
                                                        static_cast<double>(dh) / static_cast<double>(uh)) *
                                                       0.5));
    // Division rounds down, so k units fit both sides. In an image smaller than one unit k stays 1
    // and the limits below cut the side to the image, giving up the exact ratio.
    k = std::min({k, std::max<std::int64_t>(1, iw / uw), std::max<std::int64_t>(1, ih / uh)});
    const std::int64_t pw = std::min(iw, std::max<std::int64_t>(1, uw * k));
    const std::int64_t ph = std::min(ih, std::max<std::int64_t>(1, uh * k));
    const double cx = (x + w / 2) * W;
    const double cy = (y + h / 2) * H;
    const std::int64_t left = clamp_to<std::int64_t>(rounded(cx - static_cast<double>(pw) / 2), 0, iw - pw);
    const std::int64_t top = clamp_to<std::int64_t>(rounded(cy - static_cast<double>(ph) / 2), 0, ih - ph);
    return PixelRect{.left = static_cast<int>(left),
                     .top = static_cast<int>(top),
                     .width = static_cast<int>(pw),
                     .height = static_cast<int>(ph)};
  }
  // Edges are rounded rather than the size: x 0.25 and width 0.5 of 101 columns give edges 25 and
  // 76, hence 51 columns. Keeping right at least one past left prevents an empty window.
  const std::int64_t left = std::min(iw - 1, rounded(x * W));
  const std::int64_t top = std::min(ih - 1, rounded(y * H));
  const std::int64_t right = std::max(left + 1, std::min(iw, rounded((x + w) * W)));
  const std::int64_t bottom = std::max(top + 1, std::min(ih, rounded((y + h) * H)));
  return PixelRect{.left = static_cast<int>(left),
                   .top = static_cast<int>(top),
                   .width = static_cast<int>(right - left),
                   .height = static_cast<int>(bottom - top)};
}

image_io::PixelArray crop_pixels(const image_io::PixelArray& pixels, const PixelRect& window) {
  TESSARY_ASSERT(window.left >= 0 && window.top >= 0 && window.width > 0 && window.height > 0, "an empty crop window");
  TESSARY_ASSERT(window.left + window.width <= pixels.width() && window.top + window.height <= pixels.height(),
                 "the crop window leaves the image");
  image_io::PixelArray out(window.height, window.width, pixels.bit_depth());
  // Bytes from the start of a source row to the window's first sample; both arrays have the same
  // depth, so rows copy without conversion.
  const std::size_t offset =
      static_cast<std::size_t>(window.left) * image_io::PixelArray::channels * pixels.bytes_per_sample();
  const std::size_t bytes = out.row_bytes();
  // Rows are copied by several threads: one thread alone does not reach the
  // memory bandwidth a large copy can use.
  cv::parallel_for_(cv::Range(0, window.height), [&](const cv::Range& rows) {
    for (int row = rows.start; row < rows.end; ++row) {
      std::memcpy(out.row(row), pixels.row(window.top + row) + offset, bytes);
    }
  });
  return out;
}

}  // namespace tessary::imaging
