// local_model_services.hpp — what the executor needs of the local model
// subsystem.
//
// The executor refuses to reuse cached outputs of an upscale node that names
// a retired upscale model, so that the node's handler runs and tells the user
// the model is gone. Which models are retired is knowledge of the local model
// subsystem, which sits above the executor; it provides this interface and the
// service hands it to the executor. Without it the executor knows no retired
// model.
//
// Implementations are pure and shared by every run: `model_removed` is called
// from any thread at once and never throws.
#pragma once

#include "core/value.hpp"

namespace tessary::executor {

class LocalModelServices {
 public:
  virtual ~LocalModelServices() = default;

  // True when `model` (any value; null counts as empty text) names a removed
  // local upscale model family.
  virtual bool model_removed(const core::Value& model) const noexcept = 0;
};

}  // namespace tessary::executor
