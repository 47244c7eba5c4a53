/*
 * Lets the user pick files and folders through native choosers, links what was picked in the trust
 * store, and answers questions about linked paths. Most routes pass through `post_route`, which
 * parses the JSON body, obtains the running services and hands both to a function returning JSON;
 * routes that read no body register their own handler. Inside, native and store calls run under
 * `internal::answer_failures_as` with a failure table entry, while bad input is refused by
 * throwing `APIError`. Linking goes through `linked_entries`, so a new chooser should end there
 * too. Capture sources take a separate path, checked file by file before the store sees them.
 */
#include "server/routes/source_routes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "media/glb_validation.hpp"
#include "server/api_error.hpp"
#include "server/internal/route_failures.hpp"
#include "server/native_desktop.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "sources/live_media_folders.hpp"
#include "sources/source_trust_store.hpp"

namespace tessary::server {
namespace fs = std::filesystem;
using core::Json;

namespace {

using internal::ExpectedFailures;

// The most paths one status request looks at.
constexpr std::size_t MAX_STATUS_PATHS = 200;
// A saved 3D model revealed by its digest is at most this large.
constexpr std::uint64_t MAX_REVEALED_MODEL_BYTES = 1'500'000'000;
// Matched against the first path component below the temporary folder, so a run folder nested
// deeper is refused.
constexpr std::string_view CAPTURE_RUN_PREFIX = "kiv-image-flipper-capture-";
// Compared with a lower-cased extension, so entries must be lower case and keep their leading dot.
constexpr std::array<std::string_view, 4> CAPTURE_SUFFIXES = {".jpg", ".jpeg", ".png", ".webp"};

// The family's failure table.
constexpr internal::FailureAnswer PICKER_FAILED{
    .code = "native_picker_failed",
    .expected = ExpectedFailures::file | ExpectedFailures::value | ExpectedFailures::runtime};
// Unlike the picker's entry, this one does not list file failures as expected.
constexpr internal::FailureAnswer SAMPLER_FAILED{.code = "native_color_sampler_failed",
                                                 .expected = ExpectedFailures::value | ExpectedFailures::runtime};
// Covers both resolving the file and asking the file manager to show it.
constexpr internal::FailureAnswer REVEAL_FAILED{
    .code = "reveal_failed", .expected = ExpectedFailures::file | ExpectedFailures::value | ExpectedFailures::runtime};
// `refuse_unsafe_capture` reuses this code and message, so a broken path rule and a failure in the
// trust store look the same to the client.
constexpr internal::FailureAnswer CAPTURE_UNSAFE{
    .code = "capture_source_unsafe",
    .expected = ExpectedFailures::file | ExpectedFailures::value,
    .message = "Capture source does not match the private owner-only image contract"};

// Being `[[noreturn]]` matters to callers: they dereference pointers right after a null check that
// ends in this call. The views are copied into strings, so the exception does not depend on the
// caller's storage.
[[noreturn]] void refuse(int status, std::string_view code, std::string_view message) {
  throw APIError(status, std::string(code), std::string(message));
}

// Runs a chooser: nothing when the user cancelled it, its failures answered
// as the picker's.
template <typename Choose>
auto chosen_by(Choose&& choose) -> std::optional<decltype(choose())> {
  // The optional wraps whatever the chooser returns, so an empty optional means cancelled and
  // stays distinct from, say, an empty list of files.
  return internal::answer_failures_as(PICKER_FAILED, [&]() -> std::optional<decltype(choose())> {
    try {
      return choose();
    } catch (const PickerCancelled&) {
      // Caught inside the guarded lambda, so that a cancel becomes an ordinary result before the
      // failure table can see an exception.
      return std::nullopt;
    }
  });
}

// Links the chosen files in the order chosen; one entry each.
Json linked_entries(sources::SourceTrustStore& trust, const std::vector<fs::path>& chosen, bool with_kind) {
  // The whole list is authorized in one call before an entry is built, so a failure here yields no
  // partial answer. The result is read by index alongside `chosen`; `at` below throws if it is
  // shorter.
  const std::vector<std::string> portable =
      internal::answer_failures_as(PICKER_FAILED, [&] { return trust.authorize(chosen); });
  Json entries = Json::array();
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    // The name comes from the path as chosen, while the path shown to the client is the store's
    // portable text.
    Json entry{{"path", portable.at(i)}, {"name", chosen[i].filename().string()}, {"source_kind", "linked"}};
    if (with_kind) {
      const auto kind = sources::media_kind(chosen[i]);
      // A file with no recognised media kind still gets the member, holding null.
      entry["kind"] = kind ? Json(*kind) : Json();
    }
    // Pushed in loop order, which keeps entry i matched to chosen file i.
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A chooser answer holding one linked file (or null) under `member`.
HttpResponse single_file_answer(sources::SourceTrustStore& trust, const std::optional<fs::path>& chosen,
                                std::string_view member) {
  Json answer{{"cancelled", !chosen.has_value()}};
  // One chosen file gives an array of one entry, so `at(0)` unwraps it. After a cancel the store
  // is not called and the member is null.
  answer[std::string(member)] = chosen ? linked_entries(trust, {*chosen}, false).at(0) : Json();
  return json_response(200, core::to_compact_json(answer));
}

// ---- choosers ------------------------------------------------------------

Json choose_images(const SourceRouteServices& services, const Json& body) {
  const bool media = core::is_true_member(body, "media");
  // Comparing with an optional holding false makes a missing member count as true: nullopt differs
  // from false, and so does true. Only an exact false turns it off.
  const bool multiple = core::boolean_member(body, "multiple") != std::optional<bool>(false);
  // `multiple` matters only for the image chooser; with `media` true it is ignored.
  const auto chosen = chosen_by(
      [&] { return media ? services.native_desktop.choose_media() : services.native_desktop.choose_images(multiple); });
  if (!chosen) return Json{{"cancelled", true}, {"images", Json::array()}};
  // `media` doubles as `with_kind`, so entries carry `kind` only when the media chooser was used.
  return Json{{"cancelled", false}, {"images", linked_entries(services.source_trust, *chosen, media)}};
}

// Picks the dialog's wording only; other purposes, including none, get the image prompt.
// `choose_folder` tests the same two names again to decide whether to look for images, so a new
// purpose may need a change in both places.
std::string_view folder_prompt(std::string_view purpose) {
  if (purpose == "project_export") return "Choose where to export the Kiv Project";
  if (purpose == "directory") return "Choose a folder";
  return "Choose an image folder to link";
}

Json choose_folder(const SourceRouteServices& services, const Json& body) {
  // A body without a purpose gives an empty string, which leads to the image prompt and the image
  // scan.
  const std::string purpose = text_or_empty(body, "purpose");
  const bool live_media = core::is_true_member(body, "live_media");
  const bool require_images = core::boolean_member(body, "require_images") != std::optional<bool>(false);
  const auto folder = chosen_by([&] { return services.native_desktop.choose_folder(folder_prompt(purpose)); });
  if (!folder) return Json{{"cancelled", true}, {"images", Json::array()}};
  // A live media folder is granted as a folder and returns here, so `require_images` has no effect
  // on it and no single files are linked through `linked_entries`.
  if (live_media) {
    Json answer{{"cancelled", false}};
    // The listing is kept in a named variable because `items()` refers to it throughout the loop.
    const Json listing =
        internal::answer_failures_as(PICKER_FAILED, [&] { return services.live_media_folders.grant(*folder); });
    // The listing's members are merged into the top level of the answer, so one sharing a name
    // with a member already there would replace it.
    for (const auto& [key, value] : listing.items()) answer[key] = value;
    return answer;
  }
  std::vector<fs::path> images;
  // For these two purposes the folder itself is the result, so it is not scanned and `images`
  // stays empty.
  if (purpose != "directory" && purpose != "project_export") {
    images =
        internal::answer_failures_as(PICKER_FAILED, [&] { return services.native_desktop.images_in_folder(*folder); });
  }
  // Checked before linking, so a refused folder links nothing. The flag defaults to true and the
  // two unscanned purposes have no images, so such a request must send `require_images` as false:
  // {"purpose": "directory"} alone ends in this 422.
  if (require_images && images.empty()) {
    refuse(422, "folder_has_no_images", "The selected folder has no supported images.");
  }
  // Only the images are handed to the trust store here; the folder's path is reported without
  // being authorized by this function. An empty image list gives an empty array.
  return Json{{"cancelled", false},
              {"folder_name", folder->filename().string()},
              {"folder_path", sources::portable_path(*folder)},
              {"images", linked_entries(services.source_trust, images, false)}};
}

// ---- reveal ----------------------------------------------------------------

Json reveal(const SourceRouteServices& services, const Json& body) {
  const std::string* text = text_member(body, "path");
  // Stripping serves only to detect a blank path. The text used below is the original, so spaces
  // that belong to a file name survive.
  if (text == nullptr || core::strip_text(*text).empty()) {
    refuse(422, "linked_source_missing", "Choose a linked source to reveal in the file manager.");
  }
  // Loaded once, so both authorization checks below judge by the same settings.
  const auto config = services.config_store.load();
  fs::path candidate = core::expand_user(fs::path(*text));
  bool authorized = services.source_trust.is_authorized(candidate, services.paths, config);
  // The fallback is tried only after the plain check has failed, and the extension is compared in
  // lower case, so "Model.GLB" qualifies too.
  if (!authorized && core::ascii_lower(candidate.extension().string()) == ".glb") {
    // A saved 3D model: the file of its digest in the portable assets folder
    // when the named one is not there.
    try {
      const fs::path assets = services.paths.portable_assets;
      const media::ValidatedGlb model =
          media::validate_saved_glb_file(candidate, MAX_REVEALED_MODEL_BYTES, {core::resolve_path(assets)}, assets);
      // Being a valid model is not enough: the path that validation returned must itself pass the
      // trust store. Only then does it replace the candidate.
      if (services.source_trust.is_authorized(model.path, services.paths, config)) {
        candidate = model.path;
        authorized = true;
      }
    } catch (const std::exception& error) {
      // An expected file or value failure means no saved model was found, so control falls through
      // to the 403 below. Other exceptions continue unchanged.
      if (!internal::is_expected_failure(error, ExpectedFailures::file_and_value)) throw;
    }
  }
  // Comes before the file is resolved for display, so an unapproved path gets this 403 whether or
  // not it exists.
  if (!authorized) refuse(403, "source_not_authorized", "This source has not been approved as a linked Tessary file.");
  // Resolving and revealing share one guard, so a file that has since vanished is answered as a
  // reveal failure. The resolved path is what the client gets back.
  const fs::path resolved = internal::answer_failures_as(REVEAL_FAILED, [&] {
    const fs::path file = core::resolve_existing_path(candidate);
    services.native_desktop.reveal_in_finder(file);
    return file;
  });
  return Json{{"revealed", true}, {"path", sources::portable_path(resolved)}};
}

// ---- status ----------------------------------------------------------------

Json source_status(const SourceRouteServices& services, const Json& body) {
  const Json* listed = find_member(body, "paths");
  if (listed == nullptr || !listed->is_array()) {
    refuse(422, "invalid_source_status", "Source status requires a list of paths.");
  }
  std::vector<std::string> candidates;
  // The limit counts list positions before filtering. Of 250 entries the first 200 are looked at;
  // if three of those are empty strings, 197 answers come back.
  const std::size_t looked_at = std::min(listed->size(), MAX_STATUS_PATHS);
  for (std::size_t i = 0; i < looked_at; ++i) {
    const Json& item = (*listed)[i];
    // Non-strings and empty strings are dropped without an error, so the answer can be shorter
    // than the request and must be matched by `path`, not by position. Duplicates keep an entry
    // each.
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) candidates.push_back(item.get<std::string>());
  }
  // One call covers all candidates with one load of the settings; its results are read by index
  // against `candidates`.
  const auto statuses = services.source_trust.statuses(candidates, services.paths, services.config_store.load());
  Json sources = Json::array();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // These defaults are the full answer for an unauthorized path, which therefore shows `exists`
    // false whatever is on disk.
    Json entry{
        {"path", candidates[i]}, {"authorized", false}, {"exists", false}, {"size", nullptr}, {"mtime_ns", nullptr}};
    const auto& status = statuses.at(i);
    if (status.authorized) {
      entry["authorized"] = true;
      // Existence is derived from having both values, so `exists` true always comes with a size
      // and a modification time.
      if (status.size && status.modified_ns) {
        entry["exists"] = true;
        entry["size"] = *status.size;
        entry["mtime_ns"] = *status.modified_ns;
      }
    }
    sources.push_back(std::move(entry));
  }
  return Json{{"sources", std::move(sources)}};
}

// ---- transient capture sources ---------------------------------------------

[[noreturn]] void refuse_unsafe_capture() { refuse(422, CAPTURE_UNSAFE.code, CAPTURE_UNSAFE.message); }

// Whether the entry at `path`, examined without following a link, is of
// `type` (S_IFDIR, S_IFREG), owned by this user and of exactly `mode`.
bool private_entry(const fs::path& path, mode_t type, mode_t mode) {
  struct stat info {};
  // `lstat` examines a link itself, not its target, so a symbolic link fails the type test below.
  // An entry that cannot be examined counts as not private.
  if (::lstat(path.c_str(), &info) != 0) return false;
  // The mask 07777 keeps the set-user, set-group and sticky bits besides the permissions, so a
  // folder of mode 01700 does not pass for 0700. Ownership is judged by the effective user.
  return (info.st_mode & S_IFMT) == type && info.st_uid == ::geteuid() && (info.st_mode & 07777) == mode;
}

bool has_capture_suffix(const fs::path& path) {
  // Lower-casing lets ".PNG" match ".png"; a name without an extension yields an empty string and
  // matches nothing.
  const std::string suffix = core::ascii_lower(path.extension().string());
  return std::find(CAPTURE_SUFFIXES.begin(), CAPTURE_SUFFIXES.end(), suffix) != CAPTURE_SUFFIXES.end();
}

// The resolved capture file `text` names, after every rule of the contract.
fs::path checked_capture_source(const Json& item, const fs::path& temporary, const fs::path& resolved_temporary) {
  // The checks run from cheap to costly: text rules first, then each component on disk, then full
  // resolution. Each failure throws, so a returned path has passed them all.
  if (!item.is_string() || core::strip_text(item.get_ref<const std::string&>()).empty()) {
    refuse(422, "capture_source_invalid", "Capture source path is invalid");
  }
  const fs::path expanded = core::expand_user(fs::path(item.get<std::string>()));
  if (!expanded.is_absolute()) refuse(422, "capture_source_absolute_required", "Capture source paths must be absolute");
  // Removes "." and ".." by text alone, without touching the disk, so the later checks see the
  // components that will be walked.
  const fs::path lexical = expanded.lexically_normal();
  const fs::path relative = lexical.lexically_relative(temporary);
  // With "/tmp" as the folder, "/tmp/a" gives "a", "/tmp" itself gives "." and "/var/a" gives
  // "../var/a"; the last two are refused. Emptiness is tested first because an empty path has no
  // first component to read.
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == "." ||
      !core::is_path_strictly_within(lexical, temporary)) {
    refuse(422, "capture_source_outside_private_run", "Capture sources must be inside the private capture run");
  }
  const std::vector<fs::path> parts(relative.begin(), relative.end());
  // Three parts are the minimum: run folder, a folder in it, and the file.
  // "kiv-image-flipper-capture-1/out/a.png" has three and goes on; the same path without "out" has
  // two and is refused.
  if (parts.size() < 3 || !parts.front().string().starts_with(CAPTURE_RUN_PREFIX) || !has_capture_suffix(lexical)) {
    refuse_unsafe_capture();
  }
  // The walk starts below the temporary folder, which is not itself held to mode 0700, since
  // "/tmp" is normally shared. The loop stops one short of the end because the last part is the
  // file, checked separately with its own type and mode.
  fs::path folder = temporary;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder /= parts[i];
    if (!private_entry(folder, S_IFDIR, 0700)) refuse_unsafe_capture();
  }
  if (!private_entry(lexical, S_IFREG, 0600)) refuse_unsafe_capture();
  std::error_code error;
  const fs::path resolved = fs::canonical(lexical, error);
  // The temporary folder may itself be reached through a link, so absolute paths could differ
  // legitimately. Comparing the parts below each form of it avoids that: both must give the same
  // relative path, or something underneath led elsewhere.
  if (error || !core::is_path_strictly_within(resolved, resolved_temporary) ||
      resolved.lexically_relative(resolved_temporary) != relative) {
    refuse_unsafe_capture();
  }
  return resolved;
}

