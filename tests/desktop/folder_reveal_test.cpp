// Revealing folders: with no session bus the folder goes to `xdg-open` (a
// fake on PATH that records its arguments) as one argument, never through a
// shell; links and non-folders are refused before anything runs; and the
// live-folder route reveals a granted folder over HTTP through it.
#include "desktop/folder_reveal.hpp"

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/live_media_folders.hpp"
#include "server/app_state.hpp"
#include "support/app_on_loopback.hpp"
#include "support/test_support.hpp"

namespace tessary::desktop {
namespace {
namespace fs = std::filesystem;
using core::Json;

// Sets an environment variable for the life of the object.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class FolderRevealTest : public ::testing::Test {
 protected:
  // A fake `xdg-open` that writes its argument count and arguments, one a
  // line, then exits with `status`.
  void install_opener(int status) {
    fs::create_directories(bin);
    test::spit(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record.string() + "'\nexit " +
                                     std::to_string(status) + "\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  std::vector<std::string> recorded() const {
    std::vector<std::string> lines;
    if (!fs::exists(record)) return lines;
    std::string text = test::slurp(record);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  test::TempDir temp{"folder-reveal"};
  fs::path bin = temp / "bin";
  fs::path record = temp / "opened.txt";
  // No session bus: the call must fall back to xdg-open.
  ScopedEnvironment bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp / "no-bus").string()};
  ScopedEnvironment path{"PATH", bin.string()};
};

TEST_F(FolderRevealTest, HandsTheFolderToXdgOpenAsOneArgument) {
  install_opener(0);
  const fs::path folder = temp / "a folder; $(touch pwned) 'quoted'";
  fs::create_directories(folder);
  reveal_folder(folder);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", folder.string()}));
  EXPECT_FALSE(fs::exists(temp / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(FolderRevealTest, RefusesLinksAndNonFoldersAndReportsAFailingOpener) {
  install_opener(0);
  fs::create_directories(temp / "real");
  fs::create_directory_symlink(temp / "real", temp / "link");
  test::spit(temp / "file.txt", "x");
  struct Case {
    fs::path folder;
    test::Outcome outcome;
  };
  const std::vector<Case> cases = {
      {temp / "link", {"ValueError", "The storage folder cannot be a symbolic link or junction"}},
      {temp / "file.txt", {"ValueError", "The selected folder is unavailable"}},
      {temp / "missing", {"ValueError", "The selected folder is unavailable"}},
  };
  for (const Case& each : cases) EXPECT_EQ(test::outcome_of([&] { reveal_folder(each.folder); }), each.outcome);
  EXPECT_TRUE(recorded().empty());

  install_opener(3);
  EXPECT_EQ(test::outcome_of([&] { reveal_folder(temp / "real"); }),
            (test::Outcome{"RuntimeError", "The file manager could not open the folder"}));
  fs::remove(bin / "xdg-open");
  EXPECT_EQ(test::outcome_of([&] { reveal_folder(temp / "real"); }),
            (test::Outcome{"RuntimeError", "The file manager is unavailable"}));
}

TEST_F(FolderRevealTest, TheLiveFolderRouteRevealsTheGrantedFolder) {
  install_opener(0);
  const fs::path parent = temp / "media";
  const fs::path folder = parent / "Shots";
  test::spit_with_parents(folder / "a.png", "a");
  test::AppOnLoopback service{"reveal-route", [](server::AppOptions& options) { options.open_folder = reveal_folder; }};
  const std::string id = service.app->state().live_media_folders->grant(folder)["folder_source"];
  const std::string open = "/api/live-media-folders/" + id + "/open";

  EXPECT_EQ(service.post(open, Json::object()).body, Json({{"opened", true}}));
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", fs::canonical(folder).string()}));
}

}  // namespace
}  // namespace tessary::desktop
