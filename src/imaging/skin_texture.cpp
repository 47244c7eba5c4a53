/*
 * Finds skin in a BGR image and gives its luma new texture. Detected faces supply a soft mask and
 * chroma samples, which turn the YCrCb form into a skin mask. Grafting builds its texture from a
 * reference image, while the realism path uses seeded noise and the image's own detail band. Both
 * weigh the texture by how little local detail there is, unless a graft asks for full coverage,
 * and end in the same step, which mixes the new luma in under the mask. That step overwrites the
 * YCrCb buffer, so the mask and the luma copy must be taken from it first.
 */
#include "imaging/skin_texture.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/opencv_vision.hpp"

namespace tessary::imaging {

namespace {

namespace fs = std::filesystem;

constexpr const char* CASCADE_FILE = "haarcascade_frontalface_default.xml";
// Faces are searched on an image whose longer side is at most this; the
// cascade's cost grows with every pixel and every scale.
constexpr int DETECTION_SIDE = 1024;

void check_bgr([[maybe_unused]] const cv::Mat& bgr) {
  TESSARY_ASSERT(bgr.type() == CV_8UC3, "skin kernels take 8-bit BGR");
}

// The full-size float planes a pass holds at once, checked before any is
// allocated.
void guard_planes(cv::Size size, int planes) {
  // Each plane is counted as one channel of a single canvas, so callers must raise their count
  // when they hold more full-size planes at once.
  guard_canvas({.width = size.width, .height = size.height, .channels = planes, .batch = 1, .headroom = 1.0});
}

// Skin weights and textures are smooth, so blurs from sigma 16 on take the
// reduced path (keeping a reduced sigma of 8 or more): time stays linear in
// pixels however the sigma grows with the image.
constexpr double SKIN_REDUCED_FROM = 8.0;
// Callers pass sigmas in full-size pixels; the reduction happens inside and the result keeps the
// size of the input, which the per-pixel loops below rely on.
cv::Mat blur(const cv::Mat& plane, double sigma) {
  return gaussian_blur_sigma_reduced(plane, sigma, SKIN_REDUCED_FROM);
}

// The first cv::min writes to a new matrix, so the caller's plane is untouched and later in-place
// steps on the result cannot reach it.
cv::Mat clip01(const cv::Mat& plane) {
  cv::Mat out;
  cv::min(plane, 1.0, out);
  cv::max(out, 0.0, out);
  return out;
}

double plane_std(const cv::Mat& plane) {
  cv::Scalar mean, deviation;
  cv::meanStdDev(plane, mean, deviation);
  return deviation[0];
}

// The plane minus its mean, over its standard deviation + 1e-6, times scale.
void normalise(cv::Mat& plane, double scale = 1.0) {
  cv::Scalar mean, deviation;
  cv::meanStdDev(plane, mean, deviation);
  // Both terms are folded into one linear conversion. The 1e-6 keeps a constant plane from
  // dividing by zero; it comes out as about zero instead.
  plane.convertTo(plane, CV_32F, scale / (deviation[0] + 1e-6), -mean[0] * scale / (deviation[0] + 1e-6));
}

// "Plastic" weight: high where the detail energy of `high` is low.
cv::Mat plastic_weight(const cv::Mat& high, double sigma_lo) {
  cv::Mat energy = high.mul(high);
  energy = blur(energy, 2.0 * sigma_lo);
  // The 95th percentile sets the scale rather than the maximum, so a few strong edges cannot make
  // everything else look flat. With a percentile of 40, an energy of 10 gives 0.25 and a weight of
  // 0.75; energies of 40 and more give 0.
  const double scale = 1.0 / (plane_percentile(energy, 95.0) + 1e-6);
  energy.forEach<float>([scale](float& e, const int*) {
    const double n = std::clamp(static_cast<double>(e) * scale, 0.0, 1.0);
    e = static_cast<float>(std::clamp(1.0 - n, 0.0, 1.0));
  });
  return blur(energy, sigma_lo);
}

// Returns this thread's classifier, or null when no cascade file is found or loading throws. The
// thread-local pointer keeps ownership, so the result must not be handed to another thread or kept
// past this one's end.
CascadeClassifier* face_cascade() {
  // One classifier per thread: detection mutates the classifier's buffers.
  thread_local bool tried = false;
  thread_local std::unique_ptr<CascadeClassifier> cascade;
  if (!tried) {
    // Set before loading, so a failed load is remembered and not repeated on each later call from
    // this thread.
    tried = true;
    if (const auto path = face_cascade_path()) {
      try {
        cascade = load_cascade_classifier(path->string());
      } catch (const cv::Exception&) {
        cascade.reset();
      }
    }
  }
  return cascade.get();
}

// The luma of a YCrCb image as reals.
cv::Mat luma_of(const cv::Mat& ycrcb) {
  cv::Mat y8, y;
  cv::extractChannel(ycrcb, y8, 0);
  y8.convertTo(y, CV_32F);
  return y;
}

// BGR of `ycrcb` with its luma replaced, in one pass, by
// y (1 - a) + fresh' a clipped to 0..255 and truncated, where a =
// clip(amount, 0, 1) x mask and fresh' = fresh + (fresh - blur(fresh,
// micro_sigma)) x micro_contrast when the micro contrast is positive.
cv::Mat finish_luma(cv::Mat ycrcb, const cv::Mat& luma, const cv::Mat& fresh, const cv::Mat& mask, double amount,
                    double micro_sigma, double micro_contrast) {
  const double k = std::clamp(amount, 0.0, 1.0);
  const bool micro = micro_contrast > 0.0;
  const cv::Mat soft = micro ? blur(fresh, micro_sigma) : cv::Mat();
  // Writes into the pixel buffer that the by-value header shares with its source, which is why
  // callers move their image in. All planes must have its size. With k = 0.5 and a mask of 0.5, a
  // is 0.25, so a luma of 100 and a fresh value of 120 give 105.
  ycrcb.forEach<cv::Vec3b>([&](cv::Vec3b& pixel, const int* at) {
    double value = fresh.at<float>(at[0], at[1]);
    if (micro) value += (value - soft.at<float>(at[0], at[1])) * micro_contrast;
    const double a = k * mask.at<float>(at[0], at[1]);
    const double mixed = luma.at<float>(at[0], at[1]) * (1.0 - a) + value * a;
    pixel[0] = truncate_to_u8(std::clamp(mixed, 0.0, 255.0));
  });
  cv::Mat bgr;
  cv::cvtColor(ycrcb, bgr, cv::COLOR_YCrCb2BGR);
  return bgr;
}

// The colour key of a YCrCb image (see skin_color_mask_adaptive).
cv::Mat skin_key(const cv::Mat& ycrcb, const std::optional<cv::Mat>& face_mask) {
  std::array<double, 4> range = {133.0, 182.0, 77.0, 130.0};
  if (face_mask) {
    std::vector<double> cr, cb;
    for (int y = 0; y < ycrcb.rows; ++y) {
      const float* face = face_mask->ptr<float>(y);
      const cv::Vec3b* pixel = ycrcb.ptr<cv::Vec3b>(y);
      for (int x = 0; x < ycrcb.cols; ++x) {
        if (face[x] > 0.5f) {
          cr.push_back(pixel[x][1]);
          cb.push_back(pixel[x][2]);
        }
      }
    }
    // Fewer than 100 samples make poor percentiles, so the fixed range stays. Otherwise the 5th
    // and 95th percentiles drop outliers inside the ellipse such as eyes, lips and hair.
    if (cr.size() >= 100) {
      const double bounds[2] = {5.0, 95.0};
      const auto cr_range = percentiles(cr, bounds);
      const auto cb_range = percentiles(cb, bounds);
      range = {cr_range[0], cr_range[1], cb_range[0], cb_range[1]};
    }
  }
  cv::Mat key(ycrcb.size(), CV_8U);
  key.forEach<std::uint8_t>([&](std::uint8_t& value, const int* at) {
    const cv::Vec3b& p = ycrcb.at<cv::Vec3b>(at[0], at[1]);
    value = (p[1] >= range[0] && p[1] <= range[1] && p[2] >= range[2] && p[2] <= range[3]) ? 1 : 0;
  });
  // Opening comes first to remove specks too small to hold a 3 x 3 square; closing first could
  // join them into false patches. The 9 x 9 closing then fills small holes in the skin that is
  // left.
  cv::morphologyEx(key, key, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
  cv::morphologyEx(key, key, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9)));
  cv::Mat out;
  key.convertTo(out, CV_32F);
  return out;
}

// The soft skin mask of a BGR image whose YCrCb form is given.
cv::Mat skin_mask(const cv::Mat& bgr, const cv::Mat& ycrcb, const std::optional<cv::Mat>& manual_mask, bool use_face) {
  // A painted mask returns before the YCrCb image is read, so that image may be empty here. The
  // mask must have the image's size, since later loops index both by the same coordinates.
  if (manual_mask) return clip01(blur(*manual_mask, 3.0));
  // Detection runs even when use_face is false: the face then still tunes the chroma range, and
  // only the weighting below is left out.
  const std::optional<cv::Mat> face = detect_face_mask(bgr);
  cv::Mat mask = skin_key(ycrcb, face);
  // Adding 0.12 before clipping keeps skin far from the face, such as hands, at a weight of 0.12,
  // while face values from 0.88 up reach the full 1.
  if (use_face && face) mask = mask.mul(clip01(*face + 0.12));
  return clip01(blur(mask, 0.006 * std::max(bgr.cols, bgr.rows)));
}

}  // namespace