Json capture_sources(const SourceRouteServices& services, const Json& body) {
  const std::string* operation = text_member(body, "operation");
  // The null test comes first and protects the dereferences here and below.
  if (operation == nullptr || (*operation != "authorize" && *operation != "revoke")) {
    refuse(422, "capture_source_operation_invalid", "Choose authorize or revoke");
  }
  const Json* listed = find_member(body, "paths");
  if (listed == nullptr || !listed->is_array() || listed->size() != 2) {
    refuse(422, "capture_sources_invalid", "Vuzuv Oruzedu capture requires exactly two transient sources");
  }
  // Revoking is lenient: items that are not strings or cannot be resolved are skipped, the capture
  // rules are not applied, and the answer is the same either way.
  if (*operation == "revoke") {
    std::vector<fs::path> granted;
    for (const Json& item : *listed) {
      if (!item.is_string()) continue;
      std::error_code error;
      // Authorizing passes canonical paths to the store, so revoking resolves its paths the same
      // way.
      fs::path resolved = fs::canonical(core::expand_user(fs::path(item.get<std::string>())), error);
      if (!error) granted.push_back(std::move(resolved));
    }
    services.source_trust.revoke_transient(granted);
    return Json{{"authorized", Json::array()}, {"persistent", false}};
  }
  // Normalised because each candidate is normalised before being compared with it. The resolved
  // form below serves the final comparison only.
  const fs::path temporary = capture_temporary_folder().lexically_normal();
  std::error_code error;
  const fs::path resolved_temporary = fs::canonical(temporary, error);
  if (error) refuse_unsafe_capture();
  std::vector<fs::path> files;
  // Both files are checked before either is granted; a refusal on the second leaves the first
  // without a grant.
  for (const Json& item : *listed) files.push_back(checked_capture_source(item, temporary, resolved_temporary));
  const std::vector<std::string> granted =
      internal::answer_failures_as(CAPTURE_UNSAFE, [&] { return services.source_trust.authorize_transient(files); });
  return Json{{"authorized", granted}, {"persistent", false}};
}

