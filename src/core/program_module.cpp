#include "core/program_module.hpp"

#include <dlfcn.h>

#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/shared_object_check.hpp"

namespace tessary::core {

namespace fs = std::filesystem;

namespace {

// Why `file` is no whole shared library, or empty when it is one.
std::string incomplete_library(const fs::path& file) {
  try {
    return incomplete_shared_object(read_file(file));
  } catch (const OSError& error) {
    return std::strerror(error.error_number());
  }
}

}  // namespace

fs::path beside_program(std::string_view file) {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error || program.empty()) return {};
  return program.parent_path() / file;
}

ModuleEntry open_module_entry(const fs::path& file, const char* entry) {
  if (!file.is_absolute()) return {nullptr, "not an absolute path"};
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return {nullptr, "no such file"};
  if (std::string reason = incomplete_library(file); !reason.empty()) return {nullptr, std::move(reason)};
  // Dependencies bound now, so a missing one fails here rather than in the
  // middle of the work; local, so the module's symbols never stand in for
  // the program's.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return {nullptr, reason != nullptr ? reason : "unknown reason"};
  }
  void* address = ::dlsym(handle, entry);
  if (address == nullptr) return {nullptr, fmt::format("it has no {}", entry)};
  return {address, {}};
}

void refuse_module(std::string_view unavailable, const fs::path& module, std::string_view reason) {
  throw RuntimeError(fmt::format("{}: the module {} could not be loaded ({}).", unavailable, module.string(), reason));
}

void ProgramModule::refuse(std::string_view unavailable, std::string_view reason) const {
  refuse_module(unavailable, path(), reason);
}

const ModuleEntry& ProgramModule::entry() {
  std::call_once(opened_, [this] { entry_ = open_module_entry(beside_program(file_), entry_name_); });
  return entry_;
}

}  // namespace tessary::core

// A system library loaded at its first call (cmake/lazy_library) that could
// not be had is answered as a module that could not be: the stand-in calls
// this, and the exception passes through it to the caller of the function.
extern "C" __attribute__((visibility("default"))) void tessary_lazy_library_unavailable(const char* unavailable,
                                                                                        const char* library,
                                                                                        const char* reason) {
  tessary::core::refuse_module(unavailable, library, reason);
}
