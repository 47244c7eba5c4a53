/*
 * Checks how saved and connected media become a batch: entries are turned into items, filtered and
 * ordered by key, and then given out as separate lists of images and videos. The selection rules
 * are tested on paths that need not exist, while the later tests write real files, because outputs
 * and hashes depend on their content. batch_outputs takes an optional node context; without one it
 * plans, with one it runs, and the tests compare what the two give. The last tests cover handles
 * reached through links and files that may not be read.
 */
#include "nodes/batch_media.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/value_shapes.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_store.hpp"
#include "media/clip.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::nodes {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Value;
using image_io::ImageResult;
using test::params_of;

// Gives each item's key by the rule that exclusion and order use: the id if it is non-empty text,
// otherwise the path. An item without such an id must have a text path, as the pointer is then
// used unchecked.
std::vector<std::string> keys_of(const std::vector<Value>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    const Value* id = core::mapping_entry(item, "id");
    const Value* path = core::mapping_entry(item, "path");
    out.push_back(id != nullptr && id->is_text() && !id->as_text().empty() ? id->as_text() : path->as_text());
  }
  return out;
}

TEST(FolderInputSelection, InventoryKindsExclusionAndOrderTable) {
  // Five of the eight entries survive. A bare string counts as a path; the empty path, the number
  // and the null are dropped without an error.
  const Json images = Json::array({"/m/a.png", Json{{"path", "/m/b.MOV"}}, Json{{"path", ""}}, 7, nullptr,
                                   Json{{"id", "c"}, {"path", "/m/c.jpg"}}, Json{{"path", "/m/d.txt"}},
                                   Json{{"path", "/m/e.bin"}, {"kind", "video"}}});
  const auto inventory_items = inventory(params_of({{"images", images}}));
  ASSERT_EQ(keys_of(inventory_items), (std::vector<std::string>{"/m/a.png", "/m/b.MOV", "c", "/m/d.txt", "/m/e.bin"}));
  std::vector<std::string> kinds;
  // The kind comes from the extension whatever its case, so .MOV is a video. A saved kind goes
  // first, which makes e.bin a video, and an unknown extension such as .txt gives an empty kind
  // but keeps its item.
  for (const auto& item : inventory_items) kinds.push_back(item_kind(item));
  EXPECT_EQ(kinds, (std::vector<std::string>{"image", "video", "image", "", "video"}));

  const struct {
    const char* name;
    Json excluded, order;
    std::vector<std::string> keys;
  } cases[] = {
      {"as saved", Json::array(), Json::array(), {"/m/a.png", "/m/b.MOV", "c", "/m/d.txt", "/m/e.bin"}},
      {"a path excludes", Json::array({"/m/a.png"}), Json::array(), {"/m/b.MOV", "c", "/m/d.txt", "/m/e.bin"}},
      {"an id excludes, its path does not",
       Json::array({"c", "/m/a.png", "/m/c.jpg"}),
       Json::array(),
       {"/m/b.MOV", "/m/d.txt", "/m/e.bin"}},
      {"one listed key goes first",
       Json::array(),
       Json::array({"c"}),
       {"c", "/m/a.png", "/m/b.MOV", "/m/d.txt", "/m/e.bin"}},
      {"listed keys in their order, unknown ones ignored",
       Json::array(),
       Json::array({"/m/e.bin", "zzz", "/m/a.png"}),
       {"/m/e.bin", "/m/a.png", "/m/b.MOV", "c", "/m/d.txt"}},
      {"non-text keys ignored",
       Json::array({1, nullptr}),
       Json::array({2, "c"}),
       {"c", "/m/a.png", "/m/b.MOV", "/m/d.txt", "/m/e.bin"}},
  };
  // Each case starts from the same saved entries. Listed keys that match an item move to the front
  // in the order of the list, and the rest follow as saved: with e.bin, zzz and a.png listed, the
  // result is e.bin, a.png, then b.MOV, c and d.txt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items =
        selected_items(params_of({{"images", images}, {"excluded_ids", c.excluded}, {"item_order", c.order}}), {});
    EXPECT_EQ(keys_of(items), c.keys);
  }
}

class FolderInput : public test::NodeHandlerFixture {};

TEST_F(FolderInput, ConnectedItemsTakeTheirKeysOrTheirPaths) {
  const fs::path a = file("a.png");
  const fs::path b = file("b.png");
  test::write_picture(a, test::solid_picture(4, 3, 1, 2, 3));
  test::write_picture(b, test::solid_picture(4, 3, 1, 2, 3));
  core::Mapping inputs;
  inputs.set("image", Value(core::List{reference(a).to_value(), reference(b).to_value()}));
  // No keys are supplied, so each connected image gets one made from its path. The expected text
  // uses the canonical path, because the temporary folder may itself be reached through a link.
  const auto unnamed = selected_items(params_of({{"images", Json::array()}}), inputs);
  EXPECT_EQ(keys_of(unnamed), (std::vector<std::string>{"connected:" + fs::canonical(a).string(),
                                                        "connected:" + fs::canonical(b).string()}));
  const auto keyed =
      selected_items(params_of({{"connected_image_keys", Json::array({"connected:e1:0", "connected:e1:1"})},
                                {"excluded_ids", Json::array({"connected:e1:0"})}}),
                     inputs);
  // Keys belong to the connected images by position: the first names a.png and is excluded, so
  // only the second is left.
  EXPECT_EQ(keys_of(keyed), (std::vector<std::string>{"connected:e1:1"}));
  // Connected images pass through unchanged.
  auto node = context();
  const Value outputs = batch_outputs(params_of({{"connected_image_keys", Json::array({"k0", "k1"})}}), inputs, &node);
  EXPECT_EQ(core::list_items(*outputs.as_mapping().find("image"))->size(), 2u);
}

