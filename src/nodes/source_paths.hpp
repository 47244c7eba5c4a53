// source_paths.hpp — how nodes read the paths of user files from their
// parameters.
//
// Nodes that name files on disk (Image Input, References, the rough-mask
// nodes) read those paths here, in their handlers and in their asset hashers
// alike, so that the cache key and the run agree on which file is meant: the
// text is trimmed, "~" expands to the home folder, and a relative path is
// refused (it would resolve against the service's working folder, which the
// user never chose). Pure; any thread may call these functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tessary::nodes {

// The text of parameter `name`: its text value, or empty for a missing or
// non-text value.
std::string param_text(const core::Mapping& params, std::string_view name);

// The absolute path of a user's file from `text`, with "~" expanded. The text
// is used as it is (callers trim where their rule says so). ValueError
// "File paths must be absolute: <text>" for anything else.
std::filesystem::path user_file_path(std::string_view text);

// The trimmed text of parameter `name` as a user file path, or nothing when
// it is blank.
std::optional<std::filesystem::path> optional_user_file(const core::Mapping& params, std::string_view name);

// The SHA-256 source fingerprint (64 lowercase hex) of each file, in order.
std::vector<std::string> source_fingerprints(const std::vector<std::filesystem::path>& files);

}  // namespace tessary::nodes
