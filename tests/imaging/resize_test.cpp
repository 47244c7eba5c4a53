/*
 * Checks plain resizing, premultiplied resizing and box fitting of four-channel pictures.
 * Generated pictures go through the resize under test, and the result is compared with another
 * route: cv::resize itself, an interleaved reference, a plane-by-plane reference or stored
 * digests. The interleaved reference allows one level of difference, while the plane-by-plane one
 * and the digests fix the exact bytes. The generators are thus part of the expected results: a
 * change to noisy_picture invalidates the digests. The fit tests check the geometry as numbers
 * first and then where the pixels land.
 */
#include "imaging/resize.hpp"

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/digest.hpp"
#include "image_io/pixel_convert.hpp"

namespace tessary::imaging {
namespace {

using image_io::PixelArray;

// A busy picture: colours and alpha vary from pixel to pixel, with fully
// transparent and fully opaque patches.
PixelArray busy_picture(int width, int height, int depth) {
  // PixelArray takes the height before the width, the reverse of this function's own parameters.
  PixelArray pixels(height, width, depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned alpha = static_cast<unsigned>((x * 37 + y * 11) % 256);
      if ((x / 5 + y / 4) % 3 == 0) alpha = 0;
      // Where both conditions hold, the opaque one wins because it comes last: at (5, 8), 1 + 2 =
      // 3 clears the alpha and then 0 + 1 = 1 sets it to 255. The colours are not cleared with the
      // alpha, so a resize that lets hidden colour bleed gives a different picture.
      if ((x / 6 + y / 5) % 4 == 1) alpha = 255;
      const unsigned values[4] = {static_cast<unsigned>((x * 13) % 256), static_cast<unsigned>((y * 29) % 256),
                                  static_cast<unsigned>((x * y) % 256), alpha};
      for (int c = 0; c < 4; ++c) {
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4 + c;
        if (depth == 16) {
          pixels.data16()[at] = static_cast<std::uint16_t>(values[c] * 257 + (x % 7));
        } else {
          pixels.data()[at] = static_cast<std::uint8_t>(values[c]);
        }
      }
    }
  }
  return pixels;
}

PixelArray flat_picture(int width, int height, const std::array<std::uint8_t, 4>& bgra) {
  PixelArray pixels(height, width, 8);
  // The colour is stored as given, not multiplied by its alpha, and pixels follow each other
  // without row padding.
  for (int i = 0; i < width * height; ++i) std::memcpy(pixels.data() + 4 * i, bgra.data(), 4);
  return pixels;
}

// The premultiplied resize written the plain way: all four channels as one
// float image, premultiplied, resized together, divided back.
cv::Mat reference_premultiplied(const PixelArray& pixels, int width, int height) {
  const image_io::BgrAlpha parts = image_io::split_bgr_alpha_u8(pixels);
  cv::Mat bgr;
  cv::Mat alpha;
  parts.bgr.convertTo(bgr, CV_32F);
  // Alpha goes to 0..1 while the colours stay on 0..255, so a premultiplied sample is still in
  // levels: 200 at alpha 128 becomes about 100.4.
  parts.alpha.convertTo(alpha, CV_32F, 1.0 / 255.0);
  cv::Mat alpha3;
  // Mat::mul works element by element and needs equal channel counts, hence alpha three times
  // over.
  cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
  cv::Mat premultiplied = bgr.mul(alpha3);
  // One shrinking side is enough to choose the area filter for both: 61 x 47 to 30 x 90 uses it
  // although the height grows. An unchanged size takes the other branch, where cv::resize merely
  // copies.
  const int filter = width < pixels.width() || height < pixels.height() ? cv::INTER_AREA : cv::INTER_LANCZOS4;
  cv::Mat p2;
  cv::Mat a2;
  cv::resize(premultiplied, p2, cv::Size(width, height), 0, 0, filter);
  cv::resize(alpha, a2, cv::Size(width, height), 0, 0, filter);
  cv::Mat out(height, width, CV_8UC4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float a = a2.at<float>(y, x);
      const cv::Vec3f p = p2.at<cv::Vec3f>(y, x);
      for (int c = 0; c < 3; ++c) {
        // Dividing by the resized alpha undoes the premultiplication: 100.4 / 0.502 is 200 again.
        // Lanczos can ring below zero, so the threshold catches negative alphas as well as zero
        // ones, and saturate_cast rounds and clamps overshoots of the quotient.
        out.at<cv::Vec4b>(y, x)[c] = cv::saturate_cast<std::uint8_t>(a > 1e-6f ? p[c] / a : 0.0f);
      }
      // Ringing can also lift alpha above one: 1.05 would give 268, which saturates to 255.
      out.at<cv::Vec4b>(y, x)[3] = cv::saturate_cast<std::uint8_t>(a * 255.0f);
    }
  }
  return out;
}

