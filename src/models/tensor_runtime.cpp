#include "models/tensor_runtime.hpp"

#include "models/internal/network_module.hpp"

namespace tessary::models {

std::string tensor_runtime_version() { return network_module().runtime_version(); }

float cpu_zero_tensor_value() { return network_module().cpu_zero_tensor(); }

void load_local_network_definitions() { static_cast<void>(network_module()); }

}  // namespace tessary::models
