// torch_weights.hpp — named tensors read from weight files nobody vouches for,
// and the one strict load of them into a network.
//
// Two file formats are read, both without running anything the file says:
// - safetensors: an 8-byte header length, a JSON header (read through the
//   project's JSON reader) naming each tensor's dtype, shape and byte range,
//   then the bytes. The header is checked whole (its length within the file
//   and at most 100,000,000 bytes, known dtypes, ranges inside the data, no
//   two ranges overlapping, each range exactly its shape's size) before any
//   tensor exists.
// - zip tensor checkpoints as `torch.save` writes them (`archive/data.pkl`,
//   `archive/data/<key>`, `archive/version`): the archive through libtorch's
//   own zip reader, the table through `read_state_dict_pickle`, every view
//   checked against its storage record.
// Either file is mapped once; the tensors share that mapping (copy-on-write)
// or the records read from it, so a load costs the network's own memory and
// little more. A file that breaks any rule is a ValueError.
//
// `load_strict` fills a network's parameters and buffers from such a table:
// the names must be exactly the network's, every shape equal, floating point
// values only into floating point tensors and whole numbers only into whole
// numbers (half and bfloat16 weights widen into the network's float32). It
// checks everything before it changes anything, and its refusal names the
// tensors at fault.
//
// Reading is a pure function of the file; `load_strict` writes the network it
// is given and must not run while another thread uses that network.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <ATen/core/Tensor.h>

namespace torch::nn {
class Module;
}  // namespace torch::nn

namespace tessary::models {

// The largest safetensors header read.
inline constexpr std::size_t MAX_SAFETENSORS_HEADER_BYTES = 100'000'000;

struct NamedTensor {
  std::string name;
  at::Tensor tensor;
};

// Tensors by name, in the order the file lists them. Tensors may share memory
// with the file's mapping (private to this process) and with each other.
class NamedTensors {
 public:
  // ValueError when `name` is already present.
  void add(std::string name, at::Tensor tensor);
  // The tensor named `name`, or nullptr.
  const at::Tensor* find(std::string_view name) const;
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<NamedTensor> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The tensors of a safetensors file (dtypes F64, F32, F16, BF16, I64, I32,
// I16, I8, U8, BOOL). OSError when the file cannot be read; ValueError for a
// malformed file.
NamedTensors read_safetensors(const std::filesystem::path& path);

// The state_dict of a zip tensor checkpoint. OSError when the file cannot be
// read; ValueError for a malformed, truncated or compressed archive, a table
// that is not a plain state_dict, a storage record of the wrong length or a
// view that reaches past its storage.
NamedTensors read_torch_checkpoint(const std::filesystem::path& path);

// Copies `tensors` into `network`'s parameters and buffers (undefined ones
// aside) under no gradient tracking. ValueError, and nothing changed, unless
// the names are exactly the network's and every tensor fits; `network_name`
// names the network in the message ("The weights do not fit the line-art
// generator: ...").
void load_strict(torch::nn::Module& network, const NamedTensors& tensors, std::string_view network_name);

}  // namespace tessary::models
