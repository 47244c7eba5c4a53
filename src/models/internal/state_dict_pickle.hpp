// state_dict_pickle.hpp — the table of a saved `state_dict`, read from its
// pickle without running anything.
//
// A tensor checkpoint keeps its table of named tensors as a protocol-2 pickle
// (`data.pkl`) beside one record per storage. Unpickling in general calls any
// function the file names, so this reader is a small interpreter of its own:
// it knows the opcodes a state_dict uses, and of the globals only
// `collections.OrderedDict`, `torch._utils._rebuild_tensor_v2` and the typed
// `torch.*Storage` classes. Any other global, any unknown opcode, a nesting
// deeper than a state_dict has or a table that is not names to tensors is a
// ValueError, raised while reading, before any tensor or storage exists. The
// answer is a plain description: which storage record each tensor views and
// how; `torch_weights` checks it against the records and builds the tensors.
//
// No libtorch types here, so the reader compiles and is tested on its own.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::models {

// The element types a checkpoint's storages carry.
enum class StorageType {
  float32,   // torch.FloatStorage
  float64,   // torch.DoubleStorage
  float16,   // torch.HalfStorage
  bfloat16,  // torch.BFloat16Storage
  int64,     // torch.LongStorage
  int32,     // torch.IntStorage
  int16,     // torch.ShortStorage
  int8,      // torch.CharStorage
  uint8,     // torch.ByteStorage
  boolean,   // torch.BoolStorage
};

// Bytes per element of `type`.
std::int64_t storage_element_size(StorageType type) noexcept;

// One named tensor of the table: a strided view into the storage record
// `data/<storage_key>` of `storage_numel` elements.
struct PickledTensor {
  std::string name;
  std::string storage_key;
  StorageType type = StorageType::float32;
  std::int64_t storage_numel = 0;
  std::int64_t storage_offset = 0;
  std::vector<std::int64_t> sizes;
  std::vector<std::int64_t> strides;
};

// The tensors of a state_dict pickle, in the file's order. Names are unique;
// the same storage key always carries the same type and length. ValueError
// for anything else, with a message that names what was refused (a global by
// its module and name, never other bytes of the file).
std::vector<PickledTensor> read_state_dict_pickle(std::string_view pickle);

}  // namespace tessary::models
