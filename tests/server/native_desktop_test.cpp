// The desktop's choosers as the routes see them: a scripted dialog stands in
// for the toolkit, and every answer it gives passes the same checks (links,
// missing paths, kinds, extensions, cancellation); the windowless desktop
// refuses each chooser with its own message; folders list their images
// bounded and in component order; export names and destinations.
#include "server/native_desktop.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/interface_contracts.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::server::native_desktop_test {

using test::Outcome;

namespace fs = std::filesystem;
using test::TempDir;

// Answers each dialog with the next scripted paths and records the request.
class ScriptedDesktop final : public NativeDesktop {
 public:
  // One entry per dialog, open or save, used up in order. A test must push an answer before each
  // call that reaches a dialog, because front() on an empty queue is undefined.
  std::deque<std::vector<fs::path>> answers;
  std::vector<OpenDialogRequest> opened;
  std::vector<SaveDialogRequest> saved;
  std::vector<fs::path> revealed;

 protected:
  // Without this the choosers would refuse before reaching a dialog, as the windowless desktop
  // does.
  bool available_impl() const override { return true; }
  std::vector<fs::path> run_open_dialog(const OpenDialogRequest& request) override {
    // Recorded before the answer is taken, so `opened` holds the requests in call order and tests
    // can look them up by position.
    opened.push_back(request);
    auto next = answers.front();
    answers.pop_front();
    return next;
  }
  std::optional<fs::path> run_save_dialog(const SaveDialogRequest& request) override {
    saved.push_back(request);
    auto next = answers.front();
    answers.pop_front();
    // No paths at all means the dialog gave nothing. A list holding one empty path is passed on as
    // that path, so both ways of cancelling can be scripted.
    if (next.empty()) return std::nullopt;
    return next.front();
  }
  // Revealed files and opened folders share one list, which shows their order and that the paths
  // arrive resolved.
  void reveal_file(const fs::path& resolved) override { revealed.push_back(resolved); }
  void open_folder_impl(const fs::path& resolved) override { revealed.push_back(resolved); }
};

// An empty kind means the action threw nothing, which the deep folder test relies on.
Outcome outcome(const std::function<void()>& action) { return test::outcome_of(action); }

TEST(NativeDesktopTest, WindowlessDesktopRefusesEveryChooserWithItsOwnMessage) {
  TempDir dir;
  // A real file, so that the reveal below has nothing to object to except the missing window.
  test::spit(dir / "a.png", "x");
  auto desktop = windowless_native_desktop();
  EXPECT_FALSE(desktop->available());
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { desktop->choose_images(); }, "The native image picker is unavailable without Kiv's window"},
      {[&] { desktop->choose_media(); }, "The native media picker is unavailable without Kiv's window"},
      {[&] { desktop->choose_video(); }, "The native video picker is unavailable without Kiv's window"},
      {[&] { desktop->choose_model3d(); }, "The native 3D model picker is unavailable without Kiv's window"},
      {[&] { desktop->choose_folder(); }, "The native folder picker is unavailable without Kiv's window"},
      {[&] { desktop->choose_export_file("x"); }, "The native Save dialog is unavailable without Kiv's window"},
      {[&] { desktop->reveal_in_finder(dir / "a.png"); }, "File reveal is unavailable without Kiv's window"},
      {[&] { desktop->open_folder(dir.path()); }, "Folder opening is unavailable without Kiv's window"},
      {[&] { desktop->sample_screen_color(); }, "Native screen color sampling is unavailable on this platform"},
  };
  for (const auto& [action, message] : cases) EXPECT_EQ(outcome(action), (Outcome{"RuntimeError", message}));
}

