// local_models.hpp — the local model knowledge the executor asks for.
//
// The executor sits below the local models library and may not include it,
// so it names what it needs as `executor::LocalModelServices`. `LocalModels`
// answers that interface from `models/`: the service builds one and hands it
// to the executor's builder (`GraphExecutorOptions::models`), so a saved
// Upscale node naming a retired model never reuses its cached result.
//
// Stateless; one instance may be shared by every run and called from any
// thread.
#pragma once

#include "core/value.hpp"
#include "executor/local_model_services.hpp"

namespace tessary::nodes {

class LocalModels final : public executor::LocalModelServices {
 public:
  // `models::model_removed` of the value's text: null counts as empty text,
  // text as itself, any other value as its text form; a value without a text
  // form names no retired model.
  bool model_removed(const core::Value& model) const noexcept override;
};

}  // namespace tessary::nodes
