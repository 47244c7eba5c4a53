// heic_release_fixtures.hpp — the three HEIC release fixtures of the video
// smoke check (the writer the build itself runs, tools/heic_release_fixtures)
// and the pixels they must decode to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heic_release_fixtures/heic_fixture_writer.hpp"

namespace tessary::test {

using heic_fixtures::heic_alpha;
using heic_fixtures::heic_grey;
using heic_fixtures::heic_release_fixtures;
using heic_fixtures::heic_release_icc;
using heic_fixtures::HeicReleaseFixture;

// Writes "<name>.heic" of `fixture` into `folder` (the alpha fixture
// without its profile unless `with_profile`) with the build's own writer.
inline void write_heic_release_fixture(const std::filesystem::path& folder, const HeicReleaseFixture& fixture,
                                       bool with_profile = true) {
  const std::string failure = heic_fixtures::encode_heic_release_fixture(folder, fixture, with_profile);
  ASSERT_EQ(failure, "");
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
