// small_icc_profile.hpp — a small well-formed ICC profile made in code, for
// fixtures: the build's HEIC release fixtures carry one, and tests embed
// others in the images they write. No state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessary::heic_fixtures {

// A small well-formed ICC profile (a white point and a private tag of varied
// bytes, so that it does not compress to almost nothing, which libpng refuses)
// for the given colour space ("RGB " or "GRAY"); `marker` makes profiles tell
// apart.
inline std::string small_icc_profile(const char* colour_space = "RGB ", std::uint8_t marker = 7) {
  constexpr std::size_t private_size = 256;
  constexpr std::size_t size = 132 + 2 * 12 + 20 + private_size;
  std::string profile(size, '\0');
  auto set32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) profile[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  };
  set32(0, size);
  set32(8, 0x02100000);
  profile.replace(12, 4, "mntr");
  profile.replace(16, 4, colour_space);
  profile.replace(20, 4, "XYZ ");
  profile.replace(36, 4, "acsp");
  set32(68, 0x0000F6D6);
  set32(72, 0x00010000);
  set32(76, 0x0000D32D);
  profile[84] = static_cast<char>(marker);  // inside the profile ID
  set32(128, 2);
  profile.replace(132, 4, "wtpt");
  set32(136, 156);
  set32(140, 20);
  profile.replace(144, 4, "zzzz");
  set32(148, 176);
  set32(152, private_size);
  profile.replace(156, 4, "XYZ ");
  set32(164, 0x0000F6D6);
  set32(168, 0x00010000);
  set32(172, 0x0000D32D);
  for (std::size_t i = 0; i < private_size; ++i) {
    profile[176 + i] = static_cast<char>((i * 37 + marker * 11 + (i * i) % 13) % 251);
  }
  return profile;
}

}  // namespace tessary::heic_fixtures
