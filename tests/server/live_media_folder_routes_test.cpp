// Live media folders over HTTP: a folder granted through the store, listed
// and revealed through the routes, with the plain refusals.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app_state.hpp"
#include "sources/live_media_folders.hpp"
#include "support/app_on_loopback.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {
namespace fs = std::filesystem;
using core::Json;

// The folder holds two images, a video and a nested image, so one set of files separates the
// defaults from the query options: a plain request lists the two top-level images, while recursive
// with media_type=all lists four files.
TEST(LiveMediaFolderRoutes, ListsRevealsAndRefuses) {
  std::vector<fs::path> opened;
  test::TempDir media{"live-routes-media"};
  const fs::path folder = media.path() / "Shots";
  for (const char* name : {"b.png", "A.png", "clip.mov", "sub/deep.png"}) test::spit_with_parents(folder / name, name);
  test::AppOnLoopback service{"live-routes", [&](AppOptions& options) {
                                // A recorder stands in for the desktop opener, so the test can
                                // count calls and read the path. The vector is declared before the
                                // service because this lambda holds a reference to it.
                                options.open_folder = [&opened](const fs::path& path) { opened.push_back(path); };
                              }};
  const std::string id = service.app->state().live_media_folders->grant(folder)["folder_source"];
  const std::string base = "/api/live-media-folders/" + id;

  const auto plain = service.get(base);
  ASSERT_EQ(plain.status, 200);
  // This stops the test if the count is wrong, since the next line indexes the first item.
  ASSERT_EQ(plain.body["items"].size(), 2u);
  EXPECT_EQ(plain.body["items"][0]["name"], "A.png");
  EXPECT_EQ(service.get(base + "?recursive=true&media_type=all").body["items"].size(), 4u);

  const std::vector<std::pair<std::string, std::string>> refusals = {
      {base + "?media_type=images", "Choose images, videos or all media."},
      {"/api/live-media-folders/unknown", "Choose this folder again to allow live updates on this installation."},
  };
  for (const auto& [path, message] : refusals) {
    const auto answer = service.get(path);
    EXPECT_EQ(answer.status, 422) << path;
    EXPECT_EQ(answer.body, Json({{"detail", message}})) << path;
  }

  EXPECT_EQ(service.post(base + "/open", Json::object()).body, Json({{"opened", true}}));
  // The opener receives the canonical path, so the expected value is made canonical too; a
  // temporary directory can itself lie behind a link.
  EXPECT_EQ(opened, std::vector<fs::path>{fs::canonical(folder)});

  fs::rename(folder, media.path() / "moved");
  // A new directory at the old path must not inherit the grant. Without this line the case would
  // cover a missing path, not a replaced folder.
  fs::create_directories(folder);
  const auto gone = service.post(base + "/open", Json::object());
  EXPECT_EQ(gone.status, 422);
  EXPECT_EQ(gone.body,
            Json({{"detail", "Folder unavailable. The saved list is kept. Reconnect the folder to update it."}}));
  EXPECT_EQ(opened.size(), 1u);
}

// The opener only ever gets a path that still leads to the granted folder
// without a link: a linked parent keeps the folder's identity (so it still
// lists) but would let the opener show whatever the link points at later.
TEST(LiveMediaFolderRoutes, OpenRefusesAPathThroughALink) {
  std::vector<fs::path> opened;
  test::TempDir media{"live-routes-link"};
  const fs::path parent = media.path() / "parent";
  test::spit_with_parents(parent / "Shots" / "a.png", "a");
  test::AppOnLoopback service{"live-routes-link", [&](AppOptions& options) {
                                options.open_folder = [&opened](const fs::path& path) { opened.push_back(path); };
                              }};
  const std::string id = service.app->state().live_media_folders->grant(parent / "Shots")["folder_source"];
  fs::rename(parent, media.path() / "elsewhere");
  fs::create_directory_symlink(media.path() / "elsewhere", parent);
  // Availability is asserted first to show that the refusal below comes from the link in the path
  // and not from a lost folder.
  ASSERT_EQ(service.get("/api/live-media-folders/" + id).body["available"], true);
  const auto refused = service.post("/api/live-media-folders/" + id + "/open", Json::object());
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, Json({{"detail", "The storage folder cannot be a symbolic link or junction"}}));
  EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace tessary::server