std::optional<fs::path> face_cascade_path() {
  for (const char* folder :
       {"/usr/share/opencv4/haarcascades", "/usr/local/share/opencv4/haarcascades", "/usr/share/opencv/haarcascades"}) {
    // The error-code overload reports an unreadable folder as not a file instead of throwing, so
    // the search moves on to the next folder.
    std::error_code error;
    const fs::path path = fs::path(folder) / CASCADE_FILE;
    if (fs::is_regular_file(path, error)) return path;
  }
  return std::nullopt;
}

std::vector<cv::Rect> detect_frontal_faces(const cv::Mat& grey, double scale_factor, int min_neighbours,
                                           cv::Size min_size) {
  std::vector<cv::Rect> faces;
  CascadeClassifier* cascade = face_cascade();
  if (cascade == nullptr || grey.empty()) return faces;
  try {
    cascade->detect_multi_scale(grey, faces, scale_factor, min_neighbours, 0, min_size);
  } catch (const cv::Exception&) {
    // A throw may leave the list partly filled, so it is emptied and a failure looks the same as
    // finding no face.
    faces.clear();
  }
  return faces;
}

std::vector<cv::Rect> detect_faces(const cv::Mat& bgr) {
  check_bgr(bgr);
  std::vector<cv::Rect> faces;
  if (bgr.empty()) return faces;
  try {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    const int longer = std::max(grey.cols, grey.rows);
    double factor = 1.0;
    if (longer > DETECTION_SIDE) {
      factor = static_cast<double>(DETECTION_SIDE) / longer;
      cv::resize(grey, grey, cv::Size(), factor, factor, cv::INTER_AREA);
    }
    // The minimum face shrinks with the search image to keep meaning 70 full-size pixels. A longer
    // side of 4096 gives a factor of 0.25 and a minimum of 18.
    const int min_side = std::max(1, static_cast<int>(std::lround(70.0 * factor)));
    faces = detect_frontal_faces(grey, 1.2, 5, cv::Size(min_side, min_side));
    if (factor != 1.0) {
      for (cv::Rect& face : faces) {
        // Boxes go back to full-size pixels by dividing by the factor. The intersection trims what
        // rounding may have pushed past the image border.
        face = cv::Rect(static_cast<int>(face.x / factor), static_cast<int>(face.y / factor),
                        static_cast<int>(face.width / factor), static_cast<int>(face.height / factor)) &
               cv::Rect(0, 0, bgr.cols, bgr.rows);
      }
    }
  } catch (const cv::Exception&) {
    faces.clear();
  }
  return faces;
}

