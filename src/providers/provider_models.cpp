#include "providers/provider_models.hpp"

#include <nlohmann/json.hpp>

namespace tessary::providers {

ProviderModelsPtr build_provider_models(const ProviderDocuments& documents) {
  auto models = std::make_shared<ProviderModels>();
  models->image_model_registry = std::make_shared<const core::Json>(documents.image_model_registry);
  models->gpt_image25 = std::make_shared<const GptImage25>(documents.image_model_registry);
  models->fal_profiles = std::make_shared<const FalProfiles>(documents.fal_profiles);
  models->fal_extended = std::make_shared<const FalExtendedModels>(documents.fal_extended_contracts, models->fal_profiles);
  models->byteplus = std::make_shared<const BytePlusProfiles>(documents.byteplus_profiles, documents.image_model_registry);
  return models;
}

ProviderModelsPtr load_provider_models(storage::PackagedContracts& contracts) {
  const auto read = [&](std::string_view name) {
    return storage::read_contract_file(contracts.folder() / std::string(name)).parse();
  };
  const core::Json fal_profiles = read(FAL_PROFILES_FILE);
  const core::Json fal_extended = read(FAL_EXTENDED_CONTRACTS_FILE);
  const core::Json byteplus = read(BYTEPLUS_PROFILES_FILE);
  return build_provider_models(ProviderDocuments{.image_model_registry = contracts.image_model_registry(),
                                                 .fal_profiles = fal_profiles,
                                                 .fal_extended_contracts = fal_extended,
                                                 .byteplus_profiles = byteplus});
}

}  // namespace tessary::providers
