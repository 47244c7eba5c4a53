// font_folders.hpp — font folders a text test builds from the Debian font
// files that scripts/setup installs (fonts-dejavu-core, fonts-liberation2,
// fonts-urw-base35), so no test depends on what else the machine has.
//
// - `FontFolder`: a temporary folder to copy installed fonts into, by their
//   Debian file name ("DejaVuSans-Bold.ttf"), under any name.
// - `font_collection`: the bytes of a TrueType collection holding the given
//   font files as its faces, in order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::test {

// The installed Debian file of a font file name.
inline std::filesystem::path installed_font(std::string_view name) {
  for (const char* folder : {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/liberation2",
                             "/usr/share/fonts/opentype/urw-base35"}) {
    const std::filesystem::path path = std::filesystem::path(folder) / name;
    if (std::filesystem::exists(path)) return path;
  }
  ADD_FAILURE() << "font " << name << " is not installed: run scripts/setup";
  return {};
}

class FontFolder {
 public:
  FontFolder() : dir_("tessary-fonts") {}

  const std::filesystem::path& path() const noexcept { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return dir_ / relative; }

  // Copies the installed font `name` to `as` (default: the same name).
  std::filesystem::path add(std::string_view name, std::string as = {}) {
    const std::filesystem::path target = dir_ / (as.empty() ? std::string(name) : as);
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(installed_font(name), target, std::filesystem::copy_options::overwrite_existing);
    return target;
  }

 private:
  TempDir dir_;
};

namespace detail {
inline std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}
inline void write_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
}
}  // namespace detail

// A collection ("ttcf" version 1) of single-face font files: each font is
// appended at a 4-byte boundary with its table offsets moved to the
// collection's start.
inline std::string font_collection(const std::vector<std::string_view>& names) {
  std::string out(12 + 4 * names.size(), '\0');
  out.replace(0, 4, "ttcf");
  detail::write_u32(out, 4, 0x00010000);
  detail::write_u32(out, 8, static_cast<std::uint32_t>(names.size()));
  for (std::size_t i = 0; i < names.size(); ++i) {
    while (out.size() % 4 != 0) out.push_back('\0');
    const std::size_t base = out.size();
    std::string font = slurp(installed_font(names[i]));
    const std::size_t tables = (static_cast<unsigned char>(font[4]) << 8) | static_cast<unsigned char>(font[5]);
    for (std::size_t t = 0; t < tables; ++t) {
      const std::size_t record = 12 + 16 * t + 8;
      detail::write_u32(font, record, detail::read_u32(font, record) + static_cast<std::uint32_t>(base));
    }
    detail::write_u32(out, 12 + 4 * i, static_cast<std::uint32_t>(base));
    out += font;
  }
  return out;
}

}  // namespace tessary::test