TEST(ResizeBgra, IsOpenCvsResizeAtTheSameDepth) {
  for (const int depth : {8, 16}) {
    const PixelArray source = busy_picture(53, 41, depth);
    const struct {
      int width, height;
      ResizeFilter filter;
      int cv_filter;
    } cases[] = {{26, 20, ResizeFilter::AREA, cv::INTER_AREA},
                 {35, 27, ResizeFilter::AREA, cv::INTER_AREA},
                 {106, 82, ResizeFilter::LANCZOS, cv::INTER_LANCZOS4},
                 {1, 1, ResizeFilter::AREA, cv::INTER_AREA}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(depth) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
      // Here alpha is just a fourth channel. Nothing is premultiplied, so colour under transparent
      // pixels takes part in the filtering, unlike in the premultiplied tests.
      const PixelArray out = resize_bgra(source, c.width, c.height, c.filter);
      ASSERT_EQ(out.bit_depth(), depth);
      cv::Mat expected;
      cv::resize(image_io::mat_view(source), expected, cv::Size(c.width, c.height), 0, 0, c.cv_filter);
      // countNonZero accepts one channel only, so both images are reshaped and each sample is
      // compared on its own.
      EXPECT_EQ(cv::countNonZero(image_io::mat_view(out).reshape(1) != expected.reshape(1)), 0);
    }
  }
}

TEST(ResizePremultiplied, WithinOneLevelOfThePlainComputation) {
  for (const int depth : {8, 16}) {
    const PixelArray source = busy_picture(47, 39, depth);
    // Two fractional reductions, an exact doubling, an enlargement with very different ratios per
    // side (3 and about 1.03), and the unchanged size.
    const int targets[][2] = {{23, 19}, {31, 26}, {94, 78}, {141, 40}, {47, 39}};
    for (const auto& target : targets) {
      SCOPED_TRACE(std::to_string(depth) + " " + std::to_string(target[0]) + "x" + std::to_string(target[1]));
      const PixelArray out = resize_premultiplied_bgra(source, target[0], target[1]);
      ASSERT_EQ(out.bit_depth(), 8);
      ASSERT_EQ(out.width(), target[0]);
      ASSERT_EQ(out.height(), target[1]);
      // The reference drops to 8 bits before it filters, which is why one expectation serves both
      // depths and the output is 8-bit even for a 16-bit source.
      const cv::Mat expected = reference_premultiplied(source, target[0], target[1]);
      cv::Mat difference;
      cv::absdiff(image_io::mat_view(out), expected, difference);
      double worst = 0;
      cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
      EXPECT_LE(worst, 1.0);
      // The same size is computed pixel by pixel: exactly the plain result.
      if (target[0] == source.width() && target[1] == source.height()) {
        EXPECT_EQ(worst, 0.0);
      }
    }
  }
}

// A noisy picture from a fixed generator: every sample value occurs, alpha
// included, with fully transparent and fully opaque runs mixed in.
PixelArray noisy_picture(int width, int height, int depth) {
  PixelArray pixels(height, width, depth);
  // The seed must not be zero: shifts and exclusive-ors of zero give zero, and the generator would
  // stay there.
  std::uint32_t state = 0x2545F491u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    const std::uint32_t r = next();
    // One draw serves two purposes. Its upper 16 bits are the alpha and its lowest three bits
    // choose the special cases, so about one pixel in eight is made transparent and one in eight
    // opaque.
    std::uint32_t alpha = r >> 16;
    if ((r & 7) == 0) alpha = 0;
    if ((r & 7) == 1) alpha = 0xFFFF;
    // Braced initialisers are evaluated left to right, so the three colour draws have a fixed
    // order. Each pixel uses four draws whatever the depth; pictures of one size therefore agree
    // in their high bytes at 8 and 16 bits.
    const std::uint32_t samples[4] = {next() & 0xFFFF, next() & 0xFFFF, next() & 0xFFFF, alpha};
    for (int c = 0; c < 4; ++c) {
      if (depth == 16) {
        pixels.data16()[4 * i + c] = static_cast<std::uint16_t>(samples[c]);
      } else {
        pixels.data()[4 * i + c] = static_cast<std::uint8_t>(samples[c] >> 8);
      }
    }
  }
  return pixels;
}

