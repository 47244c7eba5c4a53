// portable_routes.hpp — workflows moved between installations as portable
// `.kiv` packages.
//
//   POST /api/portable/workflow/estimate          the size estimate
//   POST /api/portable/workflow/export            the package as a download
//   POST /api/portable/workflow/export-to-folder  the package written into a
//                                                 folder or a chosen file
//   POST /api/portable/workflow/import            multipart `file`, `password`:
//                                                 {"graph"}
//   POST /api/portable/library/estimate           the Library's size estimate
//   POST /api/portable/library/export             the Library as a download
//   POST /api/portable/library/import             multipart `file`, `password`:
//                                                 the workflows saved anew,
//                                                 outputs copied, assets merged
//   POST /api/desktop/open-package                the oldest package the
//                                                 desktop was asked to open
//   POST /api/desktop/open-package/unlock         a protected one, unlocked
//
// Files never lie whole in memory and never stay behind: a download is
// written to a temporary file of the work folder, opened and unlinked before
// it streams; an uploaded package streams in 1 MiB pieces to a temporary
// file of the work folder, removed when the request ends (the next start
// clears what a killed service left there). A folder export writes a hidden
// temporary beside its destination and claims the destination's name only
// when nothing has it (the next number otherwise), so an existing file is
// never replaced, whatever appears meanwhile.
//
// A Library import saves each workflow under a name no listed workflow has
// (case-folded), copies each output under the last part of its name only,
// never over a file, and takes back the workflows and outputs it added when
// a later step fails.
//
// A protected package the desktop opens is not read until its password
// comes: it is remembered under a random token for 900 seconds of the
// steady clock; a wrong password keeps the token, so the user may try again.
//
// Threads: any request thread; the unlock registry locks for itself.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.hpp"
#include "server/later_services.hpp"
#include "server/route_services.hpp"
#include "server/router.hpp"
#include "server/storage_sweep_lock.hpp"

namespace tessary::graph {
class NodeRegistry;
}
namespace tessary::settings {
class ConfigStore;
}
namespace tessary::sources {
class SourceTrustStore;
}
namespace tessary::workflows {
class ReusableAssetCatalog;
class VersionedGraphLibrary;
}  // namespace tessary::workflows

namespace tessary::server {

class NativeDesktop;
class NativePresetImport;

struct PortableRouteServices {
  const storage::TessaryPaths& paths;
  // The settings and the source trust store approve the media a package
  // takes along.
  settings::ConfigStore& config_store;
  sources::SourceTrustStore& source_trust;
  // Node definitions: a workflow is checked as a graph, and the types that
  // freeze a result are known by their role.
  const graph::NodeRegistry& registry;
  NativeDesktop& native_desktop;
  // The Library: its saved workflows, the asset catalogue and the legacy
  // presets imported into it first; saves and merges hold the sweep lock.
  ::tessary::workflows::VersionedGraphLibrary& library;
  workflows::ReusableAssetCatalog& assets;
  std::shared_ptr<NativePresetImport> legacy_presets;
  StorageSweepLock& storage_sweep_lock;
};

PortableRouteServices portable_route_services_of(AppState& state);

// How long a protected package the desktop opened waits for its password.
inline constexpr std::chrono::seconds DESKTOP_UNLOCK_LIFETIME{900};
// Estimates above this need the user's confirmation.
inline constexpr std::uint64_t PORTABLE_CONFIRM_BYTES = 524'288'000ULL;
// The most an uploaded package may hold: 8 GiB and the protected wrapper.
inline constexpr std::uint64_t PORTABLE_UPLOAD_BYTES = 8'589'934'592ULL + 65'536ULL;

// Protected packages the desktop opened, by token, until they are unlocked
// or expire.
class DesktopPackageUnlocks {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit DesktopPackageUnlocks(Clock clock = {});

  // Remembers `package` (dropping expired entries first); its new token of
  // 32 hex digits.
  std::string remember(const std::filesystem::path& package);
  // The package of a live token; APIError 410 "portable_package_expired"
  // for an unknown or expired one, which is dropped.
  std::filesystem::path find(const std::string& token);
  void forget(const std::string& token);

 private:
  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::filesystem::path, std::chrono::steady_clock::time_point>> entries_;
};

struct PortableRouteOptions {
  // The packages the desktop launcher was asked to open; null for a service
  // started without it.
  std::shared_ptr<DesktopOpenFiles> open_files = {};
  // The clock unlock tokens age by; absent: the steady clock.
  DesktopPackageUnlocks::Clock clock = {};
};

// The download's file name: "Kiv Library.kiv" for a library; else the
// workflow's name with each run of \ / : * ? " < > | made one blank, control
// characters dropped, blanks trimmed, dots stripped from both ends, cut to
// 120 characters ("Kiv Workflow" when nothing is left), then ".kiv".
std::string portable_filename(const core::Json* workflow_name, bool library);
// The normalised export intent; APIError 422 "portable_package_invalid"
// "Unknown Kiv export intent" for another.
std::string portable_intent(const core::Json& value);
// The password of a body's `protection` member, or nothing; the refusals are
// APIError 422 "portable_package_invalid".
std::optional<std::string> portable_password(const core::Json& body);
// A folder export's file name as the user typed it, checked, with ".kiv"
// appended unless it ends so in any case; ValueError with the message to
// show otherwise.
std::string portable_export_filename(const core::Json& filename);

// The name an imported workflow is saved under: `name` trimmed ("Imported
// Workflow" when empty) unless its case-folded form is in `reserved`, then
// "<base> Imported", "<base> Imported 2", ... with the base cut so the whole
// stays within 200 characters (one character of it at least).
std::string imported_workflow_name(const std::string& name, const std::set<std::string>& reserved);
// The file name a packaged output is copied under: the last part of
// `packaged` (split on "/" and "\"); ValueError for one that is empty, "."
// or "..", or holds a control character.
std::string packaged_output_name(std::string_view packaged);

void register_portable_routes(Router& router, const RouteServicesSlot& route_services_slot,
                              PortableRouteOptions options = {});

}  // namespace tessary::server
