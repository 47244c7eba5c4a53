#include "models/internal/network_module.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tessary::models {

namespace fs = std::filesystem;

namespace {

RuntimeError unavailable(const fs::path& file, std::string_view reason) {
  return RuntimeError(fmt::format("The local models are not available: their module {} could not be loaded ({}).",
                                  file.string(), reason));
}

// Reads exactly `size` bytes at `offset`.
bool read_at(int fd, void* into, std::size_t size, off_t offset) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, offset);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

// Why `file` is no whole 64-bit ELF library, or empty when it is one. The
// dynamic loader maps a library's segments as its headers describe them and
// touches them at once: a file cut short (an interrupted copy or update)
// would end the process with SIGBUS inside dlopen, so every loaded segment
// must lie within the file.
std::string incomplete_library(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::strerror(errno);
  const auto size = static_cast<std::uint64_t>(status.st_size);
  Elf64_Ehdr header{};
  if (!read_at(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64) {
    return "not a 64-bit ELF file";
  }
  if (header.e_type != ET_DYN || header.e_phentsize != sizeof(Elf64_Phdr)) return "not a shared library";
  const std::uint64_t table_end = header.e_phoff + std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (header.e_phoff > size || table_end > size) return "its program headers lie beyond its end";
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!read_at(fd, &segment, sizeof segment, static_cast<off_t>(header.e_phoff + i * sizeof segment))) {
      return "its program headers cannot be read";
    }
    if (segment.p_type == PT_LOAD && (segment.p_offset > size || segment.p_filesz > size - segment.p_offset)) {
      return "the file is cut short";
    }
  }
  return {};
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
