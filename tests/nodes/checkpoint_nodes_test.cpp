#include "nodes/checkpoint_nodes.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "image_io/image_descriptor.hpp"
#include "image_io/image_store.hpp"
#include "nodes/session_replay.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Value;
using image_io::ImageResult;
using test::params_of;

class CheckpointNodes : public test::NodeHandlerFixture {
 protected:
  ImageResult source_image(const std::string& name, std::uint8_t red = 7) {
    const fs::path path = file(name);
    test::write_picture(path, test::solid_picture(3, 2, 1, 2, red));
    return reference(path);
  }
  static core::Mapping inputs(std::initializer_list<std::pair<const char*, Value>> values) {
    core::Mapping out;
    for (const auto& [name, value] : values) out.set(name, value);
    return out;
  }
};

TEST_F(CheckpointNodes, CacheCapturesAStoredRecordThenReplaysIt) {
  const ImageResult source = source_image("a.png");
  auto node = context();
  const ImageResult captured = ImageResult::from_value(
      cache_handler(node, params_of({{"checkpoint", Json::object()}}), inputs({{"image", source.to_value()}})));
  EXPECT_FALSE(captured.is_source_backed());
  EXPECT_EQ(captured.path.extension(), ".npy");
  // The same pixels as the source.
  EXPECT_EQ(stores_.image_store.load(captured).size_bytes(), stores_.image_store.load(source).size_bytes());

  const Json checkpoint = image_io::image_descriptor(captured);
  fs::remove(file("a.png"));
  const ImageResult replayed =
      ImageResult::from_value(cache_handler(node, params_of({{"checkpoint", checkpoint}}), {}));
  EXPECT_EQ(replayed.content_sha256, captured.content_sha256);
  EXPECT_FALSE(cache_checkpoint_is_stale(checkpoint, stores_.paths));

  fs::remove(captured.path);
  EXPECT_TRUE(cache_checkpoint_is_stale(checkpoint, stores_.paths));
  EXPECT_EQ(test::outcome_of([&] {
              cache_handler(node, params_of({{"checkpoint", checkpoint}}), {});
            }).message,
            std::string(CACHE_CHECKPOINT_UNAVAILABLE));
}

TEST_F(CheckpointNodes, StaleCheckpointTable) {
  const struct {
    Json checkpoint;
    bool stale;
  } cases[] = {
      {Json::object(), false},
      {nullptr, false},
      {Json::array(), false},
      {Json{{"path", ""}}, false},
      {Json{{"path", 7}}, false},
      {Json{{"path", "/nowhere/x.npy"}}, true},
      {Json{{"path", (stores_.paths.images / "gone.npy").string()}, {"content_sha256", std::string(64, 'a')}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cache_checkpoint_is_stale(c.checkpoint, stores_.paths), c.stale) << c.checkpoint.dump();
}

TEST_F(CheckpointNodes, HandlersPassImagesOnOrFailWithTheirMessages) {
  const Value before = source_image("before.png", 1).to_value();
  const Value after = source_image("after.png", 2).to_value();
  auto node = context();
  EXPECT_EQ(compare_handler(node, {}, inputs({{"before", before}})), before);
  EXPECT_EQ(compare_handler(node, {}, inputs({{"before", before}, {"after", after}})), after);
  EXPECT_EQ(compare_handler(node, {}, inputs({{"before", before}, {"after", Value("text")}})), before);
  // Image Preview hands on the very same handle, source-backed and undecoded.
  EXPECT_EQ(image_preview_handler(node, {}, inputs({{"image", after}})), after);
  const struct {
    std::function<void()> call;
    std::string message;
  } failures[] = {
      {[&] { compare_handler(node, {}, {}); }, "Connect at least one image to use Compare downstream."},
      {[&] { image_preview_handler(node, {}, {}); }, "Connect an image to Image Preview."},
      {[&] {
         image_preview_handler(node, {}, inputs({{"image", Value(std::int64_t{3})}}));
       },
       "Connect an image to Image Preview."},
      {[&] {
         cache_handler(node, params_of({{"checkpoint", Json::object()}}), {});
       },
       "Connect an image to Cache for its first run."},
  };
  for (const auto& f : failures) EXPECT_EQ(test::outcome_of(f.call).message, f.message);
}

TEST_F(CheckpointNodes, DescriptorReaderOptions) {
  const ImageResult source = source_image("s.png");
  Json descriptor = image_io::image_descriptor(source);
  // Metadata that lies about the file is offered to the service's reader
  // only when it matches; the replay reader never offers it.
  descriptor["width"] = 999;
  descriptor.erase("name");
  auto node = context();
  const ImageResult replayed = cached_descriptor_image(node, core::value_from_json(descriptor), "session result");
  EXPECT_EQ(replayed.width, 3);
  EXPECT_EQ(replayed.name, "session result");
  EXPECT_EQ(session_batch_count(params_of({{"results", Json::array({1, 2, 3})}}), 0), 3);
  EXPECT_EQ(session_batch_count(params_of({{"results", Json::array()}}), 0), 1);
  EXPECT_EQ(session_batch_count(params_of({{"results", "x"}}), 0), 1);
  for (const Json& bad : {Json::object(), Json{{"path", ""}}, Json{{"path", nullptr}}, Json("text")}) {
    EXPECT_EQ(test::outcome_of([&] {
                cached_descriptor_image(node, core::value_from_json(bad), "replayed result 2");
              }).message,
              "The replayed result 2 image is unavailable.")
        << bad.dump();
  }
}

}  // namespace
}  // namespace tessary::nodes
