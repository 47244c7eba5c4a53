// upscale_fixtures.hpp — model folders and a stand-in Upscayl engine for the
// Local Upscale tests.
//
// The stand-in (tests/models/fake_upscayl.cpp, target fake_upscayl) reads
// what to do from "fake-engine.conf" in the models folder it is given, so
// each test scripts its own engine without touching the environment.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "support/test_support.hpp"

namespace tessary::test {

// "<name>.param" and "<name>.bin" of the given sizes in `folder` (created).
inline void write_model_pair(const std::filesystem::path& folder, const std::string& name, std::size_t param_bytes = 16,
                             std::size_t bin_bytes = 32) {
  std::filesystem::create_directories(folder);
  spit(folder / (name + ".param"), std::string(param_bytes, 'p'));
  spit(folder / (name + ".bin"), std::string(bin_bytes, 'b'));
}

// The stand-in engine's script for runs with `models` as models folder.
inline void script_fake_engine(const std::filesystem::path& models, std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) text.append(line).push_back('\n');
  spit(models / "fake-engine.conf", text);
}

// A small file with the given mode, standing for an executable.
inline void write_program(const std::filesystem::path& path, unsigned mode = 0755) {
  spit_with_parents(path, "#!/bin/false\n");
  ::chmod(path.c_str(), mode);
}

}  // namespace tessary::test
