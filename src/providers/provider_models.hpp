// provider_models.hpp — every packaged document that describes the cloud
// providers, read once and checked before the node catalogue is built.
//
// `ProviderModels` holds the image model registry with the four readers built
// from it and its companions: the GPT Image 2.5 settings, the fal execution
// profiles, the extended fal models and the BytePlus execution profiles. The
// catalogue builds it once per registry (a bad document stops start-up with
// its own message) and hands it, shared, to the price estimators and
// declarations that need it.
//
// Immutable once built; any thread may read it.
#pragma once

#include <memory>
#include <string_view>

#include "core/json_text.hpp"
#include "providers/byteplus_profiles.hpp"
#include "providers/fal_extended_models.hpp"
#include "providers/fal_profiles.hpp"
#include "providers/gpt_image25.hpp"
#include "storage/packaged_contracts.hpp"

namespace tessary::providers {

inline constexpr std::string_view FAL_PROFILES_FILE = "fal-expanded-execution-profiles.json";
inline constexpr std::string_view FAL_EXTENDED_CONTRACTS_FILE = "fal_extended_contracts.json";
inline constexpr std::string_view BYTEPLUS_PROFILES_FILE = "byteplus-execution-profiles.json";

// The parsed documents a `ProviderModels` is built from; tests pass their own.
struct ProviderDocuments {
  const core::Json& image_model_registry;
  const core::Json& fal_profiles;
  const core::Json& fal_extended_contracts;
  const core::Json& byteplus_profiles;
};

struct ProviderModels {
  std::shared_ptr<const core::Json> image_model_registry;
  std::shared_ptr<const GptImage25> gpt_image25;
  std::shared_ptr<const FalProfiles> fal_profiles;
  std::shared_ptr<const FalExtendedModels> fal_extended;
  std::shared_ptr<const BytePlusProfiles> byteplus;
};
using ProviderModelsPtr = std::shared_ptr<const ProviderModels>;

// Builds and checks every reader; the first failure raises its error.
ProviderModelsPtr build_provider_models(const ProviderDocuments& documents);
// Reads the registry through `contracts` (its digest check included) and the
// other documents from the same folder, then builds the readers.
ProviderModelsPtr load_provider_models(storage::PackagedContracts& contracts);

}  // namespace tessary::providers
