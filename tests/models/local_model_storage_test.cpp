// The downloaded model repositories: listing, sizes counted once, removal
// and its refusals, and folders of any depth.
#include "models/local_model_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::models {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary root, and nothing exists under it until the test writes
// something. All paths go through hub_cache_folder, the same function that places the deep tree
// below, so the tests write where the listing looks.
class ModelStorageFixture : public ::testing::Test {
 protected:
  fs::path hub() const { return hub_cache_folder(root_.path()); }
  fs::path repo(const std::string& folder) const { return hub() / folder; }
  // The path is relative to the hub folder. The content is exactly `size` bytes, so a test can
  // read its expected totals straight from these calls.
  void file(const std::string& relative, std::size_t size) const {
    test::spit_with_parents(hub() / relative, std::string(size, 'x'));
  }
  // The ids keep the order that downloaded_models gives them, so comparing with a vector checks
  // order as well as content.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& model : downloaded_models(root_.path())) out.push_back(model.repo_id);
    return out;
  }
  test::TempDir root_;
};

TEST_F(ModelStorageFixture, FolderNamesThatAreRepositories) {
  // An id needs the "models--" prefix and at least two non-empty parts, and each further "--"
  // becomes a slash. "models----b" fails because its first part is empty, "models--a--" because
  // its last one is.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"models--a--b", "a/b"},        {"models--org--name--extra", "org/name/extra"},
      {"models--solo", std::nullopt}, {"models----b", std::nullopt},
      {"models--a--", std::nullopt},  {"datasets--x--y", std::nullopt},
      {".locks", std::nullopt},       {"models--", std::nullopt},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(repository_id_of_folder(name), id) << name;
}

TEST_F(ModelStorageFixture, ListsEachFileOnceAndSkipsLinksAndOtherFolders) {
  file("models--a--b/blobs/one", 100);
  // A second name for the same file on disk. It must add neither bytes nor a file, so the totals
  // below are 100 and 1, not 200 and 2.
  fs::create_hard_link(repo("models--a--b/blobs/one"), repo("models--a--b/blobs/same"));
  fs::create_directories(repo("models--a--b/snapshots/rev"));
  // The target is resolved from snapshots/rev, so two steps up reach the repository and then
  // blobs/one. Following the link would count that file again.
  fs::create_symlink("../../blobs/one", repo("models--a--b/snapshots/rev/model.safetensors"));
  // Following this link would bring files from outside the repository into its size.
  fs::create_symlink("/etc", repo("models--a--b/snapshots/rev/outside"));
  file(".locks/models--a--b/x.lock", 5);
  file("datasets--x--y/data", 5);
  file("models--solo/data", 5);
  file("models--org--name--extra/data", 7);
  // The name alone would parse as plain/file, but a regular file is not a repository.
  test::spit(hub() / "models--plain--file", "a file");
  // Listed, this link would show the 100 bytes of a/b a second time under the id link/ed.
  fs::create_directory_symlink(repo("models--a--b"), repo("models--link--ed"));
  const auto models = downloaded_models(root_.path());
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].repo_id, "a/b");
  EXPECT_EQ(models[0].size_bytes, 100u);
  EXPECT_EQ(models[0].file_count, 1u);
  // The label for an id that belongs to no known feature, unlike those in the next test.
  EXPECT_EQ(models[0].used_by, std::vector<std::string>{"External Plugin"});
  EXPECT_EQ(models[1].repo_id, "org/name/extra");
  // A three-part id is listed but cannot be removed: removal accepts exactly an owner and a name.
  test::expect_error<LocalModelStorageError>([&] { remove_downloaded_model(root_.path(), "org/name/extra"); },
                                             "Downloaded model repository is invalid");
}

TEST_F(ModelStorageFixture, OrderIsSizeThenIdAndFeaturesComeFromTheTable) {
  // Three repositories tie at 10 bytes, so only the id can order them, while the one of 30 bytes
  // comes first. Ids compare by character code: the capital Z (90) sorts before the small d (100).
  file("models--ZhengPeng7--BiRefNet_lite/blobs/x", 10);
  file("models--depth-anything--Depth-Anything-V2-Small-hf/blobs/x", 10);
  file("models--lllyasviel--Annotators/blobs/x", 30);
  file("models--mlx-community--whisper-large-v3-turbo/blobs/x", 10);
  const auto models = downloaded_models(root_.path());
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[0].repo_id, "lllyasviel/Annotators");
  EXPECT_EQ(models[0].used_by, std::vector<std::string>{"Pose Extractor"});
  EXPECT_EQ(models[1].repo_id, "ZhengPeng7/BiRefNet_lite");
  EXPECT_EQ(models[1].used_by, (std::vector<std::string>{"Alpha Convert", "Background Removal"}));
  EXPECT_EQ(models[2].repo_id, "depth-anything/Depth-Anything-V2-Small-hf");
  EXPECT_EQ(models[2].used_by, std::vector<std::string>{"Depth Anything"});
  EXPECT_EQ(models[3].repo_id, "mlx-community/whisper-large-v3-turbo");
  EXPECT_EQ(models[3].used_by, (std::vector<std::string>{"Prompt Dictation", "Video Transcription"}));
}

TEST_F(ModelStorageFixture, AHubThatIsMissingOrAFileListsNothing) {
  EXPECT_TRUE(downloaded_models(root_.path()).empty());
  // The hub's own path is now a regular file, which must read as an empty listing and not raise an
  // error.
  test::spit_with_parents(hub(), "not a folder");
  EXPECT_TRUE(downloaded_models(root_.path()).empty());
  test::expect_error<LocalModelStorageError>([&] { remove_downloaded_model(root_.path(), "a/b"); },
                                             "Downloaded model repository was not found");
}