std::optional<cv::Mat> face_mask_of(const std::vector<cv::Rect>& faces, cv::Size size, double expand) {
  if (faces.empty()) return std::nullopt;
  cv::Mat mask = cv::Mat::zeros(size, CV_32F);
  for (const cv::Rect& f : faces) {
    const int ex = static_cast<int>(f.width * expand);
    const int ey = static_cast<int>(f.height * expand);
    const cv::Point centre(f.x + f.width / 2, f.y + f.height / 2);
    // The vertical margin is 1.3 times larger to take in forehead and chin. A 200 x 200 face with
    // expand 0.32 gets margins of 64 and 83, so half-axes of 164 and 183.
    const cv::Size axes(f.width / 2 + ex, f.height / 2 + static_cast<int>(ey * 1.3));
    cv::ellipse(mask, centre, axes, 0.0, 0.0, 360.0, cv::Scalar(1.0), cv::FILLED);
  }
  return blur(mask, 0.012 * std::max(size.width, size.height));
}

std::optional<cv::Mat> detect_face_mask(const cv::Mat& bgr, double expand) {
  return face_mask_of(detect_faces(bgr), bgr.size(), expand);
}

cv::Mat skin_color_mask_adaptive(const cv::Mat& bgr, const std::optional<cv::Mat>& face_mask) {
  check_bgr(bgr);
  cv::Mat ycrcb;
  cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
  return skin_key(ycrcb, face_mask);
}