TEST(NativeDesktopTest, ChosenPathsAreCheckedWhicheverDialogAnswered) {
  TempDir dir;
  // The extensions are in upper case on purpose: each accepted path below also shows that case is
  // ignored.
  test::spit(dir / "a.PNG", "x");
  test::spit(dir / "clip.MOV", "x");
  test::spit(dir / "notes.txt", "x");
  test::spit(dir / "model.GLB", "x");
  fs::create_directory(dir / "folder");
  // Both links point at targets that would be accepted, so a refusal is about the link itself.
  fs::create_symlink(dir / "a.PNG", dir / "link.png");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  ScriptedDesktop desktop;
  using Paths = std::vector<fs::path>;
  struct Case {
    Paths answer;
    std::function<void()> action;
    Outcome expected;
  };
  // An empty list and an empty path both count as cancelling. One unsupported file refuses the
  // whole choice: a.PNG alone would pass, but notes.txt beside it fails both. An existing path of
  // the wrong kind is a ValueError, unlike the missing path tested after the table.
  const std::vector<Case> cases = {
      {{}, [&] { desktop.choose_images(); }, {"PickerCancelled", "Selection cancelled"}},
      {{""}, [&] { desktop.choose_folder(); }, {"PickerCancelled", "Selection cancelled"}},
      {{dir / "link.png"},
       [&] { desktop.choose_images(); },
       {"ValueError", "Linked sources cannot be symbolic links or junctions"}},
      {{dir / "folder-link"},
       [&] { desktop.choose_folder(); },
       {"ValueError", "Linked sources cannot be symbolic links or junctions"}},
      {{dir / "folder"}, [&] { desktop.choose_images(); }, {"ValueError", "The linked source is unavailable"}},
      {{dir / "a.PNG"}, [&] { desktop.choose_folder(); }, {"ValueError", "The selected folder is unavailable"}},
      {{dir / "a.PNG", dir / "notes.txt"},
       [&] { desktop.choose_media(); },
       {"ValueError", "Choose supported images or videos"}},
      {{dir / "a.PNG"}, [&] { desktop.choose_video(); }, {"ValueError", "The selected video format is unsupported"}},
      {{dir / "clip.MOV"}, [&] { desktop.choose_model3d(); }, {"ValueError", "Choose a GLB 3D model."}},
  };
  for (const auto& c : cases) {
    // Each case uses up exactly one answer and opens one dialog. The positions looked up in
    // `opened` at the end depend on that.
    desktop.answers.push_back(c.answer);
    EXPECT_EQ(outcome(c.action), c.expected) << c.answer.size();
  }
  desktop.answers.push_back({dir / "gone.png"});
  EXPECT_EQ(outcome([&] { desktop.choose_images(); }).kind, "FileNotFoundError");

  // Accepted answers come back resolved, extensions compared in any case.
  desktop.answers.push_back({dir / "folder" / ".." / "a.PNG", dir / "clip.MOV"});
  EXPECT_EQ(desktop.choose_media(), (Paths{dir / "a.PNG", dir / "clip.MOV"}));
  desktop.answers.push_back({dir / "clip.MOV"});
  EXPECT_EQ(desktop.choose_video(), dir / "clip.MOV");
  desktop.answers.push_back({dir / "model.GLB"});
  EXPECT_EQ(desktop.choose_model3d(), dir / "model.GLB");
  desktop.answers.push_back({dir / "a.PNG", dir / "clip.MOV"});
  // With several files switched off, only the first path is kept even though the dialog gave two.
  EXPECT_EQ(desktop.choose_images(false), (Paths{dir / "a.PNG"}));
  desktop.answers.push_back({dir / "folder"});
  EXPECT_EQ(desktop.choose_folder("Choose a folder"), dir / "folder");

  // The dialogs asked: titles, one or several, the media filter sorted.
  const auto& media = desktop.opened.at(cases.size() + 1);
  EXPECT_EQ(media.title, "Choose media to link");
  EXPECT_TRUE(media.multiple);
  ASSERT_EQ(media.filters.size(), 1u);
  EXPECT_TRUE(std::is_sorted(media.filters[0].extensions.begin(), media.filters[0].extensions.end()));
  // Exactly one ".mov" means the filter holds the lower-case form, with its dot and without a
  // duplicate.
  EXPECT_EQ(std::count(media.filters[0].extensions.begin(), media.filters[0].extensions.end(), ".mov"), 1);
  EXPECT_EQ(desktop.opened.back().title, "Choose a folder");
  EXPECT_TRUE(desktop.opened.back().folder);
  // The last request was the folder and the one before it choose_images(false), so it asks for a
  // single image.
  EXPECT_EQ(desktop.opened.at(desktop.opened.size() - 2).title, "Choose a source image to link");
  EXPECT_FALSE(desktop.opened.at(desktop.opened.size() - 2).multiple);
}

