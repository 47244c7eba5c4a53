// The imports store: names and extensions, write-once publication, the size
// cap, native copies with their tamper checks, and two processes importing one
// content at once.
#include "sources/media_imports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "storage/cache_keys.hpp"
#include "support/test_support.hpp"

namespace tessary::sources {
namespace {
namespace fs = std::filesystem;
using core::Json;

std::string code_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ManagedUploadError& error) {
    return error.code() + " " + std::to_string(error.status()) + " " + error.what();
  }
  return "ok";
}

class ImportsTest : public ::testing::Test {
 protected:
  test::TempDir temp{"imports"};
  fs::path imports = temp / "uploads";
  fs::path file(const std::string& name, const std::string& bytes) {
    test::spit_with_parents(temp / "src" / name, bytes);
    return temp / "src" / name;
  }
  std::vector<std::string> staging_left() {
    std::vector<std::string> left;
    for (const auto& name : test::files_ending_with(imports, ".part")) left.push_back(name);
    return left;
  }
};

TEST(UploadNames, TheNameAndExtensionTable) {
  struct Case {
    std::optional<std::string> given;
    std::string name;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "upload.bin", ".bin"},
      {"Photo.JPG", "Photo.JPG", ".jpg"},
      {"clip", "clip", ".bin"},
      {"x.ab-c", "x.ab-c", ".bin"},
      {".hidden", ".hidden", ".bin"},
      {R"(C:\Users\me\photo.jpeg)", "photo.jpeg", ".jpeg"},
      {"dir/sub/ a.png ", "a.png", ".png"},
      {"a.abcdefghijkl", "a.abcdefghijkl", ".abcdefghijkl"},
      {"a.abcdefghijklm", "a.abcdefghijklm", ".bin"},
      // The store's own kinds never become an import's extension.
      {"x.json", "x.json", ".bin"},
      {"x.LOCK", "x.LOCK", ".bin"},
      {"x.part", "x.part", ".bin"},
      {std::string(251, 'n') + ".png", std::string(251, 'n') + ".png", ".png"},
  };
  for (const auto& c : cases) {
    const auto [name, suffix] = safe_upload_name(c.given);
    EXPECT_EQ(name, c.name) << c.given.value_or("(none)");
    EXPECT_EQ(suffix, c.suffix) << c.given.value_or("(none)");
  }
  for (const std::string& bad : {std::string("  "), std::string("a\tb.png"), std::string("dir/"),
                                std::string(252, 'n') + ".png"}) {
    EXPECT_EQ(code_of([&] { safe_upload_name(bad); }), "invalid_filename 422 Upload filename is invalid") << bad;
  }
}

TEST_F(ImportsTest, SameBytesTwiceKeepOnePathAndTheFirstName) {
  const auto first = publish_managed_media_paths({file("a.png", "pixels")}, imports)[0];
  const auto again = publish_managed_media_paths({file("b.PNG", "pixels")}, imports)[0];
  const std::string digest = core::sha256_hex("pixels");
  EXPECT_EQ(first["upload_id"], digest);
  EXPECT_EQ(again["path"], first["path"]);
  EXPECT_EQ(again["name"], "b.PNG");
  EXPECT_EQ(first["source_kind"], "imported");
  EXPECT_EQ(first["size_bytes"], 6);
  const fs::path stored = first["path"].get<std::string>();
  EXPECT_EQ(stored, imports / digest.substr(0, 2) / digest.substr(2, 2) / (digest + ".png"));
  EXPECT_EQ(test::mode_of(stored) & 0777, 0400u);
  EXPECT_EQ(core::read_file(stored.parent_path() / (digest + ".json")), R"({"original_filename":"a.png"})");
  // Another extension is another artifact beside the one name record; an
  // upload named like a name record is stored as ".bin".
  const auto jpeg = publish_managed_media_paths({file("c.jpg", "pixels")}, imports)[0];
  const auto record_named = publish_managed_media_paths({file("d.json", "pixels")}, imports)[0];
  EXPECT_NE(jpeg["path"], first["path"]);
  EXPECT_TRUE(record_named["path"].get<std::string>().ends_with(".bin"));
  EXPECT_EQ(record_named["name"], "d.json");
  EXPECT_EQ(core::read_file(stored.parent_path() / (digest + ".json")), R"({"original_filename":"a.png"})");
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
}