// The body is parsed before the services are requested, so a malformed one is refused first.
// `running` is held in a local until the handler has returned. Only the image and folder choosers
// pass `optional_body`, as each member they read has a default.
template <typename Handle>
void post_route(Router& router, const char* path, FamilyServicesSource<SourceRouteServices> services, Handle handle,
                bool optional_body = false) {
  router.post(path, [services = std::move(services), handle, optional_body](HttpRequest& request) {
    const Json body = json_object_body(request, {.optional = optional_body});
    const auto running = services->running();
    return json_response(200, core::to_compact_json(handle(*running, body)));
  });
}

}  // namespace

fs::path capture_temporary_folder() {
  const char* configured = std::getenv("TMPDIR");
  if (configured != nullptr) {
    const fs::path folder(configured);
    std::error_code error;
    // The overload taking an error code returns false for a missing folder instead of throwing, so
    // a bad setting falls back to "/tmp".
    if (folder.is_absolute() && fs::is_directory(folder, error)) return folder;
  }
  return "/tmp";
}

// The struct holds references, so the services in `state` must outlive it.
SourceRouteServices source_route_services_of(AppState& state) {
  return {
      .paths = required_service(state.paths, "profile paths"),
      .config_store = required_service(state.config_store, "settings store"),
      .source_trust = required_service(state.source_trust, "source trust store"),
      .live_media_folders = required_service(state.live_media_folders, "live media folders"),
      .native_desktop = required_service(state.native_desktop, "native desktop"),
  };
}

