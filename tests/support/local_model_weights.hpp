// local_model_weights.hpp — weight files of the local models' networks for
// tests: every floating tensor zero (the subject network's output bias
// aside), in the formats and names the runtime loads, made in memory once
// per program. Defined in tests/models/local_model_weights.cpp, which any
// test program that serves local models compiles in.
#pragma once

#include <string>

namespace tessary::models {
struct ModelPins;
}  // namespace tessary::models

namespace tessary::test {

class FakeModelHub;

// Which models `serve_local_models` serves, and how.
struct ServedModels {
  bool subject = true;  // the fast subject network
  bool half = true;     // its weights in F16
  int subject_resolution = 64;
  bool depth = true;  // the small depth network
  int depth_side = 56;
  float depth_value = 0.0F;  // the depth it predicts everywhere
  bool lineart = true;
};

// Serves the chosen models' zero weights on `hub` under their packaged
// repository ids and pins them in `pins` to exactly what is served; the
// other entries of `pins` stay as they are.
void serve_local_models(FakeModelHub& hub, models::ModelPins& pins, const ServedModels& which = {});

// The fast subject network's `model.safetensors`, F16 or F32, whose output
// bias is `output_bias`: its logits are that bias everywhere.
const std::string& zero_subject_weights(bool half, float output_bias = 2.0F);
// The line-art generator's `sk_model.pth`: 0.5 everywhere, 127 as lines.
const std::string& zero_lineart_checkpoint();
// The small depth network's `model.safetensors` (F16) whose output bias is
// `value`: it predicts that depth (a half float) everywhere.
const std::string& zero_depth_weights(float value = 0.0F);
// The small depth network's `config.json`.
const std::string& small_depth_config();
// A `preprocessor_config.json` that works at `side` x `side`.
std::string depth_processor_config(int side);

}  // namespace tessary::test
