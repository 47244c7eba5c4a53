// program_module.hpp — shared modules beside the running program, opened on
// first use.
//
// Work that only some runs need (the local networks on libtorch, OpenCV's
// image codecs with GDAL and GDCM behind them, its video reader with
// GStreamer and FFmpeg) lives in shared modules the program opens with dlopen
// the first time that work comes, so a start maps only what every start
// needs. A module is looked for in exactly one place, beside the running
// program (the folder of /proc/self/exe): never the working directory, an
// environment variable or anything a request names, so no outside input
// chooses the code that runs. Each module exports one C symbol, its entry,
// and keeps every other symbol its own.
//
// `ProgramModule` opens one such module once for the process, from any
// thread, and remembers the outcome: the entry's address, or why the module
// could not be had. The owner of each module words the failure for its
// users. A handle is never closed.
//
// System libraries that only some work calls (libcurl, libheif, the cairo and
// Pango stack, ...) are loaded at their first call the same way by small
// stand-ins the build generates (cmake/lazy_library); one that cannot be had
// answers that call as a module that cannot be (`refuse_module`).
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace tessary::core {

// `file` beside the running program; empty when the program's own path is
// unknown.
std::filesystem::path beside_program(std::string_view file);

// What opening a module gave: the entry's address, else the reason ("no such
// file", "the file is cut short", the loader's message, "it has no <entry>").
struct ModuleEntry {
  void* address = nullptr;
  std::string failure;
};

// Opens the shared module at `file` (dlopen keeps one copy of a file however
// often it is opened) with its dependencies bound now and its symbols local,
// and looks up `entry`. A file that is no complete shared object is refused
// before the loader sees it: a copy cut short would end the process with
// SIGBUS inside dlopen.
ModuleEntry open_module_entry(const std::filesystem::path& file, const char* entry);

// Throws `RuntimeError` "<unavailable>: the module <module> could not be
// loaded (<reason>).", the one answer to a module or a system library loaded
// at its first call that cannot be had.
[[noreturn]] void refuse_module(std::string_view unavailable, const std::filesystem::path& module,
                                std::string_view reason);

// One module beside the program, opened at the first `entry()`.
class ProgramModule {
 public:
  // `file` and `entry` are kept as given and must outlive the object.
  ProgramModule(std::string_view file, const char* entry) : file_(file), entry_name_(entry) {}
  ProgramModule(const ProgramModule&) = delete;
  ProgramModule& operator=(const ProgramModule&) = delete;

  // The outcome of the one open, the same to every call.
  const ModuleEntry& entry();
  // The table the module's entry answers (a `const Table* (*)()`); throws
  // `RuntimeError` "<unavailable>: the module <path> could not be loaded
  // (<reason>)." when the module or its table cannot be had.
  template <typename Table>
  const Table& table(std::string_view unavailable) {
    const ModuleEntry& opened = entry();
    if (opened.address == nullptr) refuse(unavailable, opened.failure);
    const Table* answered = reinterpret_cast<const Table* (*)()>(opened.address)();
    if (answered == nullptr) refuse(unavailable, "its entry answered nothing");
    return *answered;
  }
  // Where the module is looked for.
  std::filesystem::path path() const { return beside_program(file_); }

 private:
  [[noreturn]] void refuse(std::string_view unavailable, std::string_view reason) const;

  std::string_view file_;
  const char* entry_name_;
  std::once_flag opened_;
  ModuleEntry entry_;
};

}  // namespace tessary::core
