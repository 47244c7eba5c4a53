// provider_models_support.hpp — the packaged provider documents for tests,
// and node parameters written as JSON text.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "core/value_json.hpp"
#include "providers/provider_models.hpp"
#include "storage/packaged_contracts.hpp"
#include "support/test_locations.hpp"

namespace tessary::test {

// The provider models of the source tree's interface data folder, built once.
inline providers::ProviderModelsPtr packaged_provider_models() {
  static storage::PackagedContracts contracts(std::filesystem::path(tessary::test::source_root()) / "web");
  static const providers::ProviderModelsPtr models = providers::load_provider_models(contracts);
  return models;
}

// The mapping of a JSON object text (member order kept).
inline core::Mapping params_of(std::string_view json_object) {
  return core::value_from_json(core::parse_json(json_object)).as_mapping();
}
// A text literal is JSON text here, also where the JSON-value overload of the
// node handler helpers is in sight.
inline core::Mapping params_of(const char* json_object) { return params_of(std::string_view(json_object)); }

}  // namespace tessary::test
