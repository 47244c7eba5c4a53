// upscale_models.hpp — which Local Upscale models a folder holds, and which
// model families the application no longer offers.
//
// The Local Upscale engine reads a model as a pair of files in one folder:
// "<name>.param" (the network description) and "<name>.bin" (its weights). A
// model counts as installed when both are non-empty regular files; a symbolic
// link counts as the file it reaches, since an engine installation may link
// its models in from elsewhere.
//
// Some model families that earlier releases offered are retired. A saved
// workflow may still name one; the executor then refuses the cached result of
// that Upscale node so its handler runs and tells the user to choose another
// model (REMOVED_MODEL_MESSAGE), and folder listings leave such models out.
// A name is judged by its last path part (workflows saved on any system may
// carry a folder, with "/" or "\"), lower-cased and stripped of everything
// but letters and digits, so "4x-UltraSharp", "4x_ultrasharp" and
// "C:\models\4xUltraSharp" all name the retired "ultrasharp" family.
//
// Pure functions of their arguments (and, for `list_models`, of the folder as
// it is when called); any thread may call them.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::models {

inline constexpr std::string_view REMOVED_MODEL_MESSAGE =
    "This local Upscale model is no longer available in Kiv. Choose an available model in the Model menu.";

// The retired families, as they appear in a reduced name.
inline constexpr std::array<std::string_view, 3> REMOVED_MODEL_FAMILIES = {"remacri", "ultramix", "ultrasharp"};

// The model preselected when no installed model reads as the Lite one.
inline constexpr std::string_view DEFAULT_UPSCALE_MODEL_NAME = "upscayl-lite-4x";

// The file suffixes of a model pair.
inline constexpr std::string_view MODEL_PARAM_SUFFIX = ".param";
inline constexpr std::string_view MODEL_WEIGHTS_SUFFIX = ".bin";

// True when the reduced last part of `model_name` contains a retired family.
// Malformed UTF-8 bytes count as punctuation. Never throws.
bool model_removed(std::string_view model_name) noexcept;

// The names of the complete model pairs directly in `folder`, sorted by code
// point, retired families left out. A folder that does not exist (or is no
// folder) gives an empty list; a folder that cannot be read raises its OSError
// kind.
std::vector<std::string> list_models(const std::filesystem::path& folder);

}  // namespace tessary::models