// The premultiplied resize's pixels are pinned: a faster computation must
// give exactly these bytes. The table covers every way the resize filters:
// halving (the paired fast box), other whole-number reductions, fractional
// reductions, shrinking one side while enlarging the other, Lanczos
// enlargements with borders wider than the source, widths that are and are
// not multiples of four, and outputs large enough to be computed in bands.
// A 16-bit picture gives the pixels of its high bytes.
TEST(ResizePremultiplied, PixelsStayAsPinned) {
  const struct {
    int source_width, source_height, width, height;
    const char* digest;  // SHA-256 of the output bytes
  } cases[] = {
      {62, 46, 31, 23, "71bcc69fd17e26ab18d453eb50b1ca80c7bf0acdae4a859d8dd8b4084ce2d321"},
      {64, 40, 32, 20, "76a3e04c97d054f162b0be35360d7a565156006f30cdaa9ce972d3eaf33c4722"},
      {62, 46, 62, 23, "84c350426d9a985602c7e3cfe685e4e314aac78419dfcc1b7ac93d229c9c1355"},
      {62, 46, 31, 46, "ccc0d71c85370027133c6bae1858af513e7fd4c75919bb6441622ad8dd600959"},
      {63, 45, 21, 15, "8b3527adf1f25b34bb7a0fa08f66868dee159afee463b7edaeee4cb6628568ba"},
      {61, 47, 40, 30, "a45bbf32ee05d7bcd5fe83f946768a5557723563607bafa8016befd03b7d7a69"},
      {61, 47, 7, 3, "dedd465431c970703d5d3803bcd00acc0164eae742571c571b91112043ffbbd6"},
      {5, 3, 2, 1, "cee933347bb54e677f699ecf9cc95b98e6c3e8ab33dd26d87411f7bac112aaeb"},
      {61, 47, 30, 90, "6bd148312cfeb09fa6a9bc0c5efd3f89c5689c2de3411faacda9209c88489f1c"},
      {61, 47, 122, 20, "06ebe06a61b42eb2dae63f7c874aa0f57dcd4ab8cfcd8be0f92d927ae72d80c0"},
      {61, 47, 127, 101, "d10323bc57f086a8bb2771e0c105b450916bf45901be3caf00a216cd984c305b"},
      {61, 47, 61, 70, "0cf82c2169e24731f64b27238d25dd247f9a0b46708a5e53a0b0ce464d21a68b"},
      {61, 47, 64, 47, "f2a7b06df597df96717901d25ce905b2bdc83d0dbb1f08216ffb35cd9cdbda8b"},
      {3, 2, 17, 9, "68550f96607522b70827cfb84268c3ca87dce8352e532cf8fe80005d85950c02"},
      {1, 1, 5, 4, "7c133f83c2d30cf29d462d49662c95e1bd1516cfe405629b6d4781e8ee06fde5"},
      {1, 9, 6, 20, "50d62b4f795dcea364935c86ff3678e215170607342bc5a5b9502adbc7db6687"},
      {300, 257, 601, 515, "167cddcba4534d66391f8931b77b4210052916f5b1918b6b0b9f74846e5c990c"},
      {300, 257, 150, 128, "c0a512a22b4b2922267171915f87950ce07881700dda063625cf056223450126"},
      {300, 256, 150, 128, "7a76f018b6dd750c8e4199c5b64d0bb2019c8c2a517806d7d6b1b71ac9420cb3"},
      {47, 39, 47, 39, "b0d013c83bbdcb24a43a0f52fe74fa701da9a49150fba160e2ac2dc2b75cbdea"},
  };
  for (const auto& c : cases) {
    for (const int depth : {8, 16}) {
      SCOPED_TRACE(std::to_string(depth) + "-bit " + std::to_string(c.source_width) + "x" +
                   std::to_string(c.source_height) + " to " + std::to_string(c.width) + "x" + std::to_string(c.height));
      // Both depths are held to the same digest, so the result may depend only on the high byte of
      // a 16-bit sample.
      const PixelArray out =
          resize_premultiplied_bgra(noisy_picture(c.source_width, c.source_height, depth), c.width, c.height);
      ASSERT_EQ(out.bit_depth(), 8);
      // The hash runs over the raw output, including the colour bytes of transparent pixels, so
      // those must stay put too.
      const std::string digest =
          core::sha256_hex(std::string_view(reinterpret_cast<const char*>(out.data()), out.size_bytes()));
      EXPECT_EQ(digest, c.digest);
    }
  }
}