TEST_F(FolderInput, OutputsWithAndWithoutARunAndTheAssetHashes) {
  const fs::path a = file("a.png");
  test::write_picture(a, test::solid_picture(5, 3, 1, 2, 3));
  const fs::path clip = file("clip.mp4");
  test::write_mp4(clip, {.width = 32, .height = 16});
  const fs::path notes = file("notes.txt");
  test::spit(notes, "x");
  // The last entry repeats the first one's path under another name. Repeated paths are not merged,
  // so two images are expected below, next to one video; the text file goes to neither output.
  const core::Mapping params = params_of({{"images", Json::array({a.string(), clip.string(), notes.string(),
                                                                  Json{{"path", a.string()}, {"name", "Named"}}})}});
  auto node = context();
  // The cast is needed because the elements of a braced list in a range-for must all have one
  // type, and a plain nullptr has its own.
  for (graph::NodeContext* context : {static_cast<graph::NodeContext*>(nullptr), &node}) {
    SCOPED_TRACE(context == nullptr ? "plan" : "run");
    const Value outputs = batch_outputs(params, {}, context);
    const auto& images = *core::list_items(*outputs.as_mapping().find("image"));
    const auto& videos = *core::list_items(*outputs.as_mapping().find("video"));
    // The sizes are asserted, not just expected, because the lines below index into both lists.
    ASSERT_EQ(images.size(), 2u);
    ASSERT_EQ(videos.size(), 1u);
    const ImageResult first = ImageResult::from_value(images[0]);
    EXPECT_TRUE(first.is_source_backed());
    EXPECT_EQ(first.width, 5);
    EXPECT_EQ(first.height, 3);
    // The saved name is applied only in a run; a plan shows the file's name.
    EXPECT_EQ(ImageResult::from_value(images[1]).name, context == nullptr ? "a.png" : "Named");
    const media::Clip video = media::Clip::from_value(videos[0]);
    // A clip's name leaves out the extension, while the planned image above keeps it.
    EXPECT_EQ(video.name(), "clip");
  }
  // Every inventory file counts, the text file included.
  EXPECT_EQ(media_asset_hashes(params, {}).size(), 4u);
  core::Mapping with_folder;
  with_folder.set("folder", Value(core::Mapping()));
  // A connected folder port turns the hashes off even though its value is empty and the saved
  // images are still there.
  EXPECT_TRUE(media_asset_hashes(params, with_folder).empty());
  EXPECT_EQ(test::outcome_of([&] {
              media_asset_hashes(params_of({{"images", Json::array({file("gone.png").string()})}}), {});
            }).kind,
            "FileNotFoundError");
}

TEST_F(FolderInput, PlannedHandlesHaveTheRunsIdentityThroughLinkedFolders) {
  const fs::path real = file("real");
  fs::create_directories(real);
  const fs::path a = real / "a.png";
  test::write_picture(a, test::solid_picture(5, 3, 1, 2, 3));
  fs::create_symlink(real, file("linked"));
  fs::create_symlink(a, real / "link.png");
  // Four spellings of one file: direct, through a linked folder, through that link and back with
  // "..", and through a link to the file itself.
  const std::vector<std::string> paths = {a.string(), (file("linked") / "a.png").string(),
                                          (file("linked") / ".." / "real" / "a.png").string(),
                                          (real / "link.png").string()};
  Json images = Json::array();
  for (const auto& path : paths) images.push_back(path);
  const Value outputs = batch_outputs(params_of({{"images", images}}), {});
  const auto& planned = *core::list_items(*outputs.as_mapping().find("image"));
  // Spellings of the same file stay separate items, one for each entry, which the lookup by index
  // below relies on.
  ASSERT_EQ(planned.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const ImageResult image = ImageResult::from_value(planned[i]);
    EXPECT_EQ(image.path, fs::canonical(a));
    // The fingerprint is taken from the path as it was written, while the handle has the canonical
    // one, so both must lead to the same digest.
    EXPECT_EQ(image.content_sha256, image_io::source_fingerprint(paths[i]).digest);
  }
}

TEST_F(FolderInput, UnreadableFilesFailWhenTheirPixelsOrProbeAreNeeded) {
  const fs::path a = file("private.png");
  test::write_picture(a, test::solid_picture(5, 3, 1, 2, 3));
  const fs::path clip = file("private.mp4");
  test::write_mp4(clip);
  ::chmod(stores_.temp.path().c_str(), 0755);
  ::chmod(a.c_str(), 0);
  ::chmod(clip.c_str(), 0);
  // Root is not bound by mode bits, so the checks below run as an unprivileged user. The temporary
  // folder is opened to 0755 so that this user can reach the files, and it is their own mode 0
  // that refuses the read.
  const core::Mapping image_only = params_of({{"images", Json::array({a.string()})}});
  const core::Mapping video_only = params_of({{"images", Json::array({clip.string()})}});
  // The image handle is made from the fingerprint alone; its decode is refused.
  EXPECT_EQ(test::outcome_as_unprivileged([&] {
              const Value outputs = batch_outputs(image_only, {});
              const ImageResult image =
                  ImageResult::from_value(core::list_items(*outputs.as_mapping().find("image"))->front());
              EXPECT_EQ(image.width, 0);  // the header could not be read
              // The handle exists although its size is unknown; the refusal comes when the pixels
              // are decoded.
              image_io::read_source(image.path);
            }).kind,
            "PermissionError");
  // A video has to be probed to build its output, so here batch_outputs itself already fails.
  EXPECT_EQ(test::outcome_as_unprivileged([&] { batch_outputs(video_only, {}); }).kind, "PermissionError");
}

}  // namespace
}  // namespace tessary::nodes
