// upscale_capability.hpp — whether Local Upscale can run, and if not why.
//
// The readiness report is built from the file system alone (setup
// resolution, listing, the executable check): it never starts a process,
// installs anything or uses the network, so start-up, every request and
// every run admission may build it. Its members keep one order, and every
// member is present except "removed_model", which appears (true) only when
// the requested model belongs to a retired family:
//   available, status, error_code, message, models, binary, models_dir,
//   engine_available, download_models, default_model,
//   removed_model_families, removed_models[, removed_model]
// The report holds no state; any thread may build one.
#pragma once

#include <optional>
#include <string>

#include "core/json_text.hpp"
#include "models/upscale_distribution.hpp"

namespace tessary::models {

inline constexpr std::string_view UPSCALE_MODELS_MISSING_MESSAGE =
    "Local Upscale needs a model download. Click to set it up inside Kiv, or choose an existing Models folder in "
    "Settings.";
inline constexpr std::string_view UPSCALE_MODEL_MISSING_MESSAGE =
    "This Upscayl model is not installed. Click to set up Local Upscale inside Kiv.";
inline constexpr std::string_view UPSCALE_READY_MESSAGE = "Local Upscale is ready. Images stay on this computer.";

// The report for `settings`, for `model` when one is asked for.
core::Json capability_report(const UpscaleSettings& settings, const std::optional<std::string>& model = std::nullopt,
                             const SetupPlaces& places = {});

}  // namespace tessary::models
