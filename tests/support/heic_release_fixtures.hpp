// heic_release_fixtures.hpp — the three HEIC release fixtures of the video
// smoke check, written with libheif, and the pixels they must decode to.
//
// Each is a grey ramp encoded losslessly in 4:4:4 (grey survives the colour
// conversion exactly), so what a decoder must give is known without
// decoding: "alpha" (16 x 16, 8-bit, an alpha ramp of its own and an ICC
// profile), "depth" (16 x 16, 10-bit samples) and "rotated" (24 x 16, with a
// quarter turn clockwise recorded in the container, so it decodes 16 x 24).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include "support/image_fixtures.hpp"

namespace tessary::test {

struct HeicReleaseFixture {
  const char* name;
  int width;
  int height;
  int bits;
  bool alpha;
  heif_orientation orientation;
};

inline const std::vector<HeicReleaseFixture>& heic_release_fixtures() {
  static const std::vector<HeicReleaseFixture> fixtures = {
      {"alpha", 16, 16, 8, true, heif_orientation_normal},
      {"depth", 16, 16, 10, false, heif_orientation_normal},
      {"rotated", 24, 16, 8, false, heif_orientation_rotate_90_cw},
  };
  return fixtures;
}

inline std::string heic_release_icc() { return fixtures::icc_profile("RGB ", 49); }

inline int heic_grey(int x, int y, int bits) { return ((x * 37 + y * 11) * 13) % (1 << bits); }
inline int heic_alpha(int x, int y) { return ((x * 5 + y * 29) * 7 + 3) % 256; }

// Writes "<name>.heic" of `fixture` into `folder` (the alpha fixture
// without its profile unless `with_profile`).
inline void write_heic_release_fixture(const std::filesystem::path& folder, const HeicReleaseFixture& fixture,
                                       bool with_profile = true) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  ASSERT_EQ(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code, heif_error_Ok);
  heif_encoder_set_lossless(encoder, 1);
  heif_encoder_set_parameter_string(encoder, "chroma", "444");
  const bool wide = fixture.bits > 8;
  const int channels = fixture.alpha ? 4 : 3;
  const heif_chroma chroma =
      wide ? (fixture.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
           : (fixture.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* image = nullptr;
  heif_image_create(fixture.width, fixture.height, heif_colorspace_RGB, chroma, &image);
  heif_image_add_plane(image, heif_channel_interleaved, fixture.width, fixture.height, fixture.bits);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < fixture.height; ++y) {
    for (int x = 0; x < fixture.width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const int value = c == 3 ? heic_alpha(x, y) : heic_grey(x, y, fixture.bits);
        if (wide) {
          plane[y * stride + (x * channels + c) * 2] = static_cast<std::uint8_t>(value & 0xFF);
          plane[y * stride + (x * channels + c) * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
        } else {
          plane[y * stride + x * channels + c] = static_cast<std::uint8_t>(value);
        }
      }
    }
  }
  const std::string icc = heic_release_icc();
  if (fixture.alpha && with_profile) heif_image_set_raw_color_profile(image, "prof", icc.data(), icc.size());
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  nclx->matrix_coefficients = heif_matrix_coefficients_RGB_GBR;
  nclx->full_range_flag = 1;
  heif_encoding_options* options = heif_encoding_options_alloc();
  options->output_nclx_profile = nclx;
  options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
  options->image_orientation = fixture.orientation;
  const heif_error encoded = heif_context_encode_image(context, image, encoder, options, nullptr);
  heif_encoding_options_free(options);
  heif_nclx_color_profile_free(nclx);
  heif_image_release(image);
  heif_encoder_release(encoder);
  const std::string path = (folder / (std::string(fixture.name) + ".heic")).string();
  const heif_error written =
      encoded.code == heif_error_Ok ? heif_context_write_to_file(context, path.c_str()) : encoded;
  heif_context_free(context);
  ASSERT_EQ(written.code, heif_error_Ok) << written.message;
}

inline void write_heic_release_fixtures(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  for (const auto& fixture : heic_release_fixtures()) write_heic_release_fixture(folder, fixture);
}

// The canonical BGRA bytes (native order; 16-bit samples scaled to the full
// range) the fixture must decode to.
inline std::string heic_release_pixels(const HeicReleaseFixture& fixture) {
  const bool turned = fixture.orientation == heif_orientation_rotate_90_cw;
  const int width = turned ? fixture.height : fixture.width;
  const int height = turned ? fixture.width : fixture.height;
  const int top = (1 << fixture.bits) - 1;
  std::string out;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // A clockwise turn puts the source's bottom-left corner at the top left.
      const int sx = turned ? y : x;
      const int sy = turned ? fixture.height - 1 - x : y;
      const int grey = heic_grey(sx, sy, fixture.bits);
      const int alpha = fixture.alpha ? heic_alpha(sx, sy) : top;
      for (const int value : {grey, grey, grey, alpha}) {
        if (fixture.bits > 8) {
          const auto wide = static_cast<std::uint16_t>((static_cast<std::uint32_t>(value) * 65535u + top / 2) / top);
          out.append(reinterpret_cast<const char*>(&wide), 2);
        } else {
          out.push_back(static_cast<char>(value));
        }
      }
    }
  }
  return out;
}

}  // namespace tessary::test
