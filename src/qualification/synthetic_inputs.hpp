// synthetic_inputs.hpp — the flat-colour images the qualification checks
// make for themselves, and the one way they put a new file on disk.
//
// The checks never use a user's picture: each writes a small image of one
// colour that it knows exactly, and compares what the application later
// reads or writes against it. Stateless; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::qualification {

// PNG bytes, RGBA, every pixel `rgba`.
std::string flat_png(int width, int height, std::array<std::uint8_t, 4> rgba);
// JPEG bytes, RGB, every pixel `rgb`, at `quality`.
std::string flat_jpeg(int width, int height, std::array<std::uint8_t, 3> rgb, int quality);

// Creates `path` exclusively (never through a link, never over a file that
// is there), writes `bytes`, syncs it and leaves it mode 0600. Raises the
// system's OSError kind (EEXIST when something has the name).
void create_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tessary::qualification
