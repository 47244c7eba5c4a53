// Moving removed generations' exports aside and back: which file is found,
// the free names both ways (also for a name taken just before the move), and
// every refusal answering nothing with nothing moved.
#include "cleanup/removed_generations.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "image_io/image_result.hpp"
#include "support/test_support.hpp"
#include "support/workflow_png.hpp"

namespace tessary::cleanup {
namespace {
namespace fs = std::filesystem;
using core::Json;
using std::chrono::seconds;

const std::string kRemoved(REMOVED_GENERATIONS_FOLDER);

Json workflow_with_node(const Json& id) { return {{"nodes", Json::array({{{"id", id}, {"type", "export"}}})}}; }

// An export named after the digest of its bytes, aged `age`; its digest.
std::string write_export(const fs::path& path_without_name, const std::string& bytes, const std::string& extension,
                         seconds age) {
  const std::string digest = core::sha256_hex(bytes);
  const fs::path path = path_without_name / (digest + extension);
  test::spit(path, bytes);
  test::age_file(path, age);
  return digest;
}

TEST(RemovedGenerations, MovesTheNewestMatchingExportOfTheNodeThenTheNext) {
  test::TempDir dir{"removed-order"};
  const std::string bytes = test::png_with_workflow(workflow_with_node(7));
  const std::string digest = write_export(dir.path(), bytes, ".png", seconds(500));
  write_export(dir.path(), bytes, ".PNG", seconds(100));
  // Same content, but its workflow lacks node 7: never moved.
  const std::string other = test::png_with_workflow(workflow_with_node("8"));
  const std::string other_digest = write_export(dir.path(), other, ".png", seconds(10));

  EXPECT_FALSE(move_generation_export(dir.path(), digest, "8"));
  EXPECT_FALSE(move_generation_export(dir.path(), other_digest, "7"));

  const auto first = move_generation_export(dir.path(), digest, "7");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->old_path, dir / (digest + ".PNG"));
  EXPECT_EQ(first->new_path, dir / kRemoved / (digest + ".PNG"));
  EXPECT_EQ(first->token.size(), 32u);
  EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(test::slurp(first->new_path), bytes);

  // An upper-case digest names the same generation; an empty node id takes any.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto second = move_generation_export(dir.path(), upper, "");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->old_path, dir / (digest + ".png"));
  EXPECT_NE(second->token, first->token);
  EXPECT_FALSE(move_generation_export(dir.path(), digest, "7"));
  EXPECT_TRUE(fs::exists(dir / (other_digest + ".png")));
}

TEST(RemovedGenerations, FindsAFileByItsSourceFingerprint) {
  test::TempDir dir{"removed-fingerprint"};
  const fs::path shot = dir / "portrait_final.webp";
  test::spit(shot, test::png_with_workflow(workflow_with_node("n1")));
  const fs::path junk = dir / "junk.png";
  test::spit(junk, "not an image");
  // A file matching by fingerprint whose workflow cannot be read is no match.
  EXPECT_FALSE(move_generation_export(dir.path(), image_io::source_fingerprint(junk).digest, ""));
  const auto moved = move_generation_export(dir.path(), image_io::source_fingerprint(shot).digest, "n1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->new_path, dir / kRemoved / "portrait_final.webp");
  EXPECT_TRUE(fs::exists(junk));
}

TEST(RemovedGenerations, TakesTheNextFreeNameBothWaysAndRestoresByPath) {
  test::TempDir dir{"removed-suffix"};
  const std::string bytes = test::png_with_workflow(workflow_with_node("n"));
  const std::string digest = write_export(dir.path(), bytes, ".png", seconds(0));
  const std::string name = digest + ".png";
  test::spit_with_parents(dir / kRemoved / name, "earlier removal");
  test::spit(dir / kRemoved / (digest + " 2.png"), "second earlier removal");

  const auto moved = move_generation_export(dir.path(), digest, "n");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->new_path, dir / kRemoved / (digest + " 3.png"));
  EXPECT_EQ(test::slurp(dir / kRemoved / name), "earlier removal");

  // A new file took the former name meanwhile: the restored one gets " 2".
  test::spit(dir / name, "a newer export");
  const auto restored = restore_generation_export(dir.path(), moved->new_path, name);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, dir / (digest + " 2.png"));
  EXPECT_EQ(test::slurp(*restored), bytes);
  EXPECT_EQ(test::slurp(dir / name), "a newer export");
  // Restoring twice finds nothing left to restore.
  EXPECT_FALSE(restore_generation_export(dir.path(), moved->new_path, name));

