#include "providers/minimax_contract.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessary::providers {

MiniMaxContract::MiniMaxContract(const core::Json& document) {
  const auto malformed = [] { throw ValueError("MiniMax contract document is malformed"); };
  if (!document.is_object() || document.empty()) malformed();
  for (const auto& [model, entry] : document.items()) {
    if (model.empty() || !entry.is_object()) malformed();
    const auto routes = entry.find("routes");
    if (routes == entry.end() || !routes->is_object() || routes->empty()) malformed();
    for (const auto& [kind, route] : routes->items()) {
      if (kind != "text-to-video" && kind != "image-to-video" && kind != "reference-to-video") malformed();
      if (!route.is_object() || !route.value("endpoint", core::Json()).is_string() ||
          !route.value("input", core::Json()).is_object()) {
        malformed();
      }
    }
    models_.push_back(model);
  }
}

bool MiniMaxContract::is_model(std::string_view model) const noexcept {
  return std::find(models_.begin(), models_.end(), model) != models_.end();
}

}  // namespace tessary::providers
