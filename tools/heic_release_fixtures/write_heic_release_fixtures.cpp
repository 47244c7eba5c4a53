// write_heic_release_fixtures — writes the three HEIC release fixtures
// (alpha.heic, depth.heic, rotated.heic) into a folder; the build runs it
// and installs what it wrote with the program's resources.
//
// Usage: write_heic_release_fixtures FOLDER
// Each fixture is written into a private folder beside FOLDER first and
// renamed into place, so an interrupted build never leaves a torn fixture
// under its final name. Exit 0 when all three are in place, 1 otherwise.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "heic_release_fixtures/heic_fixture_writer.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_heic_release_fixtures FOLDER\n");
    return 1;
  }
  const fs::path folder = argv[1];
  const fs::path staging = folder.string() + ".writing-" + std::to_string(::getpid());
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) fs::create_directories(staging, error);
  if (error) {
    std::fprintf(stderr, "write_heic_release_fixtures: %s: %s\n", folder.c_str(), error.message().c_str());
    return 1;
  }
  int status = 0;
  for (const auto& fixture : tessary::heic_fixtures::heic_release_fixtures()) {
    const std::string name = std::string(fixture.name) + ".heic";
    const std::string failure = tessary::heic_fixtures::encode_heic_release_fixture(staging, fixture);
    if (failure.empty()) fs::rename(staging / name, folder / name, error);
    if (!failure.empty() || error) {
      std::fprintf(stderr, "write_heic_release_fixtures: %s: %s\n", name.c_str(),
                   failure.empty() ? error.message().c_str() : failure.c_str());
      status = 1;
      break;
    }
  }
  fs::remove_all(staging, error);
  return status;
}
