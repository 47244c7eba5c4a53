#include "imaging/internal/premultiplied_resample.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <emmintrin.h>
#include <opencv2/core.hpp>

#include "core/assert.hpp"

// Every sum below must round exactly as the reference's separate multiply
// and add do: the build compiles this file with -ffp-contract=off, so no
// multiply-add is ever fused.

namespace tessary::imaging::internal {

namespace {

// Blue, green and red premultiplied, and alpha, as one four-lane float.
typedef float Lanes __attribute__((vector_size(16)));

constexpr double PI = 3.1415926535897932384626433832795;

// The float resize works on groups of four samples of a row; the columns
// past the last whole group are computed one by one, in another order.
int grouped_columns(int width) noexcept { return width & ~3; }

int floor_int(double value) noexcept {
  const int i = static_cast<int>(value);
  return i - (i > value);
}

int floor_int(float value) noexcept {
  const int i = static_cast<int>(value);
  return i - (i > value);
}

int ceil_int(double value) noexcept {
  const int i = static_cast<int>(value);
  return i + (i < value);
}

int clamp_row(int y, int height) noexcept { return y >= 0 ? (y < height ? y : height - 1) : 0; }

// ---- reading and writing pixels

// The float of every 8-bit level, and level / 255 for alpha.
struct LevelTables {
  float level[256];
  float alpha[256];
  LevelTables() {
    for (int v = 0; v < 256; ++v) {
      level[v] = static_cast<float>(v);
      alpha[v] = static_cast<float>(v) / 255.0f;
    }
  }
};
const LevelTables kTables;

// One source pixel premultiplied: the colour levels times alpha / 255, and
// alpha / 255 itself (1 x a is a exactly). 16-bit samples keep their high byte.
template <typename Sample>
inline Lanes premultiplied(const Sample* pixel) noexcept {
  constexpr int shift = sizeof(Sample) == 2 ? 8 : 0;
  const Lanes colour = {kTables.level[pixel[0] >> shift], kTables.level[pixel[1] >> shift],
                        kTables.level[pixel[2] >> shift], 1.0f};
  return colour * kTables.alpha[pixel[3] >> shift];
}

template <typename Sample>
void premultiply_row(const image_io::PixelArray& pixels, int y, Lanes* out) {
  const auto* row = reinterpret_cast<const Sample*>(pixels.row(y));
  for (int x = 0; x < pixels.width(); ++x) out[x] = premultiplied(row + 4 * x);
}

// Colour = premultiplied / alpha where alpha is above 1e-6, else 0; alpha x
// 255; each rounded half to even and saturated to 0..255.
void write_row(const Lanes* row, int width, std::uint8_t* out) {
  const Lanes zero = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int x = 0; x < width; ++x) {
    const Lanes v = row[x];
    const float alpha = v[3];
    Lanes straight = alpha > 1e-6f ? v / alpha : zero;
    straight[3] = alpha * 255.0f;
    __m128i levels = _mm_cvtps_epi32(reinterpret_cast<__m128>(straight));
    levels = _mm_packs_epi32(levels, levels);
    levels = _mm_packus_epi16(levels, levels);
    const int packed = _mm_cvtsi128_si32(levels);
    std::memcpy(out + 4 * x, &packed, 4);
  }
}

// Output rows [0, height) in bands on OpenCV's workers; `band(first, end)`
// computes and writes rows [first, end). Bands are tall enough that the
// source rows two neighbours both read stay a small share.
template <typename Band>
void in_bands(int height, int min_rows, const Band& band) {
  const int bands = std::clamp(height / std::max(1, min_rows), 1, 4 * std::max(1, cv::getNumThreads()));
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      band(static_cast<int>(static_cast<std::int64_t>(height) * b / bands),
           static_cast<int>(static_cast<std::int64_t>(height) * (b + 1) / bands));
    }
  });
}

// ---- whole-number reductions (both sides divided by kx and ky exactly)