cv::Mat skin_color_mask_adaptive(const cv::Mat& bgr) { return skin_color_mask_adaptive(bgr, detect_face_mask(bgr)); }

cv::Mat build_skin_mask(const cv::Mat& bgr, const std::optional<cv::Mat>& manual_mask, bool use_face) {
  check_bgr(bgr);
  cv::Mat ycrcb;
  if (!manual_mask) cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
  return skin_mask(bgr, ycrcb, manual_mask, use_face);
}

cv::Mat synthesize_texture_fft(const cv::Mat& band, int rows, int cols, unsigned seed, double scale) {
  TESSARY_ASSERT(band.type() == CV_32FC1 && !band.empty(), "a texture band is a float plane");
  // Six planes cover the resized band, two for the complex spectrum, two for the complex inverse
  // and one for the field.
  guard_planes(cv::Size(cols, rows), 6);
  cv::Mat sized = band;
  if (band.rows != rows || band.cols != cols) cv::resize(band, sized, cv::Size(cols, rows), 0, 0, cv::INTER_CUBIC);
  cv::Mat spectrum;
  cv::dft(sized, spectrum, cv::DFT_COMPLEX_OUTPUT);
  cv::RNG rng(seed);
  for (int y = 0; y < rows; ++y) {
    cv::Vec2f* f = spectrum.ptr<cv::Vec2f>(y);
    for (int x = 0; x < cols; ++x) {
      const double magnitude = std::hypot(static_cast<double>(f[x][0]), static_cast<double>(f[x][1]));
      // One draw per coefficient in row order, so changing the loop order or adding draws changes
      // the texture a seed gives. The magnitude is kept, which preserves the band's look, while
      // the new phase scatters its layout.
      const double phase = rng.uniform(-CV_PI, CV_PI);
      f[x] =
          cv::Vec2f(static_cast<float>(magnitude * std::cos(phase)), static_cast<float>(magnitude * std::sin(phase)));
    }
  }
  cv::Mat complex_field;
  cv::idft(spectrum, complex_field, cv::DFT_SCALE | cv::DFT_COMPLEX_OUTPUT);
  spectrum.release();
  cv::Mat field;
  // Independent phases break the conjugate symmetry of a real image's spectrum, so the inverse is
  // truly complex. Its real part serves as the texture, and normalising then restores a known
  // spread.
  cv::extractChannel(complex_field, field, 0);
  normalise(field, scale);
  return field;
}

cv::Mat extract_texture_band(const cv::Mat& reference_bgr, double pore_sigma, double band_sigma) {
  check_bgr(reference_bgr);
  cv::Mat lab;
  cv::cvtColor(reference_bgr, lab, cv::COLOR_BGR2Lab);
  cv::Mat l8, lightness;
  cv::extractChannel(lab, l8, 0);
  l8.convertTo(lightness, CV_32F);
  // Subtracting the wider blur leaves detail between the two sigmas: finer pixel noise and broader
  // shading both drop out. This needs pore_sigma below band_sigma.
  cv::Mat band = blur(lightness, pore_sigma) - blur(lightness, band_sigma);
  normalise(band);
  return band;
}

double texture_quality(const cv::Mat& band) {
  // What a blur of sigma 1 removes counts as pixel noise. The larger its share of the band's
  // deviation, the lower the score.
  const cv::Mat fine = band - blur(band, 1.0);
  return std::clamp(1.0 - plane_std(fine) / (plane_std(band) + 1e-6), 0.0, 1.0);
}

cv::Rect face_box(const cv::Mat& bgr, double expand) {
  const std::vector<cv::Rect> faces = detect_faces(bgr);
  if (faces.empty()) return cv::Rect(0, 0, bgr.cols, bgr.rows);
  cv::Rect best = faces.front();
  for (const cv::Rect& face : faces) {
    // Areas are compared in 64 bits so that large boxes cannot overflow; on a tie the earlier face
    // stays.
    if (static_cast<std::int64_t>(face.width) * face.height > static_cast<std::int64_t>(best.width) * best.height) {
      best = face;
    }
  }
  const int ex = static_cast<int>(best.width * expand);
  const int ey = static_cast<int>(best.height * expand);
  const int x0 = std::max(0, best.x - ex), y0 = std::max(0, best.y - ey);
  const int x1 = std::min(bgr.cols, best.x + best.width + ex), y1 = std::min(bgr.rows, best.y + best.height + ey);
  return cv::Rect(x0, y0, x1 - x0, y1 - y0);
}