TEST(NativeDesktopTest, ExportNamesAndDestinations) {
  // Slashes and backslashes become underscores and control characters vanish. The extension is
  // added unless the name already ends with it in any case, so "x.kiv.txt" gains one and "a\b.KIV"
  // does not. An empty name gets a default, while ".kiv" alone is left as it is.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Q3/Review", "Q3_Review.kiv"},   {"", "Kiv Workflow.kiv"},       {"a\\b.KIV", "a_b.KIV"},
      {"tab\there\x01", "tabhere.kiv"}, {"x.kiv.txt", "x.kiv.txt.kiv"}, {".kiv", ".kiv"},
  };
  for (const auto& [given, proposed] : names) EXPECT_EQ(export_file_name(given), proposed) << given;

  TempDir dir;
  // A folder with the right extension, so only the check for a regular file can refuse it.
  fs::create_directory(dir / "taken.kiv");
  // The link's target does not exist. A check that follows links would find nothing there and
  // accept the name, so the link itself has to be examined.
  fs::create_symlink(dir / "elsewhere.kiv", dir / "link.kiv");
  ScriptedDesktop desktop;
  desktop.answers.push_back({dir / "Out.KIV"});
  // The file does not exist yet and need not; only its folder must, as the last case below shows.
  // The chosen spelling of the extension is kept.
  EXPECT_EQ(desktop.choose_export_file("Q3/Review"), dir / "Out.KIV");
  EXPECT_EQ(desktop.saved.back().initial_name, "Q3_Review.kiv");
  EXPECT_EQ(desktop.saved.back().title, "Export Kiv Project");
  EXPECT_TRUE(desktop.saved.back().confirm_overwrite);
  const std::vector<std::pair<std::vector<fs::path>, Outcome>> cases = {
      {{}, {"PickerCancelled", "Export cancelled"}},
      {{""}, {"PickerCancelled", "Export cancelled"}},
      {{dir / "out.zip"}, {"ValueError", "Use the .kiv extension for the exported package"}},
      {{dir / "taken.kiv"}, {"ValueError", "Choose a regular file destination"}},
      {{dir / "link.kiv"}, {"ValueError", "Choose a regular file destination"}},
      {{dir / "missing" / "x.kiv"}, {"FileNotFoundError", ""}},
  };
  for (const auto& [answer, expected] : cases) {
    desktop.answers.push_back(answer);
    auto got = outcome([&] { desktop.choose_export_file("x"); });
    // An empty expected message means that only the kind is compared.
    if (expected.message.empty()) got.message.clear();
    EXPECT_EQ(got, expected);
  }
}

