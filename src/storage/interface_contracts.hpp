// interface_contracts.hpp — the running program's packaged contract files.
//
// The web interface's data folder, `web` under the resource root, holds the
// contract files that the service and the interface share
// (core/packaged_contracts.hpp). This header binds one process-wide
// `PackagedContracts` to that folder, so handlers and routes can ask for the
// tile wording, the import extensions or the image model registry without
// knowing where the program was installed. Each file is read once per
// process (a failed read is tried again on the next use).
//
// `load_interface_contracts` reads the import extensions eagerly: the service
// calls it at start-up, so a missing or malformed file stops start-up instead
// of failing the first import.
//
// Any thread may call these functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "storage/packaged_contracts.hpp"

namespace tessary::storage {

// The interface data folder: resource_root() / "web".
std::filesystem::path interface_data_folder();

// The process-wide contracts of the interface data folder.
storage::PackagedContracts& interface_contracts();

// Reads the start-up contracts (the import extensions); raises their error.
void load_interface_contracts();

// The importable still-image extensions (lowercase, with the dot).
const storage::ExtensionSet& IMAGE_EXTENSIONS();
// The video file extensions the pickers and batch inputs accept (lowercase,
// with the dot).
const storage::ExtensionSet& VIDEO_EXTENSIONS();

std::string tile_preserving_prompt(std::string_view prompt, std::string_view image_name);
std::string tile_editor_role_prompt(std::string_view prompt, std::string_view image_name, std::int64_t reference_count);
const core::Json& image_model_registry();
const core::Json& openai_image_personal_key_compatibility();

}  // namespace tessary::storage
