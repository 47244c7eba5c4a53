// The doors into source trust on the real service in its packaged security:
// the choosers through a scripted desktop (answers, cancels, failures, the
// dialogs they asked for), the windowless refusals, reveal, source status
// and the transient grants of a private capture run.
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "server/app_state.hpp"
#include "server/native_desktop.hpp"
#include "sources/source_trust_store.hpp"
#include "storage/storage_locations.hpp"
#include "support/glb_fixtures.hpp"
#include "support/route_table.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::server::source_routes_test {
namespace fs = std::filesystem;
using core::Json;

// One dialog as the desktop was asked for it.
struct DialogLog {
  std::string kind;  // "files" or "folder"
  // Carries the dialog's own multi-select flag, so a test can tell whether a request option such
  // as "multiple" reached the dialog.
  bool multiple = false;
  std::string title;
  // Lets a test compare a whole logged dialog with one expected value; the folder test does this
  // for kind, flag and title together.
  bool operator==(const DialogLog&) const = default;
};

// Answers each dialog with the next scripted paths (an empty answer is a
// cancel) and logs what was asked.
class ScriptedDesktop final : public NativeDesktop {
 public:
  // Queues the answer for one later dialog. Answers leave in the order they were queued, one per
  // dialog, so a test scripts right before the request that should use it; an answer left unused
  // would go to the next dialog instead.
  void script(std::vector<fs::path> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  // Returns a copy taken under the lock, so a test can read it while the service is free to log
  // another dialog.
  std::vector<DialogLog> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<fs::path> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }

 protected:
  // Reports a desktop that can show dialogs. The windowless test further down installs no such
  // desktop and expects the refusals.
  bool available_impl() const override { return true; }
  // Logs the request before looking for an answer, so a cancelled dialog is logged too. An empty
  // queue and a queued empty list both come back as no paths, which stands for a cancel.
  std::vector<fs::path> run_open_dialog(const OpenDialogRequest& request) override {
    std::lock_guard lock(mutex_);
    log_.push_back({request.folder ? "folder" : "files", request.multiple, request.title});
    if (answers_.empty()) return {};
    auto next = answers_.front();
    answers_.pop_front();
    return next;
  }
  std::optional<fs::path> run_save_dialog(const SaveDialogRequest&) override { return std::nullopt; }
  // Keeps the path exactly as the service hands it over; the reveal test compares it with the
  // canonical path of the file.
  void reveal_file(const fs::path& resolved) override {
    std::lock_guard lock(mutex_);
    revealed_.push_back(resolved);
  }
  void open_folder_impl(const fs::path&) override {}

 private:
  // Mutable so that the const readers can lock it too. It guards the three containers below, which
  // the test and the service's request handling both use.
  mutable std::mutex mutex_;
  std::deque<std::vector<fs::path>> answers_;
  std::vector<DialogLog> log_;
  std::vector<fs::path> revealed_;
};

// Runs the packaged service with the scripted desktop in place of a real one. The member order
// matters: the service's option callback reads `desktop` while `service` is being constructed, so
// `desktop` has to be declared first. Members are destroyed in reverse, so the service goes before
// the files and the desktop it uses.
class SourceRoutes : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedDesktop> desktop = std::make_shared<ScriptedDesktop>();
  test::TempDir files{"source-files"};
  test::PackagedAppOnLoopback service{"source-routes",
                                      [this](AppOptions& options) { options.native_desktop = desktop; }};

  const storage::TessaryPaths& paths() const { return *service.app->state().paths; }
  // Gives the raw text of the stored link list, or "absent" when there is no such file. Comparing
  // this text before and after a request shows whether the request changed what is stored. The
  // error_code overload keeps a failed lookup from throwing.
  std::string linked_list() const {
    std::error_code error;
    return fs::exists(paths().linked_sources, error) ? test::slurp(paths().linked_sources) : std::string("absent");
  }
  // Writes a file below `files`, making its parent folders. The default bytes are plain text, not
  // a real image, so the tests that link such files rely on the file name's extension and not on
  // decodable content.
  fs::path file(const std::string& name, const std::string& bytes = "pixels") {
    const fs::path path = files / name;
    test::spit_with_parents(path, bytes);
    return path;
  }
  // Asks the trust store directly, with the configuration loaded anew on each call, so the answer
  // does not depend on what a route claimed in its response.
  bool approved(const fs::path& path) const {
    auto& state = service.app->state();
    return state.source_trust->is_authorized(path, *state.paths, state.config_store->load());
  }
};

