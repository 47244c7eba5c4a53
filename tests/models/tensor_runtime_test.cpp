// The tensor runtime as a release check reaches it: through the networks'
// module beside the program, never linked into the caller.
#include "models/tensor_runtime.hpp"

#include <gtest/gtest.h>
#include <torch/version.h>

namespace tessary::models {
namespace {

TEST(TensorRuntime, SaysItsVersionAndComputesAZeroOnTheCpu) {
  EXPECT_NO_THROW(load_local_network_definitions());
  EXPECT_EQ(tensor_runtime_version(), TORCH_VERSION);
  EXPECT_EQ(cpu_zero_tensor_value(), 0.0f);
}

}  // namespace
}  // namespace tessary::models