TEST(NativeDesktopTest, RevealAndOpenCheckBeforeTheFileManager) {
  TempDir dir;
  test::spit(dir / "a.png", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  fs::create_symlink(dir / "a.png", dir / "file-link");
  ScriptedDesktop desktop;
  EXPECT_EQ(outcome([&] { desktop.reveal_in_finder(dir / "file-link"); }),
            (Outcome{"ValueError", "Linked sources cannot be symbolic links or junctions"}));
  EXPECT_EQ(outcome([&] { desktop.open_folder(dir / "folder-link"); }),
            (Outcome{"ValueError", "The storage folder cannot be a symbolic link or junction"}));
  EXPECT_EQ(outcome([&] { desktop.open_folder(dir / "a.png"); }),
            (Outcome{"ValueError", "The selected folder is unavailable"}));
  // All three refusals came before either file manager call, so nothing was recorded.
  EXPECT_TRUE(desktop.revealed.empty());
  // The path goes through "..", and the recorded one must be the plain dir / "a.png".
  desktop.reveal_in_finder(dir / "folder" / ".." / "a.png");
  desktop.open_folder(dir / "folder");
  EXPECT_EQ(desktop.revealed, (std::vector<fs::path>{dir / "a.png", dir / "folder"}));
}

TEST(NativeDesktopTest, FolderImagesInComponentOrderWithoutLinks) {
  TempDir dir;
  test::spit_with_parents(dir / "a" / "b.png", "x");
  // Tells component order from text order. "-" sorts before "/", so comparing whole texts would
  // put a-c/x.png ahead of a/b.png, while comparing components puts folder "a" first.
  test::spit_with_parents(dir / "a-c" / "x.png", "x");
  test::spit_with_parents(dir / "a" / "deep" / "er" / "c.JPG", "x");
  test::spit(dir / ".hidden.png", "x");
  test::spit(dir / "notes.txt", "x");
  // Named "png" but without an extension, so it is not an image. The hidden file above does have
  // one and is listed.
  test::spit(dir / "png", "x");
  fs::create_directory(dir / "outside");
  test::spit(dir / "outside" / "o.png", "x");
  TempDir root;
  fs::create_symlink(dir / "a" / "b.png", root / "link.png");
  fs::create_symlink(dir / "outside", root / "folder-link");
  fs::create_directory(root / "images");
  // The tree is copied before the links are added, so the links exist only in the copy and the
  // copy never has to follow one.
  fs::copy(dir.path(), root / "images", fs::copy_options::recursive);
  fs::create_symlink(dir / "outside", root / "images" / "linked-folder");
  fs::create_symlink(dir / "a" / "b.png", root / "images" / "linked.png");
  const fs::path base = root / "images";
  // Links found inside the folder are skipped without an error, so o.png appears once, under its
  // real folder. A link given as the folder itself is refused below.
  EXPECT_EQ(images_in_folder(base),
            (std::vector<fs::path>{base / ".hidden.png", base / "a" / "b.png", base / "a" / "deep" / "er" / "c.JPG",
                                   base / "a-c" / "x.png", base / "outside" / "o.png"}));
  EXPECT_EQ(outcome([&] { images_in_folder(root / "folder-link"); }),
            (Outcome{"ValueError", "Linked sources cannot be symbolic links or junctions"}));
  // "outside/.." leads back to the images folder, so the same five files are found.
  EXPECT_TRUE(images_in_folder(root / "images" / "outside" / "..").size() == 5u);
}

TEST(NativeDesktopTest, FolderImagesAreBoundedAtTheCap) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  // Files are created relative to this descriptor, which saves resolving the full path for each
  // one. They lie in a subfolder while the parent is listed, so the cap is shown to cover the
  // whole tree.
  const int folder = ::open((dir / "sub").c_str(), O_RDONLY | O_DIRECTORY);
  for (std::size_t i = 0; i < MAX_FOLDER_IMAGES; ++i) {
    const std::string name = std::to_string(i) + ".png";
    ::close(::openat(folder, name.c_str(), O_CREAT | O_WRONLY, 0600));
  }
  // Files that are not images do not count.
  for (int i = 0; i < 50; ++i)
    ::close(::openat(folder, (std::to_string(i) + ".txt").c_str(), O_CREAT | O_WRONLY, 0600));
  // Exactly the cap is accepted.
  EXPECT_EQ(images_in_folder(dir.path()).size(), MAX_FOLDER_IMAGES);
  ::close(::openat(folder, "one-more.webp", O_CREAT | O_WRONLY, 0600));
  ::close(folder);
  // One more image makes the call fail instead of returning a shortened list that looks complete.
  EXPECT_EQ(outcome([&] { images_in_folder(dir.path()); }),
            (Outcome{"ValueError", "The selected folder has too many images to link."}));
}