// The files are picked as b, then a, so an answer sorted by name would fail. The upper-case
// extension of a.JPG checks that the image filter ignores case.
TEST_F(SourceRoutes, ChoosersLinkWhatIsPickedInOrderAndAskForTheRightDialog) {
  const fs::path b = file("b.png");
  const fs::path a = file("a.JPG");
  const fs::path clip = file("clip.mp4");
  const fs::path model = file("chair.glb");
  struct Case {
    std::string name;
    std::string path;
    // No value means a request without a body, which is a different input from an empty JSON
    // object.
    std::optional<Json> body;
    std::vector<fs::path> answer;
    DialogLog dialog;
    Json expected;
  };
  // Builds the answer expected for one linked file: its path in portable form, its bare file name
  // and the kind "linked".
  const auto entry = [](const fs::path& path) {
    return Json{{"path", sources::portable_path(path)}, {"name", path.filename().string()}, {"source_kind", "linked"}};
  };
  // The "kind" field is expected only when the request sets media to true; the other image cases
  // compare against plain entries and would fail if it appeared.
  const auto media_entry = [&](const fs::path& path, const Json& kind) {
    Json with = entry(path);
    with["kind"] = kind;
    return with;
  };
  const DialogLog images{"files", true, "Choose images"};
  // Options count only as real JSON booleans. The text "false" for multiple leaves the default of
  // true, so the dialog still allows several files, while the boolean false turns it off. In the
  // same way the text "true" for media leaves media off, and the entry for a.JPG carries no kind.
  const std::vector<Case> cases = {
      {"no body: several images",
       "/api/native/choose-images",
       std::nullopt,
       {b, a},
       images,
       {{"cancelled", false}, {"images", {entry(b), entry(a)}}}},
      {"multiple as text stays on",
       "/api/native/choose-images",
       Json{{"multiple", "false"}},
       {a},
       images,
       {{"cancelled", false}, {"images", {entry(a)}}}},
      {"media as text stays off",
       "/api/native/choose-images",
       Json{{"media", "true"}},
       {a},
       images,
       {{"cancelled", false}, {"images", {entry(a)}}}},
      {"one image",
       "/api/native/choose-images",
       Json{{"multiple", false}},
       {b},
       {"files", false, "Choose an image"},
       {{"cancelled", false}, {"images", {entry(b)}}}},
      {"media with kinds",
       "/api/native/choose-images",
       Json{{"media", true}},
       {clip, a},
       {"files", true, "Choose images or videos"},
       {{"cancelled", false}, {"images", {media_entry(clip, "video"), media_entry(a, "image")}}}},
      {"video",
       "/api/native/choose-video",
       std::nullopt,
       {clip},
       {"files", false, "Choose a video"},
       {{"cancelled", false}, {"video", entry(clip)}}},
      {"3D model",
       "/api/native/choose-model3d",
       std::nullopt,
       {model},
       {"files", false, "Choose a 3D model"},
       {{"cancelled", false}, {"model", entry(model)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->script(c.answer);
    // Serialises the body only when the case has one, so the cases without a body really send
    // none.
    const auto answer =
        service.json({"POST", c.path, c.body ? std::optional(core::to_compact_json(*c.body)) : std::nullopt});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body, c.expected);
    // Stops the case if no dialog was logged, since calling back() on an empty vector is
    // undefined.
    ASSERT_FALSE(desktop->log().empty());
    EXPECT_EQ(desktop->log().back().kind, c.dialog.kind);
    EXPECT_EQ(desktop->log().back().multiple, c.dialog.multiple);
    // A correct answer is not enough: each picked file must also have become approved in the trust
    // store.
    for (const fs::path& chosen : c.answer) EXPECT_TRUE(approved(chosen)) << chosen;
  }
}

// Makes one real pick first, then cancels every chooser in turn and checks that the stored list
// kept its exact text.
TEST_F(SourceRoutes, ACancelledChooserLinksNothing) {
  const fs::path folder = files / "folder";
  file("folder/x.png");
  // Only the path is queued here. The file itself is written on the next line, before the request
  // that picks it.
  desktop->script({files / "seed.png"});
  file("seed.png");
  ASSERT_EQ(service.post("/api/native/choose-images", Json::object()).status, 200);
  const std::string before = linked_list();
  // A cancel keeps the shape of each route's answer: the choosers that return a list give an empty
  // array, those that return a single item give null under their own key.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"/api/native/choose-images", {{"cancelled", true}, {"images", Json::array()}}},
      {"/api/native/choose-video", {{"cancelled", true}, {"video", nullptr}}},
      {"/api/native/choose-model3d", {{"cancelled", true}, {"model", nullptr}}},
      {"/api/native/choose-folder", {{"cancelled", true}, {"images", Json::array()}}},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    // Queues an empty answer, which the scripted desktop returns as a cancel.
    desktop->script({});
    const auto answer = service.post(path, Json::object());
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body, expected);
  }
  EXPECT_EQ(linked_list(), before);
  EXPECT_FALSE(approved(folder / "x.png"));
}

