#include "models/internal/network_module.hpp"

#include <mutex>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/program_module.hpp"

namespace tessary::models {

namespace fs = std::filesystem;

namespace {

RuntimeError unavailable(const fs::path& file, std::string_view reason) {
  return RuntimeError(fmt::format("The local models are not available: their module {} could not be loaded ({}).",
                                  file.string(), reason));
}

}  // namespace

fs::path network_module_path() { return core::beside_program(NETWORK_MODULE_FILE); }

const LocalNetworkModule& open_network_module(const fs::path& file) {
  // The handle is never closed: libtorch cannot be unloaded from a process.
  const core::ModuleEntry opened = core::open_module_entry(file, NETWORK_MODULE_ENTRY);
  if (opened.address == nullptr) throw unavailable(file, opened.failure);
  const LocalNetworkModule* module = reinterpret_cast<NetworkModuleEntry>(opened.address)();
  if (module == nullptr) throw unavailable(file, "its entry answered nothing");
  return *module;
}

const LocalNetworkModule& network_module() {
  static std::once_flag opened;
  static std::variant<const LocalNetworkModule*, std::string> outcome;
  std::call_once(opened, [] {
    try {
      outcome = &open_network_module(network_module_path());
    } catch (const RuntimeError& failure) {
      outcome = std::string(failure.what());
    }
  });
  if (const auto* module = std::get_if<const LocalNetworkModule*>(&outcome)) return **module;
  throw RuntimeError(std::get<std::string>(outcome));
}

}  // namespace tessary::models
