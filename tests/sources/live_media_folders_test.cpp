// Live media folders: grants, listing rules, order, identity across renames,
// the file cap, replaced folders, odd names and the trust store's approvals.
#include "sources/live_media_folders.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "sources/source_trust_store.hpp"
#include "support/test_support.hpp"

namespace tessary::sources {
namespace {
namespace fs = std::filesystem;
using core::Json;

class LiveFoldersTest : public ::testing::Test {
 protected:
  // Keeps the listing's own order, so comparing the result checks sorting as well as membership.
  // Call it only on a listing that has "items"; the one for an unavailable folder has none.
  std::vector<std::string> names(const Json& listing) {
    std::vector<std::string> result;
    for (const Json& item : listing["items"]) result.push_back(item["name"]);
    return result;
  }
  // Members initialise in declaration order, and the three below build their paths from this one,
  // so it has to stay first.
  test::TempDir temp{"live"};
  fs::path folder = temp / "Media";
  fs::path data = temp / "data";
  SourceTrustStore trust{data / "linked-sources.json"};
};

TEST_F(LiveFoldersTest, ListsMediaByRulesAndOrder) {
  for (const char* name : {"B.png", "a.png", "C.PNG", "clip.mp4", "notes.txt", ".hidden.png", "sub/deep.png",
                           ".secret/inside.png"})
    test::spit_with_parents(folder / name, name);
  // Both links point at things that are listed themselves. If links were followed, link.png would
  // join the images and deep.png would appear twice in the recursive scan.
  fs::create_symlink(folder / "a.png", folder / "link.png");
  fs::create_symlink(folder / "sub", folder / "linkdir");
  // The byte 0xff never occurs in valid UTF-8, so this name could not go into JSON text as it
  // stands; the expected lists leave it out.
  test::spit(folder / std::string("bad\xff.png"), "not utf-8");

  LiveMediaFolders live{data / "live-media-folders.json", trust};
  const Json granted = live.grant(folder);
  const std::string id = granted["folder_source"];
  EXPECT_EQ(granted["folder_name"], "Media");
  // Letter case is ignored in the order: plain byte order would put B.png and C.PNG before a.png.
  // The grant's own listing holds top-level images only, so clip.mp4 and deep.png are absent.
  EXPECT_EQ(names(granted), (std::vector<std::string>{"a.png", "B.png", "C.PNG"}));
  EXPECT_EQ(names(live.scan(id, false, "video")), std::vector<std::string>{"clip.mp4"});
  // The true flag descends into sub but not into .secret, and a nested file is listed by its bare
  // name.
  EXPECT_EQ(names(live.scan(id, true, "all")),
            (std::vector<std::string>{"a.png", "B.png", "C.PNG", "clip.mp4", "deep.png"}));
  const Json item = granted["items"][0];
  EXPECT_EQ(item["kind"], "image");
  EXPECT_EQ(item["source_kind"], "linked");
  EXPECT_EQ(item["id"].get<std::string>().size(), 24u);
  EXPECT_TRUE(trust.linked_sources()->count(fs::canonical(folder / "a.png").string()));

  // A second scan approves nothing new and leaves the list as it was.
  const auto before = fs::last_write_time(data / "linked-sources.json");
  // Text and modification time are both compared, because rewriting identical bytes would leave
  // the text equal and only move the time.
  const std::string text = test::slurp(data / "linked-sources.json");
  live.scan(id);
  EXPECT_EQ(test::slurp(data / "linked-sources.json"), text);
  EXPECT_EQ(fs::last_write_time(data / "linked-sources.json"), before);

  // Renamed and rewritten files keep their id.
  fs::rename(folder / "a.png", folder / "A0.png");
  test::spit(folder / "B.png", "rewritten, longer than before");
  const Json again = live.scan(id);
  // A0.png still sorts ahead of B.png, so indexes 0 and 1 refer to the same two files as in the
  // first listing.
  EXPECT_EQ(again["items"][0]["name"], "A0.png");
  EXPECT_EQ(again["items"][0]["id"], item["id"]);
  EXPECT_EQ(again["items"][1]["id"], granted["items"][1]["id"]);
  EXPECT_NE(again["items"][1]["revision"], granted["items"][1]["revision"]);

  // A second grant of the same folder gives other ids; both are kept.
  const Json second = live.grant(folder);
  EXPECT_NE(second["items"][0]["id"], again["items"][0]["id"]);
  // A new object over the same file knows only what was stored, so this finds the first grant on
  // disk after the second was added.
  LiveMediaFolders reread{data / "live-media-folders.json", trust};
  EXPECT_TRUE(reread.scan(id)["available"]);
  const std::string document = test::slurp(data / "live-media-folders.json");
  EXPECT_NE(document.back(), '\n');
  EXPECT_EQ(test::mode_of(data / "live-media-folders.json") & 0777, 0600u);
}

TEST_F(LiveFoldersTest, RefusesBadRequestsAndReplacedFolders) {
  fs::create_directories(folder);
  LiveMediaFolders live{data / "live-media-folders.json", trust};
  const std::string id = live.grant(folder)["folder_source"];
  test::expect_error<ValueError>([&] { live.scan(id, false, "images"); }, "Choose images, videos or all media.");
  test::expect_error<ValueError>([&] { live.scan("unknown"); },
                                 "Choose this folder again to allow live updates on this installation.");
  test::spit(temp / "file.png", "x");
  test::expect_error<ValueError>([&] { live.grant(temp / "file.png"); }, "Choose a regular folder.");
  EXPECT_THROW(live.grant(temp / "missing"), FileNotFoundError);

  // The old folder is moved, not deleted, so it still exists and the new one at the same path
  // cannot receive its inode number.
  fs::rename(folder, temp / "old");
  fs::create_directories(folder);
  const Json replaced = live.scan(id);
  EXPECT_EQ(replaced["available"], false);
  EXPECT_EQ(replaced["message"], "Folder unavailable. The saved list is kept. Reconnect the folder to update it.");
  // The key is missing rather than an empty list, which keeps an unavailable folder distinct from
  // an empty one. The grant itself stays stored.
  EXPECT_FALSE(replaced.contains("items"));
  EXPECT_NE(test::slurp(data / "live-media-folders.json").find(id), std::string::npos);
}

TEST_F(LiveFoldersTest, ListsFiveThousandFilesAndRefusesOneMore) {
  for (int i = 0; i < 5000; ++i) test::spit_with_parents(folder / ("f" + std::to_string(i) + ".png"), "");
  LiveMediaFolders live{data / "live-media-folders.json", trust};
  const Json listing = live.grant(folder);
  EXPECT_EQ(listing["items"].size(), 5000u);
  test::spit(folder / "one-more.png", "");
  // The limit is inclusive: 5,000 files pass and the 5,001st makes the whole scan fail instead of
  // shortening the list. Empty files count too.
  test::expect_error<ValueError>([&] { live.scan(listing["folder_source"]); },
                                 "This folder has more than 5,000 media files. Choose a smaller folder.");
}

TEST(MediaKind, ClassifiesByLowercaseExtension) {
  EXPECT_EQ(media_kind("a/B.JPG"), "image");
  EXPECT_EQ(media_kind("x.MoV"), "video");
  EXPECT_EQ(media_kind("x.txt"), std::nullopt);
  // A name that is only a dot and letters has no extension, as in std::filesystem, so it gets no
  // kind.
  EXPECT_EQ(media_kind(".png"), std::nullopt);
}

}  // namespace
}  // namespace tessary::sources