// Whatever went wrong with the pick, the status is 422 and the code is the same; only the detail
// text tells the failures apart. None of them may change the stored link list.
TEST_F(SourceRoutes, PickerFailuresAnswerThePickersText) {
  const fs::path target = file("target.png");
  const fs::path link = files / "link.png";
  // The link points at a file with an accepted image extension, so the refusal can only come from
  // the link itself.
  fs::create_symlink(target, link);
  const fs::path text = file("notes.txt");
  const std::string before = linked_list();
  struct Case {
    std::string path;
    fs::path answer;
    std::string detail;
  };
  // Each answer is wrong for its chooser in one way: a link for images, a text file for the video
  // and for the model, and a plain file where a folder is expected.
  const std::vector<Case> cases = {
      {"/api/native/choose-images", link, "Linked sources cannot be symbolic links or junctions"},
      {"/api/native/choose-video", text, "The selected video format is unsupported"},
      {"/api/native/choose-model3d", text, "Choose a GLB 3D model."},
      {"/api/native/choose-folder", target, "The selected folder is unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    desktop->script({c.answer});
    const auto answer = service.post(c.path, Json::object());
    EXPECT_EQ(answer.status, 422);
    EXPECT_EQ(answer.body.value("code", ""), "native_picker_failed");
    EXPECT_EQ(answer.body.value("detail", ""), c.detail);
  }
  EXPECT_EQ(linked_list(), before);
}

TEST_F(SourceRoutes, FoldersLinkTheirImagesByPurpose) {
  // Images lie at three depths, one each in shoot, shoot/deep and shoot/deep/er, so a full walk
  // finds 3. The text file must be neither counted nor approved.
  const fs::path folder = files / "shoot";
  file("shoot/a.png");
  file("shoot/deep/b.jpg");
  file("shoot/deep/er/c.webp");
  file("shoot/readme.txt");
  const fs::path empty = files / "empty";
  fs::create_directories(empty);
  struct Case {
    std::string name;
    Json body;
    fs::path answer;
    std::string title;
    int status;
    std::string code;
    // Expected number of linked images; it is compared only when the status is 200.
    std::size_t images;
  };
  // The purpose decides the title and whether images are collected. With "directory" the answer
  // has no images although the folder holds three, so the default demand for images ends in 422,
  // and require_images set to false gives 200 with an empty list. As text, "false" is not a
  // boolean, so the demand stays and the empty folder is refused.
  const std::vector<Case> cases = {
      {"nested images", Json::object(), folder, "Choose an image folder to link", 200, "", 3},
      {"a directory requires images unless told",
       {{"purpose", "directory"}},
       folder,
       "Choose a folder",
       422,
       "folder_has_no_images",
       0},
      {"a directory without images",
       {{"purpose", "directory"}, {"require_images", false}},
       folder,
       "Choose a folder",
       200,
       "",
       0},
      {"an export destination",
       {{"purpose", "project_export"}, {"require_images", false}},
       folder,
       "Choose where to export the Kiv Project",
       200,
       "",
       0},
      {"require_images as text stays on",
       {{"require_images", "false"}},
       empty,
       "Choose an image folder to link",
       422,
       "folder_has_no_images",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop->script({c.answer});
    const auto answer = service.post("/api/native/choose-folder", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(desktop->log().back(), (DialogLog{"folder", false, c.title}));
    if (c.status != 200) {
      EXPECT_EQ(answer.body.value("code", ""), c.code);
      EXPECT_EQ(answer.body.value("detail", ""), "The selected folder has no supported images.");
      // A refusal has no folder name, path or images to compare.
      continue;
    }
    EXPECT_EQ(answer.body["folder_name"], c.answer.filename().string());
    EXPECT_EQ(answer.body["folder_path"], sources::portable_path(c.answer));
    EXPECT_EQ(answer.body["images"].size(), c.images);
  }
  // The deepest image was linked by the first case, which shows that approval reaches as far down
  // as the listing does.
  EXPECT_TRUE(approved(folder / "deep" / "er" / "c.webp"));
  EXPECT_FALSE(approved(folder / "readme.txt"));

  // A live media folder answers its grant's listing.
  desktop->script({folder});
  // The answer to a live folder has another shape, so the test looks for "available" and
  // "folder_source" rather than a count of images.
  const auto live = service.post("/api/native/choose-folder", {{"live_media", true}});
  ASSERT_EQ(live.status, 200) << live.body.dump();
  EXPECT_EQ(live.body["cancelled"], false);
  EXPECT_EQ(live.body["available"], true);
  EXPECT_TRUE(live.body.contains("folder_source"));
}

TEST(SourceRoutesWindowless, ChoosersAndTheSamplerAreUnavailable) {
  // Starts its own service instead of using the SourceRoutes fixture, because that fixture would
  // install the scripted desktop.
  test::PackagedAppOnLoopback service("source-windowless");
  // The first two rows use the same route. Setting media to true changes the wording from image
  // picker to media picker, so the options are read before the refusal is worded.
  test::run_route_table(service, {
                                     {"images",
                                      {"POST", "/api/native/choose-images"},
                                      422,
                                      "native_picker_failed",
                                      "The native image picker is unavailable without Kiv's window"},
                                     {"media",
                                      {"POST", "/api/native/choose-images", R"({"media":true})"},
                                      422,
                                      "native_picker_failed",
                                      "The native media picker is unavailable without Kiv's window"},
                                     {"video",
                                      {"POST", "/api/native/choose-video"},
                                      422,
                                      "native_picker_failed",
                                      "The native video picker is unavailable without Kiv's window"},
                                     {"model",
                                      {"POST", "/api/native/choose-model3d"},
                                      422,
                                      "native_picker_failed",
                                      "The native 3D model picker is unavailable without Kiv's window"},
                                     {"folder",
                                      {"POST", "/api/native/choose-folder", "{}"},
                                      422,
                                      "native_picker_failed",
                                      "The native folder picker is unavailable without Kiv's window"},
                                     {"sampler",
                                      {"POST", "/api/native/sample-color"},
                                      422,
                                      "native_color_sampler_failed",
                                      "Native screen color sampling is unavailable on this platform"},
                                 });
  test::expect_guarded(service, {{"POST", "/api/native/choose-images"}, {"POST", "/api/sources/status", "{}"}});
}

TEST_F(SourceRoutes, RevealShowsOnlyApprovedFiles) {
  const fs::path linked = file("linked.png");
  const fs::path stranger = file("stranger.png");
  // Approves the file straight through the trust store, so that this test needs no dialog.
  service.app->state().source_trust->authorize({linked});
  // A saved model named by its digest, found in the portable assets folder.
  const std::string model_bytes = test::valid_glb();
  // The file name is computed from the very bytes that are written, so name and content agree.
  const std::string digest = core::sha256_hex(model_bytes);
  test::spit_with_parents(paths().portable_assets / (digest + ".glb"), model_bytes);
  // A blank path is treated like a missing one. The unlinked file does exist, so its 403 is about
  // approval and not about a missing file. The row without a detail text gives only the status and
  // the code.
  test::run_route_table(
      service, {
                   {"no path",
                    {"POST", "/api/native/reveal", "{}"},
                    422,
                    "linked_source_missing",
                    "Choose a linked source to reveal in the file manager."},
                   {"blank path", {"POST", "/api/native/reveal", R"({"path":"  "})"}, 422, "linked_source_missing"},
                   {"not linked",
                    {"POST", "/api/native/reveal", Json{{"path", stranger}}.dump()},
                    403,
                    "source_not_authorized",
                    "This source has not been approved as a linked Tessary file."},
               });
  const auto shown = service.post("/api/native/reveal", {{"path", linked.string()}});
  ASSERT_EQ(shown.status, 200) << shown.body.dump();
  // The answer names the file in portable form, while the desktop is checked against the canonical
  // path.
  EXPECT_EQ(shown.body, (Json{{"revealed", true}, {"path", sources::portable_path(linked)}}));
  EXPECT_EQ(desktop->revealed().back(), fs::canonical(linked));
  // A saved model named by its digest is revealed where the portable assets
  // keep it, even when the name points elsewhere.
  const auto model = service.post("/api/native/reveal", {{"path", (files / "moved" / (digest + ".glb")).string()}});
  ASSERT_EQ(model.status, 200) << model.body.dump();
  EXPECT_EQ(desktop->revealed().back(), fs::canonical(paths().portable_assets / (digest + ".glb")));
  // A model of another digest is not.
  const auto other = service.post("/api/native/reveal", {{"path", (files / (std::string(64, 'a') + ".glb")).string()}});
  // The name has the form of a digest, but the test stored no such model, so the request ends like
  // one for any unapproved file.
  EXPECT_EQ(other.status, 403);
  // Asking to reveal a file must not approve it as a side effect.
  EXPECT_FALSE(approved(stranger));
}

TEST_F(SourceRoutes, StatusLooksAtTheFirstTwoHundredTexts) {
  const fs::path linked = file("kept.png", "12345");
  const fs::path gone = file("gone.png");
  const fs::path stranger = file("stranger.png");
  // Both files are approved while they exist, and one is then removed. Its status must read as not
  // authorized and not existing, despite the earlier approval.
  service.app->state().source_trust->authorize({linked, gone});
  fs::remove(gone);
  test::run_route_table(
      service, {
                   {"no list",
                    {"POST", "/api/sources/status", "{}"},
                    422,
                    "invalid_source_status",
                    "Source status requires a list of paths."},
                   {"a text", {"POST", "/api/sources/status", R"({"paths":"a"})"}, 422, "invalid_source_status"},
               });
  // Six elements go in and three answers come out: the number, the empty text and the null are
  // dropped, and the rest keep their order.
  const auto answer = service.post("/api/sources/status",
                                   {{"paths", {linked.string(), gone.string(), stranger.string(), 7, "", nullptr}}});
  ASSERT_EQ(answer.status, 200);
  struct stat info {};
  ASSERT_EQ(::lstat(linked.c_str(), &info), 0);
  // Combines seconds and nanoseconds into one count, so 2 s and 5 ns give 2000000005. The cast
  // comes before the multiplication so that it is done in 64 bits.
  const std::int64_t mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  // Used for the removed file and for the stranger alike. The stranger is on disk, yet it is
  // answered as not existing and without size or time, so the route tells nothing about unapproved
  // files.
  const auto absent = [](const fs::path& path) {
    return Json{
        {"path", path.string()}, {"authorized", false}, {"exists", false}, {"size", nullptr}, {"mtime_ns", nullptr}};
  };
  EXPECT_EQ(
      answer.body["sources"],
      Json::array(
          {{{"path", linked.string()}, {"authorized", true}, {"exists", true}, {"size", 5}, {"mtime_ns", mtime_ns}},
           absent(gone),
           absent(stranger)}));

  // 201 and 250 elements: only the first 200 are looked at; non-texts among
  // them are skipped, not answered.
  for (const std::size_t length : {201U, 250U}) {
    // Even positions hold the linked path and odd ones a number. Among the first 200, positions 0
    // to 198 give 100 paths, and position 199 is overwritten with a text, which makes 101 answers.
    // The repeated path is answered each time, not merged.
    Json paths = Json::array();
    for (std::size_t i = 0; i < length; ++i) {
      paths.push_back(i % 2 == 0 ? Json(linked.string()) : Json(i));
    }
    // Position 199 is the last one inside the limit and 200 the first one past it. Even the
    // shorter list of 201 has both.
    paths[199] = "last-looked-at";
    paths[200] = "never-looked-at";
    const auto many = service.post("/api/sources/status", {{"paths", paths}});
    ASSERT_EQ(many.status, 200);
    EXPECT_EQ(many.body["sources"].size(), 101U);
    EXPECT_EQ(many.body["sources"].back()["path"], "last-looked-at");
  }
}

// ---- transient capture sources ----------------------------------------------

class CaptureSources : public SourceRoutes {
 protected:
  test::TempDir temporary{"capture-tmp"};
  // Made before TMPDIR names `temporary`, so it lies outside it.
  test::TempDir elsewhere{"capture-elsewhere"};
  test::ScopedEnvironment environment;
  fs::path run;

  void SetUp() override {
    // The service was started by the base fixture before this point, so these tests depend on it
    // looking up the temporary folder when a request arrives.
    environment.set("TMPDIR", temporary.path().string());
    run = temporary / "kiv-image-flipper-capture-1";
    // The run folder and the subfolder for its images are made in separate calls, because
    // make_folder sets the mode of the last folder in the path only.
    make_folder(run);
    make_folder(run / "frames");
  }
  static void make_folder(const fs::path& folder, mode_t mode = 0700) {
    // Folders are created under the process umask, so the mode is set explicitly afterwards.
    fs::create_directories(folder);
    ::chmod(folder.c_str(), mode);
  }
  static fs::path capture(const fs::path& path, mode_t mode = 0600) {
    // Writes first and then sets the mode, so the result does not depend on the umask. The default
    // 0600 is what the contract accepts.
    test::spit(path, "capture");
    ::chmod(path.c_str(), mode);
    return path;
  }
  test::JsonAnswer post(const std::string& operation, const Json& paths) {
    return service.post("/api/capture/transient-sources", {{"operation", operation}, {"paths", paths}});
  }
};

// Every refused request pairs the good file `a` with something wrong, or is malformed as a whole.
// The test then checks that none of them left `a` approved, and goes on to grant, replace and
// revoke with the good pair.
TEST_F(CaptureSources, OnlyTheOwnersPrivateRunIsGranted) {
  const fs::path a = capture(run / "frames" / "a.png");
  const fs::path b = capture(run / "frames" / "b.JPEG");
  const fs::path open_file = capture(run / "frames" / "open.png", 0644);
  // The file inside keeps mode 0600, so the folder's mode is the only thing wrong with it.
  make_folder(run / "wide", 0755);
  const fs::path in_wide = capture(run / "wide" / "c.png");
  const fs::path top = capture(run / "top.png");
  const fs::path text = capture(run / "frames" / "notes.txt");
  const fs::path foreign = capture(run / "frames" / "foreign.png");
  // Giving a file to another user needs root privileges or the matching capability; without them
  // the test stops here.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  make_folder(run / "real");
  // Both the real folder and the file are private, so the path through `via` fails only because
  // one of its folders is a link.
  const fs::path behind = capture(run / "real" / "d.png");
  fs::create_symlink(run / "real", run / "via");
  const fs::path other_run = temporary / "other-run";
  make_folder(other_run / "x");
  const fs::path outside_run = capture(other_run / "x" / "e.png");
  // Has the name of a capture run but lies outside the temporary folder, the reverse of
  // `other_run`, which lies inside it under another name.
  make_folder(elsewhere / "kiv-image-flipper-capture-2" / "f");
  const fs::path outside = capture(elsewhere / "kiv-image-flipper-capture-2" / "f" / "g.png");

  const std::string unsafe = "Capture source does not match the private owner-only image contract";
  struct Case {
    std::string name;
    Json body;
    std::string code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"operation in another case",
       {{"operation", "Authorize"}, {"paths", {a, b}}},
       "capture_source_operation_invalid",
       "Choose authorize or revoke"},
      {"three paths",
       {{"operation", "authorize"}, {"paths", {a, b, a}}},
       "capture_sources_invalid",
       "Vuzuv Oruzedu capture requires exactly two transient sources"},
      {"not a list", {{"operation", "authorize"}, {"paths", a}}, "capture_sources_invalid", ""},
      {"a number",
       {{"operation", "authorize"}, {"paths", {a, 3}}},
       "capture_source_invalid",
       "Capture source path is invalid"},
      {"relative",
       {{"operation", "authorize"}, {"paths", {a, "frames/b.png"}}},
       "capture_source_absolute_required",
       "Capture source paths must be absolute"},
      {"outside T",
       {{"operation", "authorize"}, {"paths", {a, outside}}},
       "capture_source_outside_private_run",
       "Capture sources must be inside the private capture run"},
      {"climbing out of T",
       {{"operation", "authorize"}, {"paths", {a, (temporary / ".." / "x.png").string()}}},
       "capture_source_outside_private_run",
       ""},
      {"not a capture run", {{"operation", "authorize"}, {"paths", {a, outside_run}}}, "capture_source_unsafe", unsafe},
      {"a file 0644", {{"operation", "authorize"}, {"paths", {a, open_file}}}, "capture_source_unsafe", unsafe},
      {"a folder 0755", {{"operation", "authorize"}, {"paths", {a, in_wide}}}, "capture_source_unsafe", unsafe},
      {"a file in the run folder itself",
       {{"operation", "authorize"}, {"paths", {a, top}}},
       "capture_source_unsafe",
       unsafe},
      {"not an image", {{"operation", "authorize"}, {"paths", {a, text}}}, "capture_source_unsafe", unsafe},
      {"another owner", {{"operation", "authorize"}, {"paths", {a, foreign}}}, "capture_source_unsafe", unsafe},
      {"a link in the run",
       {{"operation", "authorize"}, {"paths", {a, (run / "via" / "d.png").string()}}},
       "capture_source_unsafe",
       unsafe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = service.post("/api/capture/transient-sources", c.body);
    EXPECT_EQ(answer.status, 422) << answer.body.dump();
    EXPECT_EQ(answer.body.value("code", ""), c.code);
    // An empty detail in the table means that the text is not compared.
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.body.value("detail", ""), c.detail);
    }
  }
  // `a` was acceptable in every one of those requests, so a grant is made for the whole pair or
  // not at all.
  EXPECT_FALSE(approved(a));
  EXPECT_FALSE(approved(behind));

  // The braces give a JSON array of two texts; nlohmann builds an object only when every element
  // is itself a two-element array that starts with a string.
  const auto granted = post("authorize", {a, b});
  ASSERT_EQ(granted.status, 200) << granted.body.dump();
  EXPECT_EQ(granted.body,
            (Json{{"authorized", {sources::portable_path(a), sources::portable_path(b)}}, {"persistent", false}}));
  EXPECT_TRUE(approved(a));
  EXPECT_TRUE(approved(b));
  // Nothing persistent was written.
  EXPECT_EQ(linked_list(), "absent");

  // A file replaced after its grant is another file.
  fs::remove(b);
  // Path, bytes and mode are the same as before, so a check on those alone would still approve it.
  capture(b);
  EXPECT_FALSE(approved(b));
  EXPECT_TRUE(approved(a));

  // Revoking skips what no longer resolves.
  const auto revoked = post("revoke", {a, (run / "frames" / "missing.png").string()});
  ASSERT_EQ(revoked.status, 200);
  // A revoke also answers with "authorized", here as an empty list.
  EXPECT_EQ(revoked.body, (Json{{"authorized", Json::array()}, {"persistent", false}}));
  EXPECT_FALSE(approved(a));
}

// A run another user made in a shared temporary folder is never granted to
// this service, however private it is.
TEST_F(CaptureSources, AnotherUsersRunIsRefused) {
  const fs::path a = capture(run / "frames" / "a.png");
  const fs::path theirs = temporary / "kiv-image-flipper-capture-theirs";
  // Lets the unprivileged child create entries here, while the sticky bit keeps users from
  // removing each other's, as in a usual shared temporary folder.
  ASSERT_EQ(::chmod(temporary.path().c_str(), 01777), 0);
  // The child makes the run under its own user with the right name, modes and depth, so ownership
  // is the one thing that differs from an acceptable run.
  const test::Outcome made = test::outcome_as_unprivileged([&] {
    fs::create_directory(theirs);
    fs::create_directory(theirs / "f");
    ::chmod(theirs.c_str(), 0700);
    ::chmod((theirs / "f").c_str(), 0700);
    test::spit(theirs / "f" / "t.png", "theirs");
    ::chmod((theirs / "f" / "t.png").c_str(), 0600);
  });
  // Without this check a child that failed to make the run would leave a refusal that says nothing
  // about ownership.
  ASSERT_EQ(made.kind, "ok") << made.message;
  const auto answer = post("authorize", {a, (theirs / "f" / "t.png").string()});
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.body.value("code", ""), "capture_source_unsafe");
  // The service's own file was in the same request and must not be granted on its own.
  EXPECT_FALSE(approved(a));
}

}  // namespace tessary::server::source_routes_test
