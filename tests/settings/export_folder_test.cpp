#include "settings/export_folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::settings {
namespace {

namespace fs = std::filesystem;

// Points HOME and XDG_CONFIG_HOME at a fresh temporary folder for one test.
class ExportFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "home" / ".config");
    environment_.set("HOME", root_ / "home");
    environment_.unset("XDG_CONFIG_HOME");
  }
  void write_user_dirs(const fs::path& config_home, const std::string& text) {
    test::spit_with_parents(config_home / "user-dirs.dirs", text);
  }

  test::TempDir root_{"export-folder"};
  test::ScopedEnvironment environment_;
};

TEST_F(ExportFolderTest, WithoutUserDirsFileUsesDesktopInHome) {
  EXPECT_EQ(default_export_directory(), "~/Desktop/Kiv Exports");
  EXPECT_EQ(DEFAULT_OUTPUT_DIR, "~/Desktop/Kiv Exports");
}

TEST_F(ExportFolderTest, FollowsTheDesktopEntry) {
  struct Case {
    std::string file;
    std::string expected;
  };
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "~/Desktop/Kiv Exports"},
      {"# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
       "~/Schreibtisch/Kiv Exports"},
      {"XDG_DESKTOP_DIR=\"$HOME/Bureau/\"", "~/Bureau/Kiv Exports"},
      {"XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk/Kiv Exports"},
      {"XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n", "~/My \"Desk\"/Kiv Exports"},
      {"XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"\n", "~/B/Kiv Exports"},
      // A Desktop switched off, relative, unterminated or odd entries fall back.
      {"XDG_DESKTOP_DIR=\"$HOME/\"\n", "~/Desktop/Kiv Exports"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", "~/Desktop/Kiv Exports"},
      {"XDG_DESKTOP_DIR=\"Desktop\"\n", "~/Desktop/Kiv Exports"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\n", "~/Desktop/Kiv Exports"},
      {"XDG_DESKTOP_DIR=\"$HOMEWORK/x\"\n", "~/Desktop/Kiv Exports"},
      {"", "~/Desktop/Kiv Exports"},
  };
  for (const auto& c : cases) {
    write_user_dirs(root_ / "home" / ".config", c.file);
    EXPECT_EQ(default_export_directory(), c.expected) << c.file;
  }
}

TEST_F(ExportFolderTest, ReadsXdgConfigHomeWhenAbsolute) {
  write_user_dirs(root_ / "home" / ".config", "XDG_DESKTOP_DIR=\"$HOME/Home-Config\"\n");
  write_user_dirs(root_ / "xdg", "XDG_DESKTOP_DIR=\"$HOME/Xdg-Config\"\n");
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_EQ(default_export_directory(), "~/Xdg-Config/Kiv Exports");
  ::setenv("XDG_CONFIG_HOME", "relative/xdg", 1);
  EXPECT_EQ(default_export_directory(), "~/Home-Config/Kiv Exports");
}

}  // namespace
}  // namespace tessary::settings
