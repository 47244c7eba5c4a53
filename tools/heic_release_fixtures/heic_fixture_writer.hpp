// heic_fixture_writer.hpp — the three HEIC release fixtures of the packaged
// video check, written with libheif alone.
//
// The build runs `write_heic_release_fixtures` to make them (they are
// installed under share/tessary/release-fixtures/heic); tests write them, or
// altered ones, with the same code. Each is a grey ramp encoded losslessly in
// 4:4:4 (grey survives the colour conversion exactly), so what a decoder must
// give is known without decoding: "alpha" (16 x 16, 8-bit, an alpha ramp of
// its own and an ICC profile), "depth" (16 x 16, 10-bit samples) and
// "rotated" (24 x 16, with a quarter turn clockwise recorded in the
// container, so it decodes 16 x 24).
//
// Header-only and free of the project's libraries, so the build-time tool
// compiles in a moment. No state; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <libheif/heif.h>

#include "heic_release_fixtures/small_icc_profile.hpp"

namespace tessary::heic_fixtures {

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

// The alpha fixture's ICC profile.
inline std::string heic_release_icc() { return small_icc_profile("RGB ", 49); }

inline int heic_grey(int x, int y, int bits) { return ((x * 37 + y * 11) * 13) % (1 << bits); }
inline int heic_alpha(int x, int y) { return ((x * 5 + y * 29) * 7 + 3) % 256; }

// An RGB image of interleaved samples (RGB or RGBA; 8 bits, or more in
// little-endian 16-bit words) with its one plane; the caller fills the plane
// and releases the image.
struct InterleavedImage {
  heif_image* image = nullptr;
  std::uint8_t* plane = nullptr;
  int stride = 0;
};

inline InterleavedImage new_interleaved_image(int width, int height, int bits, bool alpha) {
  const bool wide = bits > 8;
  const heif_chroma chroma = wide ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                  : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  InterleavedImage out;
  heif_image_create(width, height, heif_colorspace_RGB, chroma, &out.image);
  heif_image_add_plane(out.image, heif_channel_interleaved, width, height, bits);
  out.plane = heif_image_get_plane(out.image, heif_channel_interleaved, &out.stride);
  return out;
}

// Writes "<name>.heic" of `fixture` into `folder` (the alpha fixture without
// its profile unless `with_profile`); libheif's message on failure, else "".
inline std::string encode_heic_release_fixture(const std::filesystem::path& folder, const HeicReleaseFixture& fixture,
                                               bool with_profile = true) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  const heif_error found = heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  if (found.code != heif_error_Ok) {
    heif_context_free(context);
    return found.message;
  }
  heif_encoder_set_lossless(encoder, 1);
  heif_encoder_set_parameter_string(encoder, "chroma", "444");
  const bool wide = fixture.bits > 8;
  const int channels = fixture.alpha ? 4 : 3;
  const InterleavedImage interleaved =
      new_interleaved_image(fixture.width, fixture.height, fixture.bits, fixture.alpha);
  heif_image* image = interleaved.image;
  std::uint8_t* plane = interleaved.plane;
  const int stride = interleaved.stride;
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
  return written.code == heif_error_Ok ? std::string() : std::string(written.message);
}

}  // namespace tessary::heic_fixtures
