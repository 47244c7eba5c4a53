#include "models/internal/network_module.hpp"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/shared_object_check.hpp"

namespace tessary::models {

namespace fs = std::filesystem;

namespace {

RuntimeError unavailable(const fs::path& file, std::string_view reason) {
  return RuntimeError(fmt::format("The local models are not available: their module {} could not be loaded ({}).",
                                  file.string(), reason));
}

// Why `file` is no whole shared library, or empty when it is one: a file cut
// short (an interrupted copy or update) would end the process with SIGBUS
// inside dlopen.
std::string incomplete_library(const fs::path& file) {
  try {
    return core::incomplete_shared_object(core::read_file(file));
  } catch (const OSError& error) {
    return std::strerror(error.error_number());
  }
}

}  // namespace

fs::path network_module_path() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error || program.empty()) return {};
  return program.parent_path() / kNetworkModuleFile;
}

const LocalNetworkModule& open_network_module(const fs::path& file) {
  if (!file.is_absolute()) throw unavailable(file, "not an absolute path");
  std::error_code error;
  if (!fs::is_regular_file(file, error)) throw unavailable(file, "no such file");
  if (const std::string reason = incomplete_library(file); !reason.empty()) throw unavailable(file, reason);
  // Dependencies bound now, so a missing one fails here rather than in a
  // pass; local, so the module's symbols never stand in for the program's.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    throw unavailable(file, reason != nullptr ? reason : "unknown reason");
  }
  // The handle is never closed: libtorch cannot be unloaded from a process.
  const auto entry = reinterpret_cast<NetworkModuleEntry>(::dlsym(handle, kNetworkModuleEntry));
  if (entry == nullptr) throw unavailable(file, fmt::format("it has no {}", kNetworkModuleEntry));
  const LocalNetworkModule* module = entry();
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
