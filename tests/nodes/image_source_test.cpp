#include "nodes/image_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/value_json.hpp"
#include "image_io/image_encode.hpp"
#include "image_io/image_store.hpp"
#include "nodes/catalogue.hpp"
#include "support/graph_run_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Value;
using executor::NodeContext;
using executor::testing::RecordingContext;
using executor::testing::TestServices;
using image_io::ImageResult;
using image_io::PixelArray;

// A BGRA picture: each pixel's colour from its place, alpha `alpha`.
PixelArray picture(int width, int height, int bit_depth, unsigned alpha) {
  PixelArray pixels(height, width, bit_depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned values[4] = {static_cast<unsigned>(x * 40), static_cast<unsigned>(y * 40), 200u, alpha};
      for (int c = 0; c < 4; ++c) {
        if (bit_depth == 16) {
          reinterpret_cast<std::uint16_t*>(pixels.row(y))[4 * x + c] = static_cast<std::uint16_t>(values[c] * 257);
        } else {
          pixels.row(y)[4 * x + c] = static_cast<std::uint8_t>(values[c]);
        }
      }
    }
  }
  return pixels;
}

core::Mapping source_params(const Json& document) { return core::value_from_json(document).as_mapping(); }

class ImageSourceTest : public ::testing::Test {
 protected:
  NodeContext context() {
    NodeContext::Setup setup;
    setup.job_context = &run_;
    setup.item = executor::EventItem{.node_id = "source-1", .index = 0, .count = 1};
    return NodeContext(std::move(setup));
  }

  fs::path write_image(const std::string& name, const PixelArray& pixels, const char* format = "png") {
    const fs::path path = stores_.temp / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    image_io::encode_image(image_io::CodecImage::view(pixels), format, {}, fd);
    ::close(fd);
    return path;
  }

  Value run(const Json& params) {
    NodeContext node = context();
    return image_source_handler(node, source_params(params), {});
  }

  TestServices stores_;
  RecordingContext run_{stores_.services()};
};

TEST_F(ImageSourceTest, BadPathsFailWithTheirMessages) {
  const fs::path folder = stores_.temp / "a-folder";
  fs::create_directories(folder);
  const struct {
    Json path;
    const char* kind;
    std::string message;
  } cases[] = {
      {"", "ValueError", "Choose an image file."},
      {"  \t ", "ValueError", "Choose an image file."},
      {"relative/photo.png", "ValueError", "File paths must be absolute: relative/photo.png"},
      {(stores_.temp / "missing.png").string(), "FileNotFoundError", (stores_.temp / "missing.png").string()},
      {folder.string(), "ValueError", "Image source is not a regular file: " + folder.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.dump());
    const auto outcome = test::outcome_of([&] { run({{"path", c.path}}); });
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_NE(outcome.message.find(c.message), std::string::npos) << outcome.message;
  }
}

TEST_F(ImageSourceTest, WithoutAlphaSettingsTheImageComesAlone) {
  const fs::path file = write_image("photo.png", picture(3, 2, 8, 255));
  const Value result = run({{"path", "  " + file.string() + " "}});
  ASSERT_TRUE(image_io::is_image_result(result));
  const ImageResult image = ImageResult::from_value(result);
  EXPECT_TRUE(image.is_source_backed());
  EXPECT_EQ(image.name, "photo.png");
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  // A toggle without a chosen file still gives the image alone.
  EXPECT_TRUE(image_io::is_image_result(run({{"path", file.string()}, {"alpha_enabled", true}})));
}

TEST_F(ImageSourceTest, AnAlphaSourceGivesThreeOutputs) {
  const fs::path mask_file = write_image("mask.png", picture(2, 2, 8, 255));
  const fs::path other_mask = write_image("other-mask.png", picture(2, 2, 8, 255));
  for (const int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    const fs::path file = write_image("photo" + std::to_string(depth) + ".png", picture(4, 3, depth, 255));
    // A path set without the toggle turns alpha on; the resolved path wins.
    const Value result = run({{"path", file.string()},
                              {"alpha_enabled", false},
                              {"alpha_path", other_mask.string()},
                              {"alpha_resolved_path", " " + mask_file.string()}});
    ASSERT_TRUE(result.kind() == Value::Kind::Mapping);
    const auto& outputs = result.as_mapping();
    const ImageResult image = ImageResult::from_value(*outputs.find("image"));
    const ImageResult alpha = ImageResult::from_value(*outputs.find("alpha"));
    const ImageResult new_alpha = ImageResult::from_value(*outputs.find("new_alpha"));
    EXPECT_EQ(image.name, file.filename().string());
    EXPECT_EQ(alpha.name, "alpha_" + file.filename().string());
    EXPECT_EQ(new_alpha.name, "alpha_" + file.filename().string());
    EXPECT_FALSE(alpha.has_alpha);
    EXPECT_EQ(alpha.bit_depth, depth);
    // An image without transparency: its alpha picture is white and opaque.
    const PixelArray pixels = stores_.image_store.load(alpha);
    const unsigned full = depth == 16 ? 65535u : 255u;
    for (int y = 0; y < pixels.height(); ++y) {
      for (int x = 0; x < pixels.width() * 4; ++x) {
        const unsigned sample =
            depth == 16 ? reinterpret_cast<const std::uint16_t*>(pixels.row(y))[x] : pixels.row(y)[x];
        ASSERT_EQ(sample, full);
      }
    }
  }
}