cv::Mat refine_mask(const cv::Mat& mask, int grow_px, double feather_px) {
  cv::Mat out = clip01(mask);
  if (grow_px != 0) {
    // A positive or negative amount uses the same square, so 3 and -3 both give a 7 x 7 one,
    // growing or shrinking the mask by 3 pixels a side.
    const int side = 2 * std::abs(grow_px) + 1;
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(side, side));
    if (grow_px > 0) {
      cv::dilate(out, out, square);
    } else {
      cv::erode(out, out, square);
    }
  }
  if (feather_px > 0.0) out = blur(out, feather_px);
  return clip01(out);
}

GraftResult graft_texture(const cv::Mat& bgr, const cv::Mat& reference_bgr, const GraftOptions& options) {
  check_bgr(bgr);
  check_bgr(reference_bgr);
  const int rows = bgr.rows, cols = bgr.cols;
  guard_planes(bgr.size(), 10);
  GraftResult out;
  cv::Mat ycrcb;
  cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
  // The mask is built while the YCrCb image still holds the original pixels; the last step of this
  // method overwrites them.
  out.mask = refine_mask(skin_mask(bgr, ycrcb, options.manual_mask, options.use_face), options.mask_grow,
                         options.mask_feather);
  const cv::Rect face = face_box(bgr, 0.45);
  // The face box includes its margins: a 200 pixel face grows to 380, so at pore_scale 1 the
  // target is 190 and a reference 760 wide is scaled by 0.25. Without a face the whole image width
  // is used.
  const double target = 0.5 * face.width * options.pore_scale;
  out.ref_scale = std::clamp(target / std::max(1, reference_bgr.cols), 0.2, 5.0);
  // A tiny reference keeps at least one pixel on each side.
  const cv::Size scaled_size(std::max(1, static_cast<int>(std::lround(reference_bgr.cols * out.ref_scale))),
                             std::max(1, static_cast<int>(std::lround(reference_bgr.rows * out.ref_scale))));
  cv::Mat scaled;
  cv::resize(reference_bgr, scaled, scaled_size, 0, 0, out.ref_scale < 1.0 ? cv::INTER_AREA : cv::INTER_LANCZOS4);
  const cv::Mat band = extract_texture_band(scaled);
  out.ref_quality = texture_quality(band);
  const cv::Mat field = synthesize_texture_fft(band, rows, cols, options.seed, options.texture_strength * 0.22);

  const cv::Mat luma = luma_of(ycrcb);
  // The split between shading and detail follows the shorter side, 6 for 1000 pixels, and the
  // floor of 2 takes over below about 334.
  const double sigma_lo = std::max(2.0, 0.006 * std::min(rows, cols));
  cv::Mat weight;
  if (options.coverage == SkinCoverage::all) {
    weight = cv::Mat::ones(bgr.size(), CV_32F);
  } else {
    weight = plastic_weight(luma - blur(luma, sigma_lo), sigma_lo);
  }
  cv::Mat soft(bgr.size(), CV_32F);
  soft.forEach<float>([&](float& value, const int* at) {
    const double y = luma.at<float>(at[0], at[1]) / 255.0;
    // Fades the texture out near black and white, where it would look like dirt or clip. It is
    // full for y from 0.2 to 0.8, half at 0.9 and zero at 1.
    const double lw = std::clamp(1.0 - std::clamp((std::fabs(y - 0.5) - 0.3) / 0.2, 0.0, 1.0), 0.0, 1.0);
    const double o = 0.5 + field.at<float>(at[0], at[1]) * weight.at<float>(at[0], at[1]) * lw;
    // Soft light, in which o = 0.5 returns y unchanged, so a zero field or weight leaves the luma
    // alone. With y = 0.25 and o = 0.6 the second branch gives 0.2 + 0.5 x 0.2 = 0.3.
    const double blended = o < 0.5 ? 2.0 * y * o + y * y * (1.0 - 2.0 * o)
                                   : 2.0 * y * (1.0 - o) + std::sqrt(std::clamp(y, 0.0, 1.0)) * (2.0 * o - 1.0);
    value = static_cast<float>(blended * 255.0);
  });
  out.result =
      finish_luma(std::move(ycrcb), luma, soft, out.mask, options.amount, 3.0 * sigma_lo, options.micro_contrast);
  return out;
}

