#include "models/upscale_models.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::models {
namespace {

namespace fs = std::filesystem;

TEST(ModelRemoved, JudgesTheLastPartWithoutCaseOrPunctuation) {
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      // The retired families, however they are written.
      {"remacri", true},
      {"4x_foolhardy_Remacri", true},
      {"4x-UltraSharp", true},
      {"4x_ultrasharp", true},
      {"ULTRASHARP", true},
      {"Ultra Sharp 4x", true},
      {"ultra-mix_balanced", true},
      {"UltraMix_Smooth", true},
      {"ultra.sharp", true},
      {"ultra\xC2\xB7sharp", true},  // a middle dot is punctuation
      // Folders with either separator; only the last part counts.
      {"models/4x-UltraSharp", true},
      {"C:\\Upscayl\\models\\remacri", true},
      {"remacri/upscayl-lite-4x", false},
      {"ultrasharp\\realesrgan-x4plus", false},
      {"models/ultrasharp/", false},
      // A letter between the parts keeps them apart.
      {"ultra\xC3\xA9sharp", false},
      {"ultra_x_sharp", false},
      // Available models.
      {"upscayl-lite-4x", false},
      {"realesrgan-x4plus", false},
      {"ultra", false},
      {"sharp", false},
      {"", false},
      // Malformed UTF-8 counts as punctuation and does not stop the check.
      {"ultra\xFFsharp", true},
      {"\xC3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(model_removed(c.name), c.removed) << c.name;
}

TEST(ModelRemoved, MessageNamesTheModelMenu) {
  EXPECT_EQ(REMOVED_MODEL_MESSAGE,
            "This local Upscale model is no longer available in Kiv. Choose an available model in the Model menu.");
}

class ListModels : public ::testing::Test {
 protected:
  test::TempDir temp{"upscale-models"};
  fs::path folder = temp / "models";
  void SetUp() override { fs::create_directories(folder); }
  void file(const std::string& name, std::string_view bytes = "weights") { test::spit(folder / name, bytes); }
  void pair(const std::string& name) {
    file(name + ".param", "7767517\n");
    file(name + ".bin", "\x01\x02\x03");
  }
};

TEST_F(ListModels, CompletePairsSortedByName) {
  pair("upscayl-lite-4x");
  pair("realesrgan-x4plus");
  pair("RealESRGAN_General");
  pair("digital-art-4x");
  pair("name.with.dots");
  EXPECT_EQ(list_models(folder), (std::vector<std::string>{"RealESRGAN_General", "digital-art-4x", "name.with.dots",
                                                           "realesrgan-x4plus", "upscayl-lite-4x"}));
}

TEST_F(ListModels, LeavesOutIncompleteEmptyAndRetiredModels) {
  pair("complete");
  // Missing halves.
  file("only-param.param");
  file("only-bin.bin");
  // Empty files.
  file("empty-param.param", "");
  file("empty-param.bin");
  file("empty-bin.param");
  file("empty-bin.bin", "");
  // Retired families.
  pair("4x-UltraSharp");
  pair("remacri");
  pair("ultramix_balanced");
  // Not model files: other suffixes, a bare suffix, a folder named like one,
  // case that differs.
  file("notes.txt");
  file(".param");
  file(".bin");
  fs::create_directories(folder / "folder.param");
  file("folder.bin");
  file("upper.PARAM");
  file("upper.bin");
  // Hidden pairs (a leading dot) are not offered.
  pair(".hidden");
  pair("..twice");
  // Pairs in sub-folders do not count.
  fs::create_directories(folder / "nested");
  test::spit(folder / "nested" / "deep.param", "x");
  test::spit(folder / "nested" / "deep.bin", "x");
  EXPECT_EQ(list_models(folder), std::vector<std::string>{"complete"});
}

TEST_F(ListModels, SymbolicLinksCountAsTheFilesTheyReach) {
  const fs::path elsewhere = temp / "elsewhere";
  fs::create_directories(elsewhere);
  test::spit(elsewhere / "linked.param", "7767517\n");
  test::spit(elsewhere / "linked.bin", "weights");
  fs::create_symlink(elsewhere / "linked.param", folder / "linked.param");
  fs::create_symlink(elsewhere / "linked.bin", folder / "linked.bin");
  // A link to an empty file, and a dangling one.
  test::spit(elsewhere / "hollow.bin", "");
  file("hollow.param");
  fs::create_symlink(elsewhere / "hollow.bin", folder / "hollow.bin");
  file("dangling.param");
  fs::create_symlink(elsewhere / "missing.bin", folder / "dangling.bin");
  EXPECT_EQ(list_models(folder), std::vector<std::string>{"linked"});
  // A linked folder lists what it reaches.
  fs::create_directory_symlink(folder, temp / "linked-folder");
  EXPECT_EQ(list_models(temp / "linked-folder"), std::vector<std::string>{"linked"});
}

TEST_F(ListModels, AbsentOrEmptyFolderGivesNothing) {
  EXPECT_TRUE(list_models(folder).empty());
  EXPECT_TRUE(list_models(temp / "absent").empty());
  EXPECT_TRUE(list_models(fs::path()).empty());
  file("plain-file");
  EXPECT_TRUE(list_models(folder / "plain-file").empty());
}

TEST_F(ListModels, NamesThatAreNotUtf8AreNotOffered) {
  pair("good");
  pair("bad\xFF");
  EXPECT_EQ(list_models(folder), std::vector<std::string>{"good"});
}

TEST_F(ListModels, AnUnreadableFolderIsAnError) {
  pair("complete");
  // Others may pass through the folders but not read the models folder.
  ::chmod(temp.path().c_str(), 0711);
  ::chmod(folder.c_str(), 0311);
  test::expect_as_unprivileged([&] {
    try {
      list_models(folder);
    } catch (const PermissionError&) {
      return true;
    } catch (...) {
    }
    return false;
  });
  ::chmod(folder.c_str(), 0700);
}

}  // namespace
}  // namespace tessary::models
