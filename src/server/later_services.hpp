// later_services.hpp — the stores of features that have not landed yet.
//
// The application state names every store the service will hold. The ones
// whose subsystem is not built yet (legacy migrations, the library's
// catalogues, the account client, the delivery inbox) are small named interfaces here, each
// with a stand-in that does nothing or answers "unavailable". Start-up
// builds the stand-ins at the
// place the real stores take, so replacing one is a change of one line.
//
// The stand-ins keep no state worth guarding: any thread may call them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "settings/secret_store.hpp"

namespace tessary::server {

// A legacy migration's report, in its public form.
using MigrationReport = std::optional<core::Json>;

// Copies and moves of the legacy per-user folder; nothing to migrate yet.
class LegacyMigrations {
 public:
  virtual ~LegacyMigrations() = default;
  virtual MigrationReport migrate_legacy_scaffold() { return std::nullopt; }
  virtual MigrationReport migrate_legacy_assets() { return std::nullopt; }
};

// A store whose feature has not landed: it has a name and a file or folder
// and answers that it is unavailable.
class UnavailableStore {
 public:
  UnavailableStore(std::string name, std::filesystem::path location)
      : name_(std::move(name)), location_(std::move(location)) {}
  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& location() const noexcept { return location_; }
  bool available() const noexcept { return false; }

 private:
  std::string name_;
  std::filesystem::path location_;
};

// The launcher's queue of package files to open; the package routes take
// one path per request.
class DesktopOpenFiles {
 public:
  virtual ~DesktopOpenFiles() = default;
  virtual std::optional<std::filesystem::path> take() = 0;
};

}  // namespace tessary::server