TEST_F(ImageSourceTest, TheAlphaPictureCarriesTheImagesTransparency) {
  const fs::path file = write_image("see-through.png", picture(2, 2, 8, 100));
  const fs::path mask = write_image("mask.png", picture(2, 2, 8, 255));
  const Value result = run({{"path", file.string()}, {"alpha_path", mask.string()}});
  const ImageResult alpha = ImageResult::from_value(*result.as_mapping().find("alpha"));
  const PixelArray pixels = stores_.image_store.load(alpha);
  EXPECT_EQ(pixels.row(1)[0], 100);
  EXPECT_EQ(pixels.row(1)[1], 100);
  EXPECT_EQ(pixels.row(1)[2], 100);
  EXPECT_EQ(pixels.row(1)[3], 255);
}

TEST_F(ImageSourceTest, AnUndecodableAlphaSourceFailsWhenAlphaIsWanted) {
  const fs::path file = write_image("photo.png", picture(2, 2, 8, 255));
  const fs::path broken = stores_.temp / "broken.png";
  test::spit(broken, "not an image at all");
  EXPECT_ANY_THROW(run({{"path", file.string()}, {"alpha_path", broken.string()}}));
}

TEST_F(ImageSourceTest, HashersFingerprintTheFilesTheHandlerReads) {
  const fs::path file = write_image("photo.png", picture(2, 2, 8, 255));
  const fs::path mask = write_image("mask.png", picture(2, 2, 8, 255));
  const fs::path other = write_image("other.png", picture(2, 2, 8, 255));
  const auto hashes = [](const Json& params) { return source_asset_hashes(source_params(params), {}); };

  // A blank path hashes nothing, so the handler's own message is the one seen.
  EXPECT_TRUE(hashes({{"path", "   "}}).empty());
  const auto one = hashes({{"path", " " + file.string() + "\n"}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], image_io::source_fingerprint(file).digest);
  // The resolved alpha path wins over the picked one, as in the handler.
  const auto two =
      hashes({{"path", file.string()}, {"alpha_path", other.string()}, {"alpha_resolved_path", mask.string()}});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], image_io::source_fingerprint(mask).digest);
  // Relative paths are refused, "~" expands to the home folder.
  EXPECT_THROW(hashes({{"path", "photo.png"}}), ValueError);
  test::ScopedEnvironment home;
  home.set("HOME", stores_.temp.path().string());
  EXPECT_EQ(hashes({{"path", "~/photo.png"}}), one);

  // Touching the file changes its fingerprint although the pixels are the same.
  const auto before = hashes({{"path", file.string()}});
  const auto later = fs::last_write_time(file) + std::chrono::seconds(5);
  fs::last_write_time(file, later);
  EXPECT_NE(hashes({{"path", file.string()}}), before);
}

TEST_F(ImageSourceTest, ReferenceAndRoughMaskHashersReadTheirParameters) {
  const fs::path a = write_image("a.png", picture(2, 2, 8, 255));
  const fs::path b = write_image("b.png", picture(2, 2, 8, 255));
  const Json images =
      Json::array({a.string(), {{"path", b.string()}, {"id", "x"}}, {{"path", "  "}}, 7, {{"id", "y"}}});
  EXPECT_EQ(reference_paths(source_params({{"images", images}})), (std::vector<std::string>{a.string(), b.string()}));
  const auto refs = reference_asset_hashes(source_params({{"images", images}}), {});
  EXPECT_EQ(refs,
            (std::vector<std::string>{image_io::source_fingerprint(a).digest, image_io::source_fingerprint(b).digest}));
  // An empty text entry is used as a path and fails.
  EXPECT_THROW(reference_asset_hashes(source_params({{"images", Json::array({""})}}), {}), ValueError);
  EXPECT_TRUE(rough_mask_asset_hashes(source_params({{"rough_mask_path", " "}}), {}).empty());
  EXPECT_EQ(rough_mask_asset_hashes(source_params({{"rough_mask_path", " " + a.string()}}), {}).size(), 1u);
}

TEST_F(ImageSourceTest, RunsThroughTheExecutorAndIsCachedUntilTheFileChanges) {
  const fs::path file = write_image("photo.jpg", picture(8, 8, 8, 255), "jpg");
  executor::testing::ExecutorHarness harness({image_source_definition()});
  const Json graph = {
      {"nodes", Json::array({{{"id", "in"}, {"type", "image_source"}, {"params", {{"path", file.string()}}}}})},
      {"edges", Json::array()}};
  executor::ExecuteOptions options;
  options.job_context = &run_;
  const auto first = harness.executor->execute(graph, options);
  ASSERT_EQ(first.status, executor::RunStatus::done);
  const ImageResult image = ImageResult::from_value(first.output("in", "image").at(0));
  EXPECT_EQ(image.width, 8);
  EXPECT_EQ(harness.executor->execute(graph, options).cached_items, 1);
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  EXPECT_EQ(harness.executor->execute(graph, options).cached_items, 0);
}

TEST(ImageSourceDeclaration, MatchesTheCatalogue) {
  const auto definition = image_source_definition();
  EXPECT_EQ(definition->label(), "Image Input");
  EXPECT_EQ(definition->category(), "IO");
  EXPECT_TRUE(definition->inputs().empty());
  ASSERT_EQ(definition->outputs().size(), 3u);
  EXPECT_EQ(definition->outputs()[2].name(), "new_alpha");
  std::vector<std::string> names;
  for (const auto& param : definition->params()) names.push_back(param.name());
  EXPECT_EQ(names, (std::vector<std::string>{"path", "source_kind", "alpha_enabled", "alpha_path",
                                             "alpha_referenced_node_id", "alpha_referenced_output_id",
                                             "alpha_resolved_path", "alpha_preview", "alpha_ramp"}));
  // The ramp default keeps its positions as floats.
  EXPECT_TRUE(DEFAULT_ALPHA_RAMP()["stops"][1]["position"].is_number_float());
  EXPECT_TRUE(static_cast<bool>(definition->fields().asset_hasher));
}

}  // namespace
}  // namespace tessary::nodes
