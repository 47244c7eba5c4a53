#include "support/local_model_weights.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "models/internal/birefnet.hpp"
#include "models/internal/depth_anything_v2.hpp"
#include "models/internal/lineart_generator.hpp"
#include "models/model_pins.hpp"
#include "support/model_hub_fake.hpp"
#include "support/test_support.hpp"
#include "support/weight_files.hpp"

namespace tessary::test {

namespace {

using ZeroWeights = std::vector<std::pair<std::string, at::Tensor>>;

// Every parameter and buffer, floating ones zeroed.
ZeroWeights zeroed(torch::nn::Module& network) {
  ZeroWeights weights;
  const auto add = [&](const std::string& name, const at::Tensor& value) {
    if (value.defined()) weights.emplace_back(name, value.is_floating_point() ? at::zeros_like(value) : value.clone());
  };
  for (const auto& item : network.named_parameters()) add(item.key(), item.value());
  for (const auto& item : network.named_buffers()) add(item.key(), item.value());
  return weights;
}

// libtorch's intra-op team narrowed to the calling thread while a network is
// built: a build is a long series of large fills, and between them a team of
// one thread per core spins, costing more than the fills. Restored after.
class OneTorchThread {
 public:
  OneTorchThread() : before_(at::get_num_threads()) { at::set_num_threads(1); }
  ~OneTorchThread() { at::set_num_threads(before_); }
  OneTorchThread(const OneTorchThread&) = delete;
  OneTorchThread& operator=(const OneTorchThread&) = delete;

 private:
  int before_;
};

// `weights` with the tensor `name` replaced by one filled with `value`; the
// others are shared, not copied. Each network is built and zeroed once per
// program (a build allocates and clears hundreds of megabytes), and every
// file made from it differs in one bias at most.
ZeroWeights with_filled(const ZeroWeights& weights, const std::string& name, float value) {
  ZeroWeights out = weights;
  for (auto& [tensor_name, tensor] : out) {
    if (tensor_name == name) tensor = at::full_like(tensor, value);
  }
  return out;
}

// A safetensors file of `weights`, floating tensors in `dtype`, assembled in
// memory (the files run to hundreds of megabytes).
std::string safetensors_in_memory(const ZeroWeights& weights, at::ScalarType dtype) {
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  std::size_t offset = 0;
  std::vector<at::Tensor> converted;
  for (const auto& [name, tensor] : weights) {
    converted.push_back(tensor.is_floating_point() ? tensor.to(dtype).contiguous() : tensor.contiguous());
    const auto& value = converted.back();
    header[name] = {{"dtype", weight_files_detail::safetensors_dtype_of(value.scalar_type())},
                    {"shape", value.sizes().vec()},
                    {"data_offsets", {offset, offset + value.nbytes()}}};
    offset += value.nbytes();
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string out;
  out.reserve(8 + text.size() + offset);
  weight_files_detail::put_uint(out, text.size(), 8);
  out += text;
  for (const auto& value : converted) out.append(static_cast<const char*>(value.data_ptr()), value.nbytes());
  return out;
}

}  // namespace

const std::string& zero_subject_weights(bool half, float output_bias) {
  static std::mutex lock;
  static std::map<std::pair<bool, float>, std::string> files;
  std::lock_guard guard(lock);
  auto& file = files[{half, output_bias}];
  if (file.empty()) {
    const OneTorchThread one;
    static const ZeroWeights zero = [] {
      models::birefnet::BiRefNet fast(models::birefnet::BiRefNetConfig{}, models::birefnet::Architecture::fast);
      return zeroed(fast);
    }();
    file = safetensors_in_memory(with_filled(zero, "decoder.conv_out1.0.bias", output_bias),
                                 half ? at::kHalf : at::kFloat);
  }
  return file;
}

const std::string& zero_lineart_checkpoint() {
  static const std::string file = [] {
    const OneTorchThread one;
    models::Generator generator;
    const ZeroWeights weights = zeroed(*generator);
    TempDir folder;
    write_torch_checkpoint(folder / "sk_model.pth", weights);
    return core::read_file(folder / "sk_model.pth");
  }();
  return file;
}

const std::string& zero_depth_weights(float value) {
  static std::mutex lock;
  static std::map<float, std::string> files;
  std::lock_guard guard(lock);
  auto& file = files[value];
  if (file.empty()) {
    const OneTorchThread one;
    static const ZeroWeights zero = [] {
      models::DepthAnythingV2 depth(models::DepthAnythingConfig{});
      return zeroed(*depth);
    }();
    file = safetensors_in_memory(with_filled(zero, "head.conv3.bias", value), at::kHalf);
  }
  return file;
}

const std::string& small_depth_config() {
  static const std::string text =
      R"({"model_type":"depth_anything","patch_size":14,"reassemble_factors":[4,2,1,0.5],"head_in_index":-1,)"
      R"("head_hidden_size":32,"backbone_config":{"model_type":"dinov2","image_size":518,"patch_size":14,)"
      R"("hidden_size":384,"num_attention_heads":6,"out_indices":[3,6,9,12]},)"
      R"("neck_hidden_sizes":[48,96,192,384],"fusion_hidden_size":64})";
  return text;
}

std::string depth_processor_config(int side) {
  return fmt::format(R"({{"do_normalize":true,"do_rescale":true,"do_resize":true,"ensure_multiple_of":14,)"
                     R"("image_mean":[0.485,0.456,0.406],"image_std":[0.229,0.224,0.225],"keep_aspect_ratio":true,)"
                     R"("resample":3,"rescale_factor":0.00392156862745098,"size":{{"height":{},"width":{}}}}})",
                     side, side);
}

namespace {

// The SHA-256 of one of the files made here, worked out once: each is made
// once per program and never changes (so its address names it), and the
// weights run to tens or hundreds of megabytes that every fixture serving
// them would hash again.
const std::string& digest_of_made_file(const std::string& bytes) {
  static std::mutex lock;
  static std::map<const std::string*, std::string> digests;
  std::lock_guard guard(lock);
  auto& digest = digests[&bytes];
  if (digest.empty()) digest = core::sha256_hex(bytes);
  return digest;
}

}  // namespace

void serve_local_models(FakeModelHub& hub, models::ModelPins& pins, const ServedModels& which) {
  struct Served {
    std::string name;
    const std::string* bytes;
    bool made;  // one of the files made above, whose digest is remembered
  };
  const auto serve = [&](models::ModelPin& pin, const std::vector<Served>& files) {
    models::ModelPin served;
    served.model_id = pin.model_id;
    served.revision = TEST_REVISION;
    served.resolution = pin.resolution;
    served.architecture = pin.architecture;
    for (const auto& file : files) {
      hub.put(served.model_id, file.name, *file.bytes);
      served.files.push_back({file.name, file.bytes->size(),
                              file.made ? digest_of_made_file(*file.bytes) : core::sha256_hex(*file.bytes)});
    }
    pin = std::move(served);
  };
  if (which.subject) {
    serve(pins.subject[0], {{"model.safetensors", &zero_subject_weights(which.half), true}});
    pins.subject[0].resolution = which.subject_resolution;
  }
  if (which.depth) {
    const std::string processor = depth_processor_config(which.depth_side);
    serve(pins.depth[0], {{"config.json", &small_depth_config(), true},
                          {"preprocessor_config.json", &processor, false},
                          {"model.safetensors", &zero_depth_weights(which.depth_value), true}});
  }
  if (which.lineart) serve(pins.lineart, {{"sk_model.pth", &zero_lineart_checkpoint(), true}});
}

}  // namespace tessary::test