  // The former name counts only by its last part.
  test::spit(dir / kRemoved / "loose.png", "loose");
  const auto contained = restore_generation_export(dir.path(), dir / kRemoved / "loose.png", "../../escape.png");
  ASSERT_TRUE(contained);
  EXPECT_EQ(*contained, dir / "escape.png");
}

TEST(RemovedGenerations, RefusalsAnswerNothingAndMoveNothing) {
  test::TempDir dir{"removed-refusals"};
  const fs::path exports = dir / "exports";
  fs::create_directories(exports / "nested");
  const std::string bytes = test::png_with_workflow(workflow_with_node("n"));
  const std::string digest = core::sha256_hex(bytes);
  // Only links and files in a subfolder hold the generation.
  test::spit(dir / (digest + ".png"), bytes);
  fs::create_symlink(dir / (digest + ".png"), exports / (digest + ".png"));
  test::spit(exports / "nested" / (digest + ".png"), bytes);
  test::spit(exports / (digest + ".gif"), bytes);

  const std::vector<std::pair<fs::path, std::string>> refused = {
      {exports, digest},
      {exports, digest.substr(1)},
      {exports, digest + "0"},
      {exports, std::string(63, 'a') + "g"},
      {exports, ""},
      {dir / "missing", digest},
      {dir / (digest + ".png"), digest},
  };
  for (const auto& [folder, wanted] : refused) {
    EXPECT_FALSE(move_generation_export(folder, wanted, "n")) << folder << " " << wanted;
  }
  EXPECT_FALSE(fs::exists(exports / kRemoved));

  // A removal folder that is a link is never used.
  const fs::path real = exports / (digest + ".jpg");
  test::spit(real, bytes);
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", exports / kRemoved);
  EXPECT_FALSE(move_generation_export(exports, digest, "n"));
  EXPECT_TRUE(fs::exists(real));
  EXPECT_TRUE(test::entry_names(dir / "elsewhere").empty());
  fs::remove(exports / kRemoved);

  const auto moved = move_generation_export(exports, digest, "n");
  ASSERT_TRUE(moved);
  // Restores from anywhere but directly inside the removal folder, of links,
  // of deleted files and under an empty name answer nothing.
  test::spit(exports / "outside.png", "x");
  fs::create_symlink(moved->new_path, exports / kRemoved / "link.jpg");
  fs::create_directories(exports / kRemoved / "deeper");
  test::spit(exports / kRemoved / "deeper" / "inner.png", "x");
  const std::vector<std::pair<fs::path, std::string>> unrestorable = {
      {exports / "outside.png", "outside.png"},
      {exports / kRemoved / "link.jpg", "link.jpg"},
      {exports / kRemoved / "deeper" / "inner.png", "inner.png"},
      {exports / kRemoved / "deleted.png", "deleted.png"},
      {moved->new_path, ""},
      {moved->new_path, ".."},
  };
  for (const auto& [path, former] : unrestorable) {
    EXPECT_FALSE(restore_generation_export(exports, path, former)) << path << " " << former;
  }
  EXPECT_TRUE(fs::exists(moved->new_path));
  fs::remove(moved->new_path);
  EXPECT_FALSE(restore_generation_export(exports, moved->new_path, moved->old_path.filename().string()));
}

}  // namespace
}  // namespace tessary::cleanup