TEST_F(ModelStorageFixture, RemovalAnswersTheBytesAndLeavesTheRest) {
  file("models--a--b/blobs/one", 100);
  fs::create_hard_link(repo("models--a--b/blobs/one"), repo("models--a--b/blobs/same"));
  fs::create_directories(repo("models--a--b/snapshots/rev"));
  fs::create_symlink("../../blobs/one", repo("models--a--b/snapshots/rev/model.safetensors"));
  // A link inside the repository to a file outside it: the link goes, the file stays.
  test::spit(root_ / "keep.txt", "keep");
  fs::create_symlink(root_ / "keep.txt", repo("models--a--b/snapshots/rev/outside"));
  file("models--c--d/blobs/x", 10);
  // The blanks and the newline around the id are trimmed before it is checked. The answer is 100
  // because the hard-linked blob counts once and the symbolic links, including the one to
  // keep.txt, count nothing.
  EXPECT_EQ(remove_downloaded_model(root_.path(), "  a/b \n"), 100u);
  EXPECT_FALSE(fs::exists(repo("models--a--b")));
  EXPECT_EQ(test::slurp(root_ / "keep.txt"), "keep");
  EXPECT_EQ(ids(), std::vector<std::string>{"c/d"});
}

TEST_F(ModelStorageFixture, RefusalsChangeNothing) {
  file("models--a--b/blobs/one", 10);
  test::TempDir elsewhere;
  test::spit(elsewhere / "precious", "data");
  fs::create_directories(hub());
  // The id link/ed is well formed and its folder name exists, but it leads out of the storage
  // root. Removal must stop there and not delete through the link.
  fs::create_directory_symlink(elsewhere.path(), repo("models--link--ed"));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"org/..", "Downloaded model repository is invalid"},
      {"../x", "Downloaded model repository is invalid"},
      {"./x", "Downloaded model repository is invalid"},
      {"a", "Downloaded model repository is invalid"},
      {"/b", "Downloaded model repository is invalid"},
      {"a/", "Downloaded model repository is invalid"},
      {"a/b/c", "Downloaded model repository is invalid"},
      {"", "Downloaded model repository is invalid"},
      {"link/ed", "Downloaded model repository is outside Kiv storage"},
      {"missing/one", "Downloaded model repository was not found"},
  };
  for (const auto& [id, message] : cases) {
    // Puts the id in any failure message, since all cases share one assertion.
    SCOPED_TRACE(id);
    test::expect_error<LocalModelStorageError>([&] { remove_downloaded_model(root_.path(), id); }, message);
  }
  EXPECT_EQ(test::slurp(elsewhere / "precious"), "data");
  EXPECT_EQ(ids(), std::vector<std::string>{"a/b"});
}

// A repository folder 100,000 levels deep: listed and removed without
// running out of descriptors or stack.
TEST(ModelStorageDepth, FoldersOfAnyDepth) {
  // In memory when the machine has a memory file system: the walk is what is
  // tested, not the disk's journal.
  test::ScopedEnvironment environment;
  // Set before the temporary folder is made, so that it can take effect there. The environment
  // object is declared first and is therefore restored last, after the folder is gone.
  if (fs::is_directory("/dev/shm")) environment.set("TMPDIR", "/dev/shm");
  test::TempDir root;
  const fs::path repo = hub_cache_folder(root.path()) / "models--deep--tree";
  fs::create_directories(repo);
  int fd = ::open(repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each level is made relative to its parent's descriptor, because a path this deep would run to
  // 200,000 characters, far beyond what a system call accepts. Closing the parent at every step
  // keeps one descriptor open between levels.
  for (int level = 0; level < 100'000; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    const int child = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(child, 0);
    fd = child;
  }
  const int leaf = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(leaf, 0);
  ASSERT_EQ(::write(leaf, "12345", 5), 5);
  ::close(leaf);
  ::close(fd);
  // 256 KiB over 100,000 levels leaves under 3 bytes a level, so a walk that recursed once per
  // folder would overflow.
  test::run_with_stack(256 * 1024, [&] {
    const auto models = downloaded_models(root.path());
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].size_bytes, 5u);
    EXPECT_EQ(models[0].file_count, 1u);
    EXPECT_EQ(remove_downloaded_model(root.path(), "deep/tree"), 5u);
  });
  EXPECT_FALSE(fs::exists(repo));
}

TEST_F(ModelStorageFixture, UnreadableFoldersAreSkippedAndRefusedRemovalPropagates) {
  file("models--a--b/blobs/one", 10);
  file("models--a--b/locked/two", 20);
  for (const auto& folder :
       {root_.path(), root_ / "huggingface", hub(), repo("models--a--b"), repo("models--a--b/blobs")}) {
    // Others may read and enter these folders but not write to them, so the unprivileged child can
    // reach the blob and list it.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  }
  // Only the owner may enter this folder, so its 20 bytes are out of the child's reach.
  fs::permissions(repo("models--a--b/locked"), fs::perms::owner_all);
  // Permission bits do not stop root, so the check runs as an unprivileged user. A wrong listing
  // is thrown as a RuntimeError, whose kind then differs from the one expected below. The right
  // listing is 10 bytes, not 30.
  const auto outcome = test::outcome_as_unprivileged([&] {
    const auto models = downloaded_models(root_.path());
    if (models.size() != 1 || models[0].size_bytes != 10) throw RuntimeError("listing was not of the readable file");
    remove_downloaded_model(root_.path(), "a/b");
  });
  EXPECT_EQ(outcome.kind, "PermissionError") << outcome.message;
  EXPECT_TRUE(fs::exists(repo("models--a--b/locked/two")));
}

}  // namespace
}  // namespace tessary::models
