/*
 * Runs the file choosers behind the script bridge and turns what was picked into JSON answers. The
 * three choosers each settle a kind and a prompt, then go through one shared step that checks the
 * platform and the attached window, runs the dialog and vets each returned path. An empty result
 * becomes a cancelled answer, while an unusable choice throws. Picked files are authorized with
 * the source trust store only after the whole selection has passed, and the answer carries the
 * portable paths that the store gives back.
 */
#include "desktop/native_window_picker.hpp"

#include <algorithm>

#include "core/file_primitives.hpp"
#include "core/text_rules.hpp"
#include "desktop/gtk_file_choosers.hpp"
#include "server/native_desktop.hpp"
#include "sources/live_media_folders.hpp"
#include "sources/source_trust_store.hpp"

namespace tessary::desktop {

namespace fs = std::filesystem;

namespace {

// Matches only a real JSON boolean, so null, 0 or "false" equals neither true nor false and the
// caller's default stands. A `multiple` of 0 still allows several files, and a `media` of 1 does
// not switch media on.
bool exactly(const core::Json& value, bool expected) { return value.is_boolean() && value.get<bool>() == expected; }

// The kind "media" passes both tests and collects both sets, while an unknown kind collects
// nothing. Sorting comes after both inserts so that image and video extensions form one ordered
// list instead of two runs.
std::vector<std::string> kind_extensions(std::string_view kind) {
  std::vector<std::string> out;
  if (kind == "images" || kind == "media") {
    out.insert(out.end(), storage::IMAGE_EXTENSIONS().begin(), storage::IMAGE_EXTENSIONS().end());
  }
  if (kind == "video" || kind == "media") {
    out.insert(out.end(), server::VIDEO_EXTENSIONS().begin(), server::VIDEO_EXTENSIONS().end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The GTK chooser of one kind, transient for the window.
std::vector<fs::path> gtk_window_dialog(void* handle, std::string_view kind, bool multiple, std::string_view prompt) {
  // A folder request drops `multiple` whatever the caller asked for, and gets no extension filter,
  // since filters apply to files.
  server::OpenDialogRequest request{
      .title = std::string(prompt), .multiple = multiple && kind != "folder", .folder = kind == "folder"};
  if (kind != "folder") {
    const std::string label = kind == "media" ? "Images and Videos" : kind == "images" ? "Images" : "Videos";
    request.filters.push_back({label, kind_extensions(kind)});
  }
  return run_gtk_open_dialog(request, [handle] { return static_cast<GtkWindow*>(handle); });
}

// Only the last extension counts, and it is lowered before the lookup: "a.b.PNG" is looked up as
// ".png". The sets must therefore hold lower-case extensions with their dot.
bool is_video(const fs::path& path) {
  return server::VIDEO_EXTENSIONS().contains(core::ascii_lower(path.extension().string()));
}
bool is_image(const fs::path& path) {
  return storage::IMAGE_EXTENSIONS().contains(core::ascii_lower(path.extension().string()));
}

}  // namespace

// The initializers depend on the declaration order in the class: `platform_` is filled first, so
// `available_` tests the resolved name and not the possibly empty argument. "darwin" needs its own
// test because the "win" test looks at the start of the name only. The trust store is kept by
// reference and the live folders by pointer, so both must outlive the picker.
NativeWindowPicker::NativeWindowPicker(sources::SourceTrustStore& source_trust, std::string platform,
                                       WindowDialogRunner dialog_runner, sources::LiveMediaFolders* live_media_folders)
    : source_trust_(source_trust),
      platform_(platform.empty() ? std::string(core::running_platform()) : std::move(platform)),
      available_(platform_ == "linux" || platform_ == "darwin" || platform_.starts_with("win")),
      dialog_runner_(dialog_runner ? std::move(dialog_runner) : WindowDialogRunner(gtk_window_dialog)),
      live_media_folders_(live_media_folders) {}

// Reports platform support only. It does not look at the attached window, so `available` can be
// true while a chooser would still refuse as not ready.
core::Json NativeWindowPicker::state() const {
  std::string presentation = "unavailable";
  if (available_) presentation = platform_ == "darwin" ? "window-sheet" : "window-dialog";
  return {{"available", available_}, {"platform", platform_}, {"presentation", presentation}};
}

std::vector<fs::path> NativeWindowPicker::run(std::string_view kind, bool multiple, std::string_view prompt) {
  if (!available_) throw RuntimeError("Kiv's attached file chooser is unavailable on this platform");
  // The window pointer is loaded once, so a concurrent `attach` cannot swap the window between the
  // null test and the use. The window object itself is not owned and has to stay alive through the
  // call.
  const PickerWindow* window = window_.load();
  void* handle = window != nullptr ? window->native_handle() : nullptr;
  if (handle == nullptr) throw RuntimeError("Kiv's native window is not ready for a file chooser");
  std::vector<fs::path> chosen = dialog_runner_(handle, kind, multiple, prompt);
  // Empty paths go before validation, so a runner that answers nothing but blanks counts as
  // cancelled instead of failing the path check.
  std::erase_if(chosen, [](const fs::path& path) { return path.empty(); });
  std::vector<fs::path> out;
  for (const auto& path : chosen) {
    // The kind is tested on the validated path, because that is the one handed back. One
    // unsupported file throws away the whole selection, and since callers authorize after this
    // method returns, none of its files has been authorized by then. The dialog's filter alone is
    // not relied on, as a custom runner may ignore it.
    fs::path checked = server::validated_path(path, kind == "folder");
    if (kind == "images" && !is_image(checked)) throw ValueError("The selected image format is unsupported");
    if (kind == "video" && !is_video(checked)) throw ValueError("The selected video format is unsupported");
    if (kind == "media" && !is_image(checked) && !is_video(checked)) {
      throw ValueError("Choose supported images or videos");
    }
    out.push_back(std::move(checked));
  }
  return out;
}

core::Json NativeWindowPicker::choose_images(const core::Json& multiple, const core::Json& media) {
  const bool several = !exactly(multiple, false);
  const bool with_kind = exactly(media, true);
  const char* prompt = with_kind ? "Choose Media to Link"
                       : several ? "Choose source images to link"
                                 : "Choose a source image to link";
  const auto chosen = run(with_kind ? "media" : "images", several, prompt);
  if (chosen.empty()) return {{"cancelled", true}, {"images", core::Json::array()}};
  // The loop pairs `portable` with `chosen` by index, so the store has to answer one path per
  // input in the same order. `at` throws if the answer is shorter.
  const auto portable = source_trust_.authorize(chosen);
  core::Json images = core::Json::array();
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    core::Json entry = {{"path", portable.at(i)}, {"name", chosen[i].filename().string()}, {"source_kind", "linked"}};
    // For "media", `run` let through only images and videos, so whatever is not a video here is an
    // image.
    if (with_kind) entry["kind"] = is_video(chosen[i]) ? "video" : "image";
    images.push_back(std::move(entry));
  }
  return {{"cancelled", false}, {"images", std::move(images)}};
}

core::Json NativeWindowPicker::choose_video() {
  const auto chosen = run("video", false, "Choose a source video to link");
  if (chosen.empty()) return {{"cancelled", true}, {"video", nullptr}};
  // Only the first path is authorized and answered, even if a custom runner returned more than
  // one.
  const auto portable = source_trust_.authorize({chosen.front()});
  return {
      {"cancelled", false},
      {"video", {{"path", portable.at(0)}, {"name", chosen.front().filename().string()}, {"source_kind", "linked"}}}};
}

core::Json NativeWindowPicker::choose_folder(const core::Json& require_images, const core::Json& purpose,
                                             const core::Json& live_media) {
  // A purpose of another JSON type is turned into text first, so it simply fails to match the two
  // known words and is handled as an image folder.
  const std::string purpose_text = purpose.is_string() ? purpose.get<std::string>() : core::text_form(purpose);
  // These purposes want the folder itself, so its images are never listed. The emptiness test
  // further down still applies to them, which means such a caller passes `require_images` as
  // exactly false.
  const bool listless = purpose_text == "project_export" || purpose_text == "directory";
  const char* prompt = purpose_text == "project_export" ? "Choose where to export the Kiv Project"
                       : purpose_text == "directory"    ? "Choose a folder"
                                                        : "Choose an image folder to link";
  const auto chosen = run("folder", false, prompt);
  if (chosen.empty()) return {{"cancelled", true}, {"images", core::Json::array()}};
  const fs::path& folder = chosen.front();
  // A live grant returns before the folder is scanned, so `require_images` plays no part and
  // `purpose` affects only the prompt.
  if (exactly(live_media, true)) {
    if (live_media_folders_ == nullptr) throw RuntimeError("Live folder linking is unavailable in this runtime");
    core::Json answer = {{"cancelled", false}};
    // The grant's members are merged over the answer, so a "cancelled" member in the grant would
    // replace the one set above.
    answer.update(live_media_folders_->grant(folder));
    return answer;
  }
  const std::vector<fs::path> images = listless ? std::vector<fs::path>() : server::images_in_folder(folder);
  if (images.empty() && !exactly(require_images, false)) {
    throw ValueError("The selected folder has no supported images");
  }
  core::Json entries = core::Json::array();
  // With no images the trust store is not called at all, and the answer carries an empty array.
  if (!images.empty()) {
    const auto portable = source_trust_.authorize(images);
    for (std::size_t i = 0; i < images.size(); ++i) {
      entries.push_back({{"path", portable.at(i)}, {"name", images[i].filename().string()}, {"source_kind", "linked"}});
    }
  }
  // The folder is reported by name and portable path, but only the images inside it were passed to
  // `authorize`.
  return {{"cancelled", false},
          {"folder_name", folder.filename().string()},
          {"folder_path", sources::portable_path(folder)},
          {"images", std::move(entries)}};
}

}  // namespace tessary::desktop
