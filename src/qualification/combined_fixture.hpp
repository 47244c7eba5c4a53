// combined_fixture.hpp — the synthetic storage a combined persistence
// profile starts from.
//
// The "draw" launch of a combined profile seeds its mode folder once, before
// the service starts: a 320 by 480 opaque blue PNG beside the profile's
// folders, that file referenced (never copied) in the profile's image store,
// the Scribble workflow the launches draw on saved in the profile's graphs
// folder, and `combined-fixture.json`, the record every later launch checks
// its identity against. The folders are the ones the launched service reaches
// through the profile's `locations.json`, so the service finds the workflow
// where the seeding put it.
//
// Everything is created exclusively: a seeding that meets a fixture file
// already there fails (OSError, EEXIST) instead of replacing it. The record
// is written read-only for its owner (0400), the source image 0600. Called
// on the launcher's main thread before any service thread exists.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/json_text.hpp"

namespace tessary::qualification {

inline constexpr std::string_view COMBINED_FIXTURE_FILE = "combined-fixture.json";
inline constexpr std::string_view COMBINED_SOURCE_FILE = "synthetic-blue-source.png";
inline constexpr std::string_view COMBINED_FIXTURE_SCHEMA = "kiv-native-combined-persistence-fixture-v1";
inline constexpr std::string_view COMBINED_GRAPH_NAME = "Synthetic Scribble Acceptance";
inline constexpr int COMBINED_SOURCE_WIDTH = 320;
inline constexpr int COMBINED_SOURCE_HEIGHT = 480;

// The nonce of a combined profile: the last 32 characters of the name of
// the folder holding `profile` (the mode folder's grandparent).
std::string combined_nonce(const std::filesystem::path& mode_folder);

// The PNG bytes of the synthetic source: RGBA, every pixel (40, 100, 200, 255).
std::string combined_source_png();

// The seeded Scribble workflow, with `source` (the source's 14-field image
// descriptor) as the one generation of its source node.
core::Json combined_seeded_workflow(const core::Json& source);

// Seeds `mode_folder` (whose `locations.json` is written already) and
// returns the fixture record as written.
core::Json seed_combined_storage_fixture(const std::filesystem::path& mode_folder);

}  // namespace tessary::qualification