template <typename Sample>
void reduce_whole(const image_io::PixelArray& pixels, int kx, int ky, image_io::PixelArray& out) {
  const int width = out.width();
  const int grouped = grouped_columns(width);
  const std::int64_t area = static_cast<std::int64_t>(kx) * ky;
  const float scale = 1.f / static_cast<float>(area);
  in_bands(out.height(), 8, [&](int first, int end) {
    std::vector<Lanes> row(static_cast<std::size_t>(width));
    std::vector<const Sample*> rows(static_cast<std::size_t>(ky));
    for (int dy = first; dy < end; ++dy) {
      for (int sy = 0; sy < ky; ++sy) rows[sy] = reinterpret_cast<const Sample*>(pixels.row(dy * ky + sy));
      if (kx == 2 && ky == 2) {
        for (int dx = 0; dx < width; ++dx) {
          const Lanes r00 = premultiplied(rows[0] + 8 * dx);
          const Lanes r01 = premultiplied(rows[0] + 8 * dx + 4);
          const Lanes r10 = premultiplied(rows[1] + 8 * dx);
          const Lanes r11 = premultiplied(rows[1] + 8 * dx + 4);
          // Grouped columns add the two rows' pairs; the rest add the four in turn.
          row[dx] = (dx < grouped ? (r00 + r01) + (r10 + r11) : ((r00 + r01) + r10) + r11) * 0.25f;
        }
      } else {
        // The cell's samples row by row, added four at a time and then singly.
        auto sample = [&](int dx, std::int64_t k) {
          return premultiplied(rows[k / kx] + 4 * (static_cast<std::int64_t>(dx) * kx + k % kx));
        };
        for (int dx = 0; dx < width; ++dx) {
          Lanes sum = {0.0f, 0.0f, 0.0f, 0.0f};
          std::int64_t k = 0;
          for (; k <= area - 4; k += 4)
            sum += ((sample(dx, k) + sample(dx, k + 1)) + sample(dx, k + 2)) + sample(dx, k + 3);
          for (; k < area; ++k) sum += sample(dx, k);
          row[dx] = sum * scale;
        }
      }
      write_row(row.data(), width, out.row(dy));
    }
  });
}

// ---- fractional reductions: each output cell weighs the source samples it
// covers by their covered share.

struct CellWeight {
  int to;    // output column (or row)
  int from;  // source column (or row)
  float weight;
};

std::vector<CellWeight> cell_weights(int source_size, int size, double scale) {
  std::vector<CellWeight> weights;
  weights.reserve(static_cast<std::size_t>(source_size) * 2);
  for (int d = 0; d < size; ++d) {
    const double start = d * scale;
    const double stop = start + scale;
    const double cell = std::min(scale, source_size - start);
    int first = ceil_int(start);
    int last = floor_int(stop);
    last = std::min(last, source_size - 1);
    first = std::min(first, last);
    if (first - start > 1e-3) weights.push_back({d, first - 1, static_cast<float>((first - start) / cell)});
    for (int s = first; s < last; ++s) weights.push_back({d, s, static_cast<float>(1.0 / cell)});
    if (stop - last > 1e-3) {
      weights.push_back({d, last, static_cast<float>(std::min(std::min(stop - last, 1.), cell) / cell)});
    }
  }
  return weights;
}

template <typename Sample>
void reduce_fractional(const image_io::PixelArray& pixels, double scale_x, double scale_y, image_io::PixelArray& out) {
  const int width = out.width();
  const std::vector<CellWeight> columns = cell_weights(pixels.width(), width, scale_x);
  const std::vector<CellWeight> rows = cell_weights(pixels.height(), out.height(), scale_y);
  // The first weight of every output row.
  std::vector<std::size_t> row_start(static_cast<std::size_t>(out.height()) + 1, rows.size());
  for (std::size_t k = rows.size(); k-- > 0;) row_start[rows[k].to] = k;
  in_bands(out.height(), 8, [&](int first, int end) {
    std::vector<Lanes> source(static_cast<std::size_t>(pixels.width()));
    std::vector<Lanes> line(static_cast<std::size_t>(width));
    std::vector<Lanes> sum(static_cast<std::size_t>(width));
    for (int dy = first; dy < end; ++dy) {
      for (std::size_t j = row_start[dy]; j < row_start[dy + 1]; ++j) {
        premultiply_row<Sample>(pixels, rows[j].from, source.data());
        std::fill(line.begin(), line.end(), Lanes{0.0f, 0.0f, 0.0f, 0.0f});
        for (const CellWeight& c : columns) line[c.to] += source[c.from] * c.weight;
        const float beta = rows[j].weight;
        if (j == row_start[dy]) {
          for (int dx = 0; dx < width; ++dx) sum[dx] = line[dx] * beta;
        } else {
          for (int dx = 0; dx < width; ++dx) sum[dx] += line[dx] * beta;
        }
      }
      write_row(sum.data(), width, out.row(dy));
    }
  });
}

// ---- separable filters: two taps (pixel-area resampling where a side
// grows) or eight (Lanczos-4)

