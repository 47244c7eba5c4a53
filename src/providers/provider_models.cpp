/*
 * Turns the parsed provider documents into one shared, read-only bundle of readers. Both public
 * functions end in the same private builder, one handing it documents the caller already parsed,
 * the other parsing them from the contracts folder. An exception from a parse or a reader's
 * constructor passes through, so a half-built bundle is not returned.
 */
#include "providers/provider_models.hpp"

#include <nlohmann/json.hpp>

namespace tessary::providers {

namespace {

// The readers keep the documents they need; moved in, never copied twice.
ProviderModelsPtr build_from(core::Json registry, core::Json fal_profiles, const core::Json& fal_extended_contracts,
                             core::Json byteplus_profiles) {
  auto models = std::make_shared<ProviderModels>();
  models->gpt_image25 = std::make_shared<const GptImage25>(registry);
  models->fal_profiles = std::make_shared<const FalProfiles>(std::move(fal_profiles));
  // Must follow the line above, because this reader is given the shared profiles reader and not
  // the profiles document.
  models->fal_extended = std::make_shared<const FalExtendedModels>(fal_extended_contracts, models->fal_profiles);
  models->byteplus = std::make_shared<const BytePlusProfiles>(std::move(byteplus_profiles), registry);
  // The registry is moved last, since two readers above are constructed from it.
  models->image_model_registry = std::make_shared<const core::Json>(std::move(registry));
  return models;
}

}  // namespace

ProviderModelsPtr build_provider_models(const ProviderDocuments& documents) {
  return build_from(documents.image_model_registry, documents.fal_profiles, documents.fal_extended_contracts,
                    documents.byteplus_profiles);
}

ProviderModelsPtr load_provider_models(storage::PackagedContracts& contracts) {
  const auto read = [&](std::string_view name) {
    return storage::read_contract_file(contracts.folder() / std::string(name)).parse();
  };
  core::Json fal_profiles = read(FAL_PROFILES_FILE);
  const core::Json fal_extended = read(FAL_EXTENDED_CONTRACTS_FILE);
  core::Json byteplus = read(BYTEPLUS_PROFILES_FILE);
  return build_from(contracts.image_model_registry(), std::move(fal_profiles), fal_extended, std::move(byteplus));
}

}  // namespace tessary::providers
