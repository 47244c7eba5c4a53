#include "media/glb_import.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "support/glb_fixtures.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::media {
namespace {

namespace fs = std::filesystem;

const test::Outcome IMPORT_REFUSED{"ValueError", std::string(GLB_IMPORT_FAILED_MESSAGE)};

TEST(GlbImport, StoresACheckedCopyUnderItsDigest) {
  test::TempDir dir{"glb-import"};
  const fs::path source = dir.path() / "chosen" / "Robot.GLB";
  const std::string bytes = test::valid_glb();
  test::spit_with_parents(source, bytes);
  const std::string digest = core::sha256_hex(bytes);
  const fs::path cache = dir.path() / "cache";

  const ImportedGlb first = import_glb(source, cache);
  const fs::path stored = fs::canonical(cache / "model3d" / "imported" / digest.substr(0, 2) / digest.substr(2, 2) /
                                        (digest + ".glb"));
  EXPECT_EQ(first.stored.path, stored);
  EXPECT_EQ(first.stored.content_sha256, digest);
  EXPECT_EQ(first.stored.byte_size, bytes.size());
  EXPECT_EQ(first.name, "Robot.GLB");
  EXPECT_EQ(test::slurp(stored), bytes);
  struct stat info {};
  ASSERT_EQ(::stat(stored.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0400u);

  // A named import reuses the stored copy, which is never written again.
  const auto written = fs::last_write_time(stored);
  EXPECT_EQ(import_glb(source, cache, "  My robot ").name, "My robot");
  EXPECT_EQ(fs::last_write_time(stored), written);
  // A stored copy damaged since is read again and refused, never handed on.
  fs::permissions(stored, fs::perms::owner_write, fs::perm_options::add);
  test::spit(stored, "damaged");
  EXPECT_EQ(test::outcome_of([&] { import_glb(source, cache); }), IMPORT_REFUSED);
}

TEST(GlbImport, EveryFailureIsOneMessage) {
  test::TempDir dir{"glb-import-bad"};
  const fs::path cache = dir.path() / "cache";
  const fs::path good = dir.path() / "good.glb";
  test::spit(good, test::valid_glb());
  const fs::path link = dir.path() / "link.glb";
  fs::create_symlink(good, link);
  const std::string asset = R"({"asset":{"version":"2.0"}})";
  const struct {
    const char* name;
    std::string bytes;  // written to "<name>.glb" unless empty
    fs::path path;
  } cases[] = {
      {"not a GLB", "plain text, not a model", {}},
      {"declares more than it holds", test::glb_bytes({{0x4E4F534A, asset}}, 2, true, 1 << 30), {}},
      {"chunk beyond the file", test::glb_bytes({{0x4E4F534A, asset}}).substr(0, 30), {}},
      {"a link", "", link},
      {"missing", "", dir.path() / "missing.glb"},
      {"another suffix", "", dir.path() / "good.gltf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = c.path;
    if (path.empty()) {
      path = dir.path() / (std::string(c.name) + ".glb");
      test::spit(path, c.bytes);
    }
    if (c.path == dir.path() / "good.gltf") test::spit(path, test::valid_glb());
    EXPECT_EQ(test::outcome_of([&] { import_glb(path, cache); }), IMPORT_REFUSED);
  }
  // Nothing was stored, and no temporary is left.
  if (fs::exists(cache / "model3d" / "imported")) {
    for (const auto& entry : fs::recursive_directory_iterator(cache / "model3d" / "imported")) {
      EXPECT_FALSE(entry.is_regular_file() && entry.path().extension() != ".lock") << entry.path();
    }
  }
}

TEST(GlbImport, RefusedReadsAndWrites) {
  test::TempDir dir{"glb-import-denied"};
  fs::permissions(dir.path(), fs::perms::all);
  const fs::path secret = dir.path() / "secret.glb";
  test::spit(secret, test::valid_glb());
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path open_model = dir.path() / "open.glb";
  test::spit(open_model, test::valid_glb());
  fs::permissions(open_model, fs::perms::all);
  // The child can read the open model, but the store's folder is root's.
  const fs::path locked_cache = dir.path() / "locked";
  fs::create_directories(locked_cache);
  fs::permissions(locked_cache, fs::perms::owner_all);
  const fs::path writable_cache = dir.path() / "writable";
  fs::create_directories(writable_cache);
  fs::permissions(writable_cache, fs::perms::all);

  EXPECT_EQ(test::outcome_as_unprivileged([&] { import_glb(secret, writable_cache); }), IMPORT_REFUSED);
  EXPECT_EQ(test::outcome_as_unprivileged([&] { import_glb(open_model, locked_cache); }), IMPORT_REFUSED);
  EXPECT_EQ(test::outcome_as_unprivileged([&] { import_glb(open_model, writable_cache); }).kind, "ok");
}

}  // namespace
}  // namespace tessary::media