struct Taps {
  int size = 0;               // taps per output sample
  std::vector<int> offset;    // first source sample of the centre pair
  std::vector<float> weight;  // `size` per output sample
  int inner_begin = 0;        // columns [inner_begin, inner_end) need no
  int inner_end = 0;          // border handling
};

void lanczos4_weights(float x, float* weights) {
  static const double s45 = 0.70710678118654752440084436210485;
  static const double cs[][2] = {{1, 0}, {-s45, -s45}, {0, 1}, {s45, -s45}, {-1, 0}, {s45, s45}, {0, -1}, {-s45, s45}};
  float sum = 0;
  const double y0 = -(x + 3) * PI * 0.25;
  const double s0 = std::sin(y0);
  const double c0 = std::cos(y0);
  for (int i = 0; i < 8; ++i) {
    const float y0_ = (x + 3 - i);
    if (std::fabs(y0_) >= 1e-6f) {
      const double y = -y0_ * PI * 0.25;
      weights[i] = static_cast<float>((cs[i][0] * s0 + cs[i][1] * c0) / (y * y));
    } else {
      weights[i] = 1e30f;  // the sample itself, once normalised
    }
    sum += weights[i];
  }
  sum = 1.f / sum;
  for (int i = 0; i < 8; ++i) weights[i] *= sum;
}

// The taps along one side of `source_size` samples resized to `size`. Only
// columns pin their last taps to the last sample; rows are clamped when read.
Taps side_taps(int source_size, int size, bool area, bool columns) {
  const double inverse = static_cast<double>(size) / source_size;
  const double scale = 1. / inverse;
  Taps taps;
  taps.size = area ? 2 : 8;
  const int half = taps.size / 2;
  taps.offset.resize(static_cast<std::size_t>(size));
  taps.weight.resize(static_cast<std::size_t>(size) * taps.size);
  taps.inner_end = size;
  for (int d = 0; d < size; ++d) {
    int s = 0;
    float f = 0;
    if (area) {
      s = floor_int(d * scale);
      f = static_cast<float>((d + 1) - (s + 1) * inverse);
      f = f <= 0 ? 0.f : f - static_cast<float>(floor_int(f));
    } else {
      f = static_cast<float>((d + 0.5) * scale - 0.5);
      s = floor_int(f);
      f -= static_cast<float>(s);
    }
    if (s < half - 1) taps.inner_begin = d + 1;
    if (s + half >= source_size) {
      taps.inner_end = std::min(taps.inner_end, d);
      if (columns && area && s >= source_size - 1) {
        f = 0;
        s = source_size - 1;
      }
    }
    taps.offset[d] = s;
    float* w = taps.weight.data() + static_cast<std::size_t>(d) * taps.size;
    if (area) {
      w[0] = 1.f - f;
      w[1] = f;
    } else {
      lanczos4_weights(f, w);
    }
  }
  return taps;
}

// One source row filtered along x.
void filter_row(const Lanes* source, int source_width, const Taps& taps, Lanes* out, int width) {
  if (taps.size == 2) {
    for (int dx = 0; dx < width; ++dx) {
      const int sx = taps.offset[dx];
      const float* w = taps.weight.data() + 2 * static_cast<std::size_t>(dx);
      out[dx] = dx < taps.inner_end ? source[sx] * w[0] + source[sx + 1] * w[1] : source[sx];
    }
    return;
  }
  for (int dx = 0; dx < width; ++dx) {
    const int sx = taps.offset[dx];
    const float* w = taps.weight.data() + 8 * static_cast<std::size_t>(dx);
    if (dx >= taps.inner_begin && dx < taps.inner_end) {
      const Lanes* s = source + sx - 3;
      out[dx] =
          s[0] * w[0] + s[1] * w[1] + s[2] * w[2] + s[3] * w[3] + s[4] * w[4] + s[5] * w[5] + s[6] * w[6] + s[7] * w[7];
    } else {
      Lanes v = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int j = 0; j < 8; ++j) v += source[std::clamp(sx - 3 + j, 0, source_width - 1)] * w[j];
      out[dx] = v;
    }
  }
}

