// node_handler_support.hpp — calling node handlers directly, with a real
// profile, image store and files written by the test.
//
// `NodeHandlerFixture` owns the stores of a fresh profile and a recording
// run context; `context()` makes the node context a handler receives (with
// the media library's tool lookup), `write_picture` writes a PNG or JPEG of
// a given size and colour, and `params_of` turns a JSON object into the
// parameter mapping a handler is given.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/value_json.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_result.hpp"
#include "image_io/pixel_array.hpp"
#include "media/video_tool_lookup.hpp"
#include "support/graph_run_support.hpp"

namespace tessary::test {

inline core::Mapping params_of(const nlohmann::ordered_json& document) {
  return core::value_from_json(document).as_mapping();
}

// A BGRA picture of one colour.
inline image_io::PixelArray solid_picture(int width, int height, std::uint8_t blue, std::uint8_t green,
                                          std::uint8_t red, std::uint8_t alpha = 255) {
  image_io::PixelArray pixels(height, width, 8);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = pixels.row(y) + 4 * x;
      p[0] = blue;
      p[1] = green;
      p[2] = red;
      p[3] = alpha;
    }
  }
  return pixels;
}

inline void write_picture(const std::filesystem::path& path, const image_io::PixelArray& pixels,
                          const char* format = "png") {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  image_io::encode_image(image_io::CodecImage::view(pixels), format, {}, fd);
  ::close(fd);
}

class NodeHandlerFixture : public ::testing::Test {
 protected:
  executor::NodeContext context(const std::string& node_id = "node-1") {
    executor::NodeContext::Setup setup;
    setup.job_context = &run_;
    setup.item = executor::EventItem{.node_id = node_id, .index = 0, .count = 1};
    setup.resolve_tool = [](std::string_view name, std::string_view configured) {
      return media::resolve_tool(name, configured);
    };
    return executor::NodeContext(std::move(setup));
  }

  std::filesystem::path file(const std::string& name) const { return stores_.temp / name; }

  image_io::ImageResult reference(const std::filesystem::path& path) {
    return stores_.image_store.reference(path, path.filename().string());
  }

  executor::testing::TestServices stores_;
  executor::testing::RecordingContext run_{stores_.services()};
};

}  // namespace tessary::test
