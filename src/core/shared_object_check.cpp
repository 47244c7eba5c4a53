#include "core/shared_object_check.hpp"

#include <cstdint>
#include <cstring>

#include <elf.h>

namespace tessary::core {

namespace {

#if defined(__x86_64__)
constexpr Elf64_Half OWN_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr Elf64_Half OWN_MACHINE = EM_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr Elf64_Half OWN_MACHINE = EM_RISCV;
#elif defined(__powerpc64__)
constexpr Elf64_Half OWN_MACHINE = EM_PPC64;
#else
#error "loading shared objects needs the ELF machine number of this processor"
#endif
constexpr unsigned char OWN_BYTE_ORDER = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// True when [offset, offset + size) lies within a file of `file_size` bytes.
bool within_file(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

}  // namespace

std::string incomplete_shared_object(std::string_view bytes) {
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof header) return "not a 64-bit ELF file";
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    return "not a 64-bit ELF file";
  }
  if (header.e_ident[EI_DATA] != OWN_BYTE_ORDER || header.e_ident[EI_VERSION] != EV_CURRENT ||
      header.e_machine != OWN_MACHINE || header.e_version != EV_CURRENT) {
    return "not built for this processor";
  }
  if (header.e_type != ET_DYN || header.e_ehsize != sizeof(Elf64_Ehdr) || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return "not a shared library";
  }
  // PN_XNUM (a count kept in the first section header) is never written for
  // shared objects and the system loader does not read it either.
  if (header.e_phnum == 0 || header.e_phnum == PN_XNUM) return "not a shared library";

  const std::uint64_t size = bytes.size();
  if (!within_file(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), size)) {
    return "its program headers lie beyond its end";
  }
  if (header.e_shoff != 0) {
    if (header.e_shentsize != sizeof(Elf64_Shdr)) return "not a shared library";
    // A count of 0 with a table means the count is in the first entry.
    const std::uint64_t sections = header.e_shnum == 0 ? 1 : header.e_shnum;
    if (!within_file(header.e_shoff, sections * sizeof(Elf64_Shdr), size)) return "the file is cut short";
  }

  bool loads_anything = false;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof(Elf64_Phdr), sizeof segment);
    if (segment.p_type == PT_NULL) continue;
    if (!within_file(segment.p_offset, segment.p_filesz, size)) return "the file is cut short";
    if (segment.p_type == PT_LOAD) {
      if (segment.p_filesz > segment.p_memsz) return "not a shared library";
      loads_anything = true;
    }
  }
  return loads_anything ? std::string() : "not a shared library";
}

}  // namespace tessary::core
