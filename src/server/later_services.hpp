// later_services.hpp — the stores of features that have not landed yet.
//
// The application state names every store the service will hold. The ones
// whose subsystem is not built yet (the launcher's queue of package files)
// are small named interfaces here, each with a stand-in that does nothing. Start-up builds the stand-ins at the place the
// real stores take, so replacing one is a change of one line.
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

// The launcher's queue of package files to open; the package routes take
// one path per request.
class DesktopOpenFiles {
 public:
  virtual ~DesktopOpenFiles() = default;
  virtual std::optional<std::filesystem::path> take() = 0;
};

}  // namespace tessary::server