// Filtered rows combined along y into one output row.
void combine_rows(const Lanes* const* rows, const float* w, int size, Lanes* out, int width) {
  if (size == 2) {
    for (int x = 0; x < width; ++x) out[x] = rows[0][x] * w[0] + rows[1][x] * w[1];
    return;
  }
  const int grouped = grouped_columns(width);
  const Lanes *s0 = rows[0], *s1 = rows[1], *s2 = rows[2], *s3 = rows[3];
  const Lanes *s4 = rows[4], *s5 = rows[5], *s6 = rows[6], *s7 = rows[7];
  // Grouped columns sum from the last tap to the first, the rest in turn.
  for (int x = 0; x < grouped; ++x) {
    out[x] = s0[x] * w[0] +
             (s1[x] * w[1] +
              (s2[x] * w[2] + (s3[x] * w[3] + (s4[x] * w[4] + (s5[x] * w[5] + (s6[x] * w[6] + s7[x] * w[7]))))));
  }
  for (int x = grouped; x < width; ++x) {
    out[x] = s0[x] * w[0] + s1[x] * w[1] + s2[x] * w[2] + s3[x] * w[3] + s4[x] * w[4] + s5[x] * w[5] + s6[x] * w[6] +
             s7[x] * w[7];
  }
}

template <typename Sample>
void filter_separable(const image_io::PixelArray& pixels, bool area, image_io::PixelArray& out) {
  const int width = out.width();
  const Taps columns = side_taps(pixels.width(), width, area, true);
  const Taps rows = side_taps(pixels.height(), out.height(), area, false);
  const int size = columns.size;
  in_bands(out.height(), 32, [&](int first, int end) {
    std::vector<Lanes> source(static_cast<std::size_t>(pixels.width()));
    // Filtered rows by source row index modulo `size`: the rows one output
    // row reads lie within `size` consecutive indices.
    std::vector<Lanes> ring(static_cast<std::size_t>(width) * size);
    std::vector<int> ring_row(static_cast<std::size_t>(size), -1);
    std::vector<Lanes> line(static_cast<std::size_t>(width));
    const Lanes* taps[8];
    for (int dy = first; dy < end; ++dy) {
      for (int k = 0; k < size; ++k) {
        const int sy = clamp_row(rows.offset[dy] - size / 2 + 1 + k, pixels.height());
        Lanes* slot = ring.data() + static_cast<std::size_t>(sy % size) * width;
        if (ring_row[sy % size] != sy) {
          premultiply_row<Sample>(pixels, sy, source.data());
          filter_row(source.data(), pixels.width(), columns, slot, width);
          ring_row[sy % size] = sy;
        }
        taps[k] = slot;
      }
      combine_rows(taps, rows.weight.data() + static_cast<std::size_t>(dy) * size, size, line.data(), width);
      write_row(line.data(), width, out.row(dy));
    }
  });
}

// A resize to the same size is a copy, so each pixel is premultiplied and
// divided again.
template <typename Sample>
void same_size(const image_io::PixelArray& pixels, image_io::PixelArray& out) {
  in_bands(out.height(), 8, [&](int first, int end) {
    std::vector<Lanes> row(static_cast<std::size_t>(out.width()));
    for (int y = first; y < end; ++y) {
      premultiply_row<Sample>(pixels, y, row.data());
      write_row(row.data(), out.width(), out.row(y));
    }
  });
}

template <typename Sample>
void resample(const image_io::PixelArray& pixels, bool area, image_io::PixelArray& out) {
  if (out.width() == pixels.width() && out.height() == pixels.height()) {
    same_size<Sample>(pixels, out);
    return;
  }
  const double scale_x = 1. / (static_cast<double>(out.width()) / pixels.width());
  const double scale_y = 1. / (static_cast<double>(out.height()) / pixels.height());
  if (area && scale_x >= 1 && scale_y >= 1) {
    const int kx = static_cast<int>(std::lrint(scale_x));
    const int ky = static_cast<int>(std::lrint(scale_y));
    if (std::abs(scale_x - kx) < DBL_EPSILON && std::abs(scale_y - ky) < DBL_EPSILON) {
      reduce_whole<Sample>(pixels, kx, ky, out);
    } else {
      reduce_fractional<Sample>(pixels, scale_x, scale_y, out);
    }
    return;
  }
  filter_separable<Sample>(pixels, area, out);
}

}  // namespace

image_io::PixelArray resample_premultiplied(const image_io::PixelArray& pixels, int width, int height, bool area) {
  TESSARY_ASSERT(width > 0 && height > 0 && !pixels.empty(), "resizing needs non-empty sizes");
  image_io::PixelArray out(height, width, 8);
  if (pixels.bit_depth() == 16) {
    resample<std::uint16_t>(pixels, area, out);
  } else {
    resample<std::uint8_t>(pixels, area, out);
  }
  return out;
}

}  // namespace tessary::imaging::internal