// The premultiplied resize as four single-channel float planes through
// cv::resize, divided back pixel by pixel: the computation whose exact bytes
// the resize keeps, however it is organised.
PixelArray planewise_premultiplied(const PixelArray& pixels, int width, int height) {
  const int filter = width < pixels.width() || height < pixels.height() ? cv::INTER_AREA : cv::INTER_LANCZOS4;
  // Brings both depths to 8-bit levels. The low byte is cut off, not rounded: 40191 >> 8 is 156,
  // although 157 would be nearer.
  auto level = [&](int y, int x, int c) -> float {
    return pixels.bit_depth() == 16
               ? static_cast<float>(pixels.data16()[(static_cast<std::size_t>(y) * pixels.width() + x) * 4 + c] >> 8)
               : static_cast<float>(pixels.row(y)[4 * x + c]);
  };
  cv::Mat planes[4];
  for (int c = 0; c < 4; ++c) {
    cv::Mat plane(pixels.height(), pixels.width(), CV_32F);
    for (int y = 0; y < pixels.height(); ++y) {
      for (int x = 0; x < pixels.width(); ++x) {
        // The results are compared byte for byte, so the order and precision of this arithmetic
        // matter. Multiplying by a rounded reciprocal of 255, for instance, could change the last
        // bit of a float and tip a sample into the next level.
        const float a = level(y, x, 3) / 255.0f;
        plane.at<float>(y, x) = c == 3 ? a : level(y, x, c) * a;
      }
    }
    // Colour planes are already multiplied by alpha here. Filtering first and multiplying
    // afterwards would let colour from transparent pixels into their neighbours.
    cv::resize(plane, planes[c], cv::Size(width, height), 0, 0, filter);
  }
  PixelArray out(height, width, 8);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float a = planes[3].at<float>(y, x);
      for (int c = 0; c < 3; ++c) {
        const float p = planes[c].at<float>(y, x);
        // All three colours divide by the same resized alpha, so planes[3] has to be ready before
        // any pixel is written; that is why filtering and dividing are separate loops.
        out.row(y)[4 * x + c] = cv::saturate_cast<std::uint8_t>(a > 1e-6f ? p / a : 0.0f);
      }
      out.row(y)[4 * x + 3] = cv::saturate_cast<std::uint8_t>(a * 255.0f);
    }
  }
  return out;
}

// Random sizes in every filtering regime, compared byte for byte.
TEST(ResizePremultiplied, SameBytesAsPlaneByPlaneResizes) {
  std::uint32_t state = 12345;
  auto next = [&state](int bound) {
    // The low bits of such a generator repeat after short periods, so eight are dropped before the
    // remainder is taken. The bound is a divisor and must be positive; the smallest one passed
    // here is 3.
    state = state * 1664525u + 1013904223u;
    return static_cast<int>((state >> 8) % static_cast<std::uint32_t>(bound));
  };
  for (int round = 0; round < 400; ++round) {
    // The first 300 rounds draw sides of 1 to 40 and the last 100 sides of 1 to 200. Targets range
    // from 1 to three times the source side, so enlarging, shrinking and mixed cases all come up.
    const int sw = 1 + next(round < 300 ? 40 : 200);
    const int sh = 1 + next(round < 300 ? 40 : 200);
    int w = 1 + next(3 * sw);
    int h = 1 + next(3 * sh);
    if (round % 4 == 0) {  // whole-number reductions, the fast box filters among them
      const int kx = 1 + next(3);
      const int ky = 1 + next(3);
      // The division floors, so the ratio is whole only if kx divides sw: 40 / 2 gives 20, but 40
      // / 3 gives 13. max keeps a side of 1 from becoming 0.
      w = std::max(1, sw / kx);
      h = std::max(1, sh / ky);
    }
    // Reached when kx and ky are both 1, among others. The skip comes after the draws, so it does
    // not shift the sizes of later rounds.
    if (w == sw && h == sh) continue;
    const int depth = round % 2 == 0 ? 8 : 16;
    SCOPED_TRACE(std::to_string(depth) + "-bit " + std::to_string(sw) + "x" + std::to_string(sh) + " to " +
                 std::to_string(w) + "x" + std::to_string(h));
    const PixelArray source = noisy_picture(sw, sh, depth);
    const PixelArray ours = resize_premultiplied_bgra(source, w, h);
    const PixelArray expected = planewise_premultiplied(source, w, h);
    // ASSERT ends the test at the first differing round, and the trace above names its depth and
    // sizes.
    ASSERT_EQ(std::memcmp(ours.data(), expected.data(), expected.size_bytes()), 0);
  }
}

