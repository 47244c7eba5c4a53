// tensor_runtime.hpp — the local networks' tensor runtime, as a release
// check sees it.
//
// The runtime (libtorch) lives only in the networks' module, opened on first
// use (internal/network_module.hpp); these calls open it when it is not open
// yet and never read model weights. A module that cannot be opened makes
// each call throw the module's `RuntimeError`. Any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace tessary::models {

// The runtime's own name, as labels and report fields carry it.
inline constexpr std::string_view TENSOR_RUNTIME_NAME = "libtorch";

// The runtime's version text.
std::string tensor_runtime_version();

// Makes a one-element 32-bit float zero tensor on the CPU and reads it back.
float cpu_zero_tensor_value();

// Opens the networks' module (the subject and depth network definitions
// with the runtime) without loading any network.
void load_local_network_definitions();

}  // namespace tessary::models