cv::Mat pore_field(int rows, int cols, double scale, unsigned seed) {
  const double s = std::max(0.6, scale);
  cv::RNG rng(seed);
  cv::Mat first(rows, cols, CV_32F), second(rows, cols, CV_32F);
  rng.fill(first, cv::RNG::NORMAL, 0.0, 1.0);
  rng.fill(second, cv::RNG::NORMAL, 0.0, 1.0);
  cv::Mat field = blur(first, 0.8 * s);
  first.release();
  // Taking off a wider blur of the same noise removes its slow drift and leaves the fine pore
  // band.
  field -= blur(field, 3.0 * s);
  cv::Mat coarse = blur(second, 5.0 * s);
  coarse -= blur(second, 16.0 * s);
  second.release();
  // The coarse band joins at half strength, before the deviation is measured, so the sum and not
  // each part is brought to unit spread.
  cv::scaleAdd(coarse, 0.5, field, field);
  const double deviation = plane_std(field);
  field *= 1.0 / (deviation + 1e-6);
  return field;
}

RealismResult skin_realism(const cv::Mat& bgr, const RealismOptions& options) {
  check_bgr(bgr);
  const int rows = bgr.rows, cols = bgr.cols;
  // The pore field, the mask, the luma, its low and high bands and the
  // plastic weight live together, with one blur's output beside them.
  guard_planes(bgr.size(), 8);
  RealismResult out;
  cv::Mat pores = pore_field(rows, cols, options.pore_scale, 7);
  cv::Mat ycrcb;
  cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
  out.mask = skin_mask(bgr, ycrcb, options.manual_mask, options.use_face);
  const cv::Mat luma = luma_of(ycrcb);
  const double sigma_lo = std::max(2.0, 0.006 * std::min(rows, cols));
  cv::Mat fresh = blur(luma, sigma_lo);  // the low band, becoming the new luma
  // Must be computed before the loop below turns the low band into the new luma in place.
  cv::Mat high = luma - fresh;
  const cv::Mat plastic = plastic_weight(high, sigma_lo);
  const double texture = 11.0 * options.texture;
  const double boost = options.detail_boost;
  fresh.forEach<float>([&](float& value, const int* at) {
    const double y = luma.at<float>(at[0], at[1]) / 255.0;
    const double lw = std::clamp(1.0 - std::clamp((std::fabs(y - 0.5) - 0.34) / 0.16, 0.0, 1.0), 0.0, 1.0);
    const double p = plastic.at<float>(at[0], at[1]);
    const double pore = pores.at<float>(at[0], at[1]) * texture * p * lw;
    // Flat skin and detailed skin are treated in opposite ways. Where p is 1 the original luma
    // returns with full pores added; where p is 0 no pores are added and the detail is multiplied
    // by 1 + boost, 1.5 by default.
    value = static_cast<float>(value + high.at<float>(at[0], at[1]) * (1.0 + boost * (1.0 - p)) + pore);
  });
  high.release();
  pores.release();
  out.result =
      finish_luma(std::move(ycrcb), luma, fresh, out.mask, options.amount, 3.0 * sigma_lo, options.micro_contrast);
  out.mask = clip01(out.mask);
  return out;
}

cv::Mat texture_band_preview(const cv::Mat& reference_bgr, int size) {
  const cv::Mat band = extract_texture_band(reference_bgr);
  // Zero becomes mid grey and one standard deviation spans 40 levels, so values beyond roughly
  // three deviations clip.
  cv::Mat vis = truncate_to_u8(cv::Mat(band * 40.0 + 128.0));
  const int longer = std::max(vis.cols, vis.rows);
  if (longer > size) {
    const double s = static_cast<double>(size) / longer;
    cv::resize(vis, vis, cv::Size(static_cast<int>(vis.cols * s), static_cast<int>(vis.rows * s)), 0, 0,
               cv::INTER_AREA);
  }
  cv::Mat out;
  cv::cvtColor(vis, out, cv::COLOR_GRAY2BGR);
  return out;
}

}  // namespace tessary::imaging