TEST_F(ImportsTest, NativeRefusals) {
  const fs::path real = file("real.png", "x");
  fs::create_symlink(real, temp / "src" / "link.png");
  fs::create_directories(temp / "src" / "folder");
  ASSERT_EQ(::mkfifo((temp / "src" / "fifo.png").c_str(), 0600), 0);
  file("empty.png", "");
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {temp / "src" / "link.png", "native_import_unsafe 422 Native imports cannot use a symbolic link or junction"},
      {temp / "src" / "folder", "native_import_unsafe 422 Native import source is not a regular file"},
      {temp / "src" / "fifo.png", "native_import_unsafe 422 Native import source is not a regular file"},
      {temp / "src" / "missing.png", "native_import_unavailable 422 Native import source is unavailable"},
      {temp / "src" / "empty.png", "empty_upload 422 Upload cannot be empty"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(code_of([&] { publish_managed_media_paths({path}, imports); }), expected) << path;
  }
  // The first refusal stops the list; what came before stays published.
  EXPECT_NE(code_of([&] { publish_managed_media_paths({real, temp / "src" / "link.png"}, imports); }), "ok");
  EXPECT_TRUE(fs::exists(imports / core::sha256_hex("x").substr(0, 2)));
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
}

// The cap is counted in bytes: exactly 2,000,000,000 are taken, one more is
// refused before anything is copied (sparse files, so nothing is written).
TEST_F(ImportsTest, SizeCapAtItsLimit) {
  const auto sparse = [&](const std::string& name, std::int64_t size) {
    const fs::path path = temp / "src" / name;
    fs::create_directories(path.parent_path());
    core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(::ftruncate(fd.get(), size), 0);
    return path;
  };
  EXPECT_EQ(code_of([&] { publish_managed_media_paths({sparse("over.bin", MAX_UPLOAD_BYTES + 1)}, imports); }),
            "upload_too_large 413 Upload exceeds the local size limit");
  EXPECT_EQ(code_of([&] { publish_staged_upload(temp / "none", imports, "a.bin", MAX_UPLOAD_BYTES + 1, std::string(64, '0')); }),
            "upload_too_large 413 Upload exceeds the local size limit");
  // At the cap, through the staged road (the upload route's), moved into
  // the store without a copy and hashed once more there.
  fs::create_directories(imports);
  const fs::path staging = imports / ".upload.cap.part";
  {
    core::UniqueFd fd = core::open_file(staging, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_EQ(::ftruncate(fd.get(), MAX_UPLOAD_BYTES), 0);
  }
  // SHA-256 of MAX_UPLOAD_BYTES zero bytes, worked out once: hashing 2 GB
  // takes seconds, and the store hashes the file again anyway.
  static_assert(MAX_UPLOAD_BYTES == 2'000'000'000);
  const std::string digest = "2e0c654b6cba3a1e816726bae0eac481eb7fd0351633768c3c18392e0f02b619";
  const Json record = publish_staged_upload(staging, imports, "cap.bin", MAX_UPLOAD_BYTES, digest);
  EXPECT_EQ(record["size_bytes"], MAX_UPLOAD_BYTES);
  EXPECT_EQ(fs::file_size(record["path"].get<std::string>()), static_cast<std::uintmax_t>(MAX_UPLOAD_BYTES));
  fs::remove(record["path"].get<std::string>());
}

TEST_F(ImportsTest, AlteredArtifactIsRefusedNotReturned) {
  const auto first = publish_managed_media_paths({file("a.png", "pixels")}, imports)[0];
  const fs::path stored = first["path"].get<std::string>();
  fs::permissions(stored, fs::perms::owner_write, fs::perm_options::add);
  test::spit(stored, "pixelz");
  EXPECT_EQ(code_of([&] { publish_managed_media_paths({file("b.png", "pixels")}, imports); }),
            "upload_content_mismatch 409 Stored upload content does not match its address");
}

// A file rewritten while it is copied is refused and leaves no staging file.
TEST_F(ImportsTest, FileRewrittenDuringTheCopyIsRefused) {
  const fs::path source = file("big.bin", std::string(64u << 20, 'a'));
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    // Appends until the import ends, so the copy always sees a change.
    while (!done) {
      core::UniqueFd fd = core::open_file(source, O_WRONLY | O_APPEND);
      core::write_all(fd.get(), "more");
      ::usleep(1000);
    }
  });
  const std::string outcome = code_of([&] { publish_managed_media_paths({source}, imports); });
  done = true;
  rewriter.join();
  EXPECT_EQ(outcome, "native_import_changed 422 Native import source changed while it was copied");
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
}

// Two processes importing one content at once: one stores it, the other
// verifies it; both answer the same path.
TEST_F(ImportsTest, TwoProcessesImportOneContent) {
  const fs::path a = file("a.png", std::string(8u << 20, 'q'));
  const fs::path b = file("b.png", std::string(8u << 20, 'q'));
  std::vector<pid_t> children;
  for (const fs::path& source : {a, b}) {
    const pid_t child = ::fork();
    if (child == 0) {
      int status = 0;
      try {
        for (int i = 0; i < 5; ++i) publish_managed_media_paths({source}, imports);
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto stored = test::files_ending_with(imports, ".png");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(storage::sha256_file(imports / stored[0]), core::sha256_hex(std::string(8u << 20, 'q')));
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessary::sources
