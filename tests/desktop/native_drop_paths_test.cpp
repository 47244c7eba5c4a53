// Matching the toolkit's dropped paths to the page's drop: by count and
// names, in order, within one second of the drop, once; a drop WebKitGTK
// gave no file objects takes the toolkit's whole list.
#include "desktop/native_drop_paths.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/native_media_handoff_broker.hpp"
#include "desktop/page_contract.hpp"

namespace tessary::desktop::native_drop_paths_test {

using core::Json;

Json page_drop(std::initializer_list<const char*> names) {
  Json files = Json::array();
  for (const char* name : names) files.push_back({{"name", name}, {"size", 1}});
  return {{"type", "drop"}, {"isTrusted", true}, {"altKey", false}, {"dataTransfer", {{"files", files}}}};
}

bool has_paths(const Json& message) {
  for (const auto& file : message["dataTransfer"]["files"]) {
    if (!file.contains(NATIVE_FILE_PATH_KEY)) return false;
  }
  return true;
}

TEST(NativeDropPathsTest, ADropMatchesByCountAndNamesWithinASecondOnce) {
  double now = 10.0;
  NativeDropPaths paths([&] { return now; });
  const std::string list = "file:///tmp/a%20b.png\r\nfile:///home/u/c.mov\r\n";
  paths.record_uri_list(list);
  now += 1.0;
  const Json matched = paths.attach_paths(page_drop({"a b.png", "c.mov"}));
  EXPECT_EQ(matched["dataTransfer"]["files"][0][NATIVE_FILE_PATH_KEY], "/tmp/a b.png");
  EXPECT_EQ(matched["dataTransfer"]["files"][1][NATIVE_FILE_PATH_KEY], "/home/u/c.mov");
  EXPECT_FALSE(has_paths(paths.attach_paths(page_drop({"a b.png", "c.mov"}))));  // used up

  const struct {
    double later;
    Json message;
  } misses[] = {
      {1.01, page_drop({"a b.png", "c.mov"})},  // too late
      {0.0, page_drop({"a b.png"})},            // another count
      {0.0, page_drop({"c.mov", "a b.png"})},   // another order
      {0.0, Json{{"type", "drop"}}},            // no files at all
  };
  for (const auto& miss : misses) {
    paths.record_uri_list(list);
    now += miss.later;
    const Json left = paths.attach_paths(miss.message);
    if (left.contains("dataTransfer")) {
      EXPECT_FALSE(has_paths(left));
    }
    EXPECT_EQ(left.size(), miss.message.size());
  }
}

// The page's drop as WebKitGTK gives it: a URI list without file objects.
TEST(NativeDropPathsTest, ADropWithoutFileObjectsTakesTheWholeListOnce) {
  double now = 10.0;
  NativeDropPaths paths([&] { return now; });
  paths.record_uri_list("file:///tmp/a%20b.png\r\nhttps://example.com/x.png\r\nfile:///home/u/%C3%A9.mov\r\n");
  const Json matched = paths.attach_paths(page_drop({}));
  EXPECT_EQ(matched["dataTransfer"]["files"], (Json{{{"name", "a b.png"}, {NATIVE_FILE_PATH_KEY, "/tmp/a b.png"}},
                                                    {{"name", "é.mov"}, {NATIVE_FILE_PATH_KEY, "/home/u/é.mov"}}}));
  EXPECT_EQ(paths.attach_paths(page_drop({}))["dataTransfer"]["files"], Json::array());  // used up

  // A list of no local file gives none.
  paths.record_uri_list("https://example.com/x.png\r\n");
  EXPECT_EQ(paths.attach_paths(page_drop({}))["dataTransfer"]["files"], Json::array());

  // A gesture's most files, and more: at most one past the cap is kept, so
  // the broker sees the drop as too many rather than a cut list.
  for (const std::size_t count :
       {MAX_NATIVE_MEDIA_HANDOFF_FILES, MAX_NATIVE_MEDIA_HANDOFF_FILES + 1, MAX_NATIVE_MEDIA_HANDOFF_FILES + 100}) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += "file:///tmp/" + std::to_string(i) + ".png\r\n";
    paths.record_uri_list(list);
    const Json files = paths.attach_paths(page_drop({}))["dataTransfer"]["files"];
    EXPECT_EQ(files.size(), std::min(count, MAX_NATIVE_MEDIA_HANDOFF_FILES + 1)) << count;
    EXPECT_EQ(files.back()[NATIVE_FILE_PATH_KEY], "/tmp/" + std::to_string(files.size() - 1) + ".png");
  }
}

// The list comes as the pointer enters the view; the second runs from the
// moment the user lets go, however long the drag hovered first.
TEST(NativeDropPathsTest, TheSecondRunsFromTheDrop) {
  double now = 10.0;
  NativeDropPaths paths([&] { return now; });
  const std::string list = "file:///tmp/a.png\r\n";
  paths.record_uri_list(list);
  now += 30.0;
  paths.mark_dropped();
  now += 1.0;
  EXPECT_TRUE(has_paths(paths.attach_paths(page_drop({"a.png"}))));

  paths.record_uri_list(list);
  now += 1.5;
  EXPECT_FALSE(has_paths(paths.attach_paths(page_drop({"a.png"}))));  // no drop came
  paths.mark_dropped();
  now += 1.01;
  EXPECT_FALSE(has_paths(paths.attach_paths(page_drop({"a.png"}))));  // too late after it
  // Once used, a later drop renews nothing.
  paths.mark_dropped();
  EXPECT_TRUE(has_paths(paths.attach_paths(page_drop({"a.png"}))));
  paths.mark_dropped();
  EXPECT_FALSE(has_paths(paths.attach_paths(page_drop({"a.png"}))));
}

}  // namespace tessary::desktop::native_drop_paths_test