TEST(ResizePremultiplied, FlatColoursAreExactAndTransparencyHasNoColour) {
  const struct {
    std::array<std::uint8_t, 4> bgra;
    std::array<std::uint8_t, 4> expected;
  } cases[] = {
      {{12, 200, 99, 255}, {12, 200, 99, 255}},
      {{12, 200, 99, 128}, {12, 200, 99, 128}},
      {{255, 255, 255, 1}, {255, 255, 255, 1}},
      {{40, 50, 60, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    for (const auto& size : {std::pair{7, 5}, std::pair{40, 33}, std::pair{3, 60}}) {
      SCOPED_TRACE(std::to_string(c.bgra[3]) + " " + std::to_string(size.first) + "x" + std::to_string(size.second));
      // From 17 x 13 the three sizes shrink, enlarge, and do one of each. Alpha 1 is the delicate
      // colour: 255 x 1/255 is 1, and 1 / 0.0039 must come back as 255. That alpha is still far
      // above the 1e-6 threshold, whereas alpha 0 falls below it and loses its colour.
      const PixelArray out = resize_premultiplied_bgra(flat_picture(17, 13, c.bgra), size.first, size.second);
      for (int i = 0; i < size.first * size.second; ++i) {
        for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(out.data()[4 * i + ch], c.expected[ch]) << i << " " << ch;
      }
    }
  }
}

TEST(FitGeometry, Table) {
  const struct {
    const char* name;
    std::int64_t sw, sh, bw, bh;
    FitStrategy strategy;
    FitGeometry expected;
  } cases[] = {
      {"letterbox a square into 16:9", 1000, 1000, 1024, 576, FitStrategy::LETTERBOX, {576, 576, 224, 0}},
      {"crop a square into 16:9", 1000, 1000, 1024, 576, FitStrategy::CROP, {1024, 1024, 0, 224}},
      {"stretch is the box", 1000, 1000, 1024, 576, FitStrategy::STRETCH, {1024, 576, 0, 0}},
      {"letterbox a tall image", 100, 400, 300, 300, FitStrategy::LETTERBOX, {75, 300, 112, 0}},
      {"letterbox keeps at least one pixel", 1, 100000, 100, 1, FitStrategy::LETTERBOX, {1, 1, 49, 0}},
      {"crop a tall image into a wide box", 1, 1000, 2100, 900, FitStrategy::CROP, {2100, 2100000, 0, 1049550}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Letterbox takes the smaller scale and crop the larger: for 1000 x 1000 in 1024 x 576 these
    // are 0.576 and 1.024. Offsets are half the difference, rounded down: (300 - 75) / 2 gives
    // 112. They are positive in both strategies, a position in the box for letterbox and a
    // position in the resized image for crop.
    const FitGeometry got = fit_geometry(c.sw, c.sh, c.bw, c.bh, c.strategy);
    EXPECT_EQ(got.resized_width, c.expected.resized_width);
    EXPECT_EQ(got.resized_height, c.expected.resized_height);
    EXPECT_EQ(got.offset_x, c.expected.offset_x);
    EXPECT_EQ(got.offset_y, c.expected.offset_y);
  }
}

TEST(FitPremultiplied, LetterboxAndCropPlaceTheResizedImage) {
  const PixelArray source = flat_picture(10, 10, {1, 2, 3, 255});
  const PixelArray letterbox = fit_premultiplied_bgra(source, 16, 9, FitStrategy::LETTERBOX);
  ASSERT_EQ(letterbox.width(), 16);
  ASSERT_EQ(letterbox.height(), 9);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 16; ++x) {
      // The 10 x 10 source becomes 9 x 9, and (16 - 9) / 2 gives 3, so it fills columns 3 to 11.
      // The bars must be transparent with no colour.
      const bool inside = x >= 3 && x < 12;
      const std::uint8_t* p = letterbox.row(y) + 4 * x;
      EXPECT_EQ(p[3], inside ? 255 : 0) << x;
      EXPECT_EQ(p[0], inside ? 1 : 0) << x;
    }
  }
  // A varied picture is needed for the crop, since rows of a flat one would match at any offset.
  const PixelArray crop = fit_premultiplied_bgra(busy_picture(20, 20, 8), 16, 9, FitStrategy::CROP);
  const PixelArray covered = resize_premultiplied_bgra(busy_picture(20, 20, 8), 16, 16);
  for (int y = 0; y < 9; ++y) {
    // Covering 16 x 9 takes a 16 x 16 resize, of which rows 3 to 11 are kept. The widths agree, so
    // whole rows can be compared.
    ASSERT_EQ(std::memcmp(crop.row(y), covered.row(y + 3), crop.row_bytes()), 0) << y;
  }
}

}  // namespace
}  // namespace tessary::imaging