void register_source_routes(Router& router, const RouteServicesSlot& route_services_slot) {
  const auto services = route_services_slot.family(&source_route_services_of);
  post_route(router, "/api/native/choose-images", services, &choose_images, true);
  // Reads no body, so it is registered directly rather than through `post_route`.
  router.post("/api/native/sample-color", [services](HttpRequest&) {
    const auto running = services->running();
    const std::optional<std::string> color =
        internal::answer_failures_as(SAMPLER_FAILED, [&]() -> std::optional<std::string> {
          try {
            // Upper-casing gives clients one spelling: "#a1b2c3" becomes "#A1B2C3".
            return core::ascii_upper(running->native_desktop.sample_screen_color());
          } catch (const PickerCancelled&) {
            // A cancelled sample ends as `cancelled` true with a null colour, in line with the
            // single-file choosers.
            return std::nullopt;
          }
        });
    const Json answer{{"cancelled", !color.has_value()}, {"color", color ? Json(*color) : Json()}};
    return json_response(200, core::to_compact_json(answer));
  });
  router.post("/api/native/choose-video", [services](HttpRequest&) {
    const auto running = services->running();
    // The chooser runs to its end first; only then does `single_file_answer` link the result,
    // under "video".
    return single_file_answer(running->source_trust, chosen_by([&] { return running->native_desktop.choose_video(); }),
                              "video");
  });
  router.post("/api/native/choose-model3d", [services](HttpRequest&) {
    const auto running = services->running();
    return single_file_answer(running->source_trust,
                              chosen_by([&] { return running->native_desktop.choose_model3d(); }), "model");
  });
  post_route(router, "/api/native/choose-folder", services, &choose_folder, true);
  // This route and the two after it leave the body mandatory, because each refuses a request
  // lacking its main members.
  post_route(router, "/api/native/reveal", services, &reveal);
  post_route(router, "/api/sources/status", services, &source_status);
  post_route(router, "/api/capture/transient-sources", services, &capture_sources);
}

}  // namespace tessary::server