TEST(NativeDesktopTest, AFolderTreeOneHundredThousandDeepNeitherRecursesNorCrashes) {
  // In memory where the machine has it: a disk's journal makes 100,000
  // nested folders slow to remove.
  std::string pattern = fs::is_directory("/dev/shm") ? "/dev/shm/tessary-deep-XXXXXX"
                                                     : (fs::temp_directory_path() / "tessary-deep-XXXXXX").string();
  // mkdtemp writes the final name into the pattern itself, so `base` can only be taken after it.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path base = pattern;
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  // The full path would reach 200,000 characters, far past what Linux accepts in one call, so each
  // folder is made and opened relative to its parent. Closing the parent at each step keeps at
  // most two of these descriptors open.
  for (int depth = 0; depth < 100'000; ++depth) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::close(::openat(fd, "bottom.png", O_CREAT | O_WRONLY, 0600));
  ::close(fd);
  std::vector<fs::path> found;
  const Outcome got = outcome([&] { found = images_in_folder(base); });
  // Two results are right: the one image is found, or the depth is refused with this message. Any
  // other error fails the test.
  if (got.kind.empty()) {
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].filename(), "bottom.png");
  } else {
    EXPECT_EQ(got, (Outcome{"RuntimeError", "The selected folder is nested too deeply to link."}));
  }
  // Flattened while removed: each step moves the rest of the chain up to the
  // top, so nothing walks the depth again.
  const int top = ::open(base.c_str(), O_RDONLY | O_DIRECTORY);
  std::string name = "d";
  // Step 0 opens "d", moves its child up as chain-0 and removes the emptied "d". Step 1 opens
  // chain-0 and moves its child up as chain-1, and so on. The bottom folder is reached at step
  // 99,999, so the bound leaves one step to spare.
  for (int step = 0; step <= 100'000; ++step) {
    const int level = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(level, 0);
    const std::string next = "chain-" + std::to_string(step);
    // The rename fails when there is no "d" inside, which marks the bottom. Only there does
    // bottom.png exist, so the unlink that follows is expected to fail on the other levels.
    const bool deeper = ::renameat(level, "d", top, next.c_str()) == 0;
    ::unlinkat(level, "bottom.png", 0);
    ::close(level);
    // Removes only an empty folder, so the child must have been moved out and the image deleted
    // first.
    ASSERT_EQ(::unlinkat(top, name.c_str(), AT_REMOVEDIR), 0);
    if (!deeper) break;
    name = next;
  }
  ::close(top);
  // Succeeds only when the folder is empty, which confirms that the whole chain is gone.
  EXPECT_EQ(::rmdir(base.c_str()), 0);
}

TEST(NativeDesktopTest, AnUnreadableSubfolderIsAFailureNotASilentGap) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The modes set below let any user read the root and this branch, so "closed", open to its owner
  // alone, is the only obstacle.
  test::spit_with_parents(dir / "open" / "a.png", "x");
  test::spit_with_parents(dir / "closed" / "b.png", "x");
  ::chmod((dir / "open").c_str(), 0755);
  ::chmod((dir / "open" / "a.png").c_str(), 0644);
  ::chmod((dir / "closed").c_str(), 0700);
  // Run without privileges because root ignores these permission bits and would read the closed
  // folder. The image in the open folder must not be returned as if it were the full list.
  const auto got = test::outcome_as_unprivileged([&] { images_in_folder(dir.path()); });
  EXPECT_EQ(got.kind, "PermissionError") << got.message;
}

}  // namespace tessary::server::native_desktop_test
