#include "nodes/local_models.hpp"

#include "core/text_rules.hpp"
#include "models/upscale_models.hpp"

namespace tessary::nodes {

bool LocalModels::model_removed(const core::Value& model) const noexcept {
  if (model.is_null()) return false;
  if (model.is_text()) return models::model_removed(model.as_text());
  try {
    return models::model_removed(core::text_form(model));
  } catch (...) {
    return false;
  }
}

}  // namespace tessary::nodes
