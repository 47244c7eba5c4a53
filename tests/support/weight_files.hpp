// weight_files.hpp — weight files written by the tests themselves.
//
// - `state_dict_pickle`: the protocol-2 pickle of a state_dict as `torch.save`
//   writes it (an OrderedDict of `_rebuild_tensor_v2` calls over persistent
//   storage references, the memo, then the `_metadata` state), from plain
//   descriptions, so a test can also describe views that do not fit.
// - `write_checkpoint_archive`: the zip around it, written by libtorch's own
//   writer the way `torch.save` does (`archive/data.pkl`, `archive/data/<key>`,
//   `archive/version`).
// - `write_torch_checkpoint`, `write_safetensors`: both formats from tensors;
//   `safetensors_bytes` assembles a file from any header text.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <caffe2/serialize/inline_container.h>
#include <nlohmann/json.hpp>

namespace tessary::test {

// One entry of a pickled state_dict: a view into the storage `key`.
struct PickledView {
  std::string name;
  std::string storage_class = "FloatStorage";
  std::string key;
  std::int64_t storage_numel = 0;
  std::int64_t offset = 0;
  std::vector<std::int64_t> sizes;
  std::vector<std::int64_t> strides;
};

namespace weight_files_detail {

inline void put_uint(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

inline void put_int(std::string& out, std::int64_t value) {
  if (value >= 0 && value < 256) {
    out += 'K';
    put_uint(out, static_cast<std::uint64_t>(value), 1);
  } else if (value >= 0 && value < 65536) {
    out += 'M';
    put_uint(out, static_cast<std::uint64_t>(value), 2);
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    out += 'J';
    put_uint(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), 4);
  } else {
    out += '\x8a';
    out += '\x08';
    put_uint(out, static_cast<std::uint64_t>(value), 8);
  }
}

inline void put_text(std::string& out, const std::string& text) {
  out += 'X';
  put_uint(out, text.size(), 4);
  out += text;
}

inline void put_tuple(std::string& out, const std::vector<std::int64_t>& values) {
  if (values.empty()) {
    out += ')';
    return;
  }
  if (values.size() > 3) out += '(';
  for (auto value : values) put_int(out, value);
  out += values.size() == 1 ? "\x85" : values.size() == 2 ? "\x86" : values.size() == 3 ? "\x87" : "t";
}

inline std::vector<std::int64_t> contiguous_strides(const std::vector<std::int64_t>& sizes) {
  std::vector<std::int64_t> strides(sizes.size(), 1);
  for (std::size_t i = sizes.size(); i-- > 1;) strides[i - 1] = strides[i] * sizes[i];
  return strides;
}

inline std::string storage_class_of(at::ScalarType type) {
  switch (type) {
    case at::kFloat: return "FloatStorage";
    case at::kHalf: return "HalfStorage";
    case at::kBFloat16: return "BFloat16Storage";
    case at::kDouble: return "DoubleStorage";
    case at::kLong: return "LongStorage";
    case at::kInt: return "IntStorage";
    default: return "ByteStorage";
  }
}

inline std::string safetensors_dtype_of(at::ScalarType type) {
  switch (type) {
    case at::kFloat: return "F32";
    case at::kHalf: return "F16";
    case at::kBFloat16: return "BF16";
    case at::kDouble: return "F64";
    case at::kLong: return "I64";
    case at::kInt: return "I32";
    default: return "U8";
  }
}

inline std::string tensor_bytes(const at::Tensor& tensor) {
  const auto dense = tensor.contiguous();
  return std::string(static_cast<const char*>(dense.data_ptr()), dense.nbytes());
}

}  // namespace weight_files_detail

// The pickle `torch.save(state_dict)` writes for `views`.
inline std::string state_dict_pickle(const std::vector<PickledView>& views) {
  using namespace weight_files_detail;
  using namespace std::string_literals;
  // OrderedDict() kept in memo 0, the table in memo 1, the rebuild function in 2.
  std::string out = "\x80\x02"s + "ccollections\nOrderedDict\nq\x00)Rq\x01("s;
  bool memoized = false;
  for (const auto& view : views) {
    put_text(out, view.name);
    out += memoized ? "h\x02"s : "ctorch._utils\n_rebuild_tensor_v2\nq\x02"s;
    memoized = true;
    out += "((";
    put_text(out, "storage");
    out += "ctorch\n" + view.storage_class + "\n";
    put_text(out, view.key);
    put_text(out, "cpu");
    put_int(out, view.storage_numel);
    out += "tQ";
    put_int(out, view.offset);
    put_tuple(out, view.sizes);
    put_tuple(out, view.strides.empty() ? contiguous_strides(view.sizes) : view.strides);
    out += "\x89h\x00)R"s;  // requires_grad False, backward hooks OrderedDict()
    out += "tR";
  }
  out += "u";
  // The table's `_metadata` attribute {"": {"version": 1}}, set through BUILD.
  out += "}";
  put_text(out, "_metadata");
  out += "h\x00)R"s;
  put_text(out, "");
  out += "}";
  put_text(out, "version");
  put_int(out, 1);
  out += "sssb.";
  return out;
}

// A record of a checkpoint archive, named inside its folder ("data.pkl",
// "data/0").
struct ArchiveRecord {
  std::string name;
  std::string bytes;
  bool compress = false;
};

// Writes `records` as libtorch's writer does for `torch.save`, then its
// "version" record.
inline void write_checkpoint_archive(const std::filesystem::path& path, const std::vector<ArchiveRecord>& records) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  caffe2::serialize::PyTorchStreamWriter writer([&](const void* data, std::size_t size) {
    file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return size;
  });
  for (const auto& record : records)
    writer.writeRecord(record.name, record.bytes.data(), record.bytes.size(), record.compress);
  writer.writeEndOfFile();
}

// A checkpoint of `tensors`, each in a storage of its own.
inline void write_torch_checkpoint(const std::filesystem::path& path,
                                   const std::vector<std::pair<std::string, at::Tensor>>& tensors) {
  using namespace weight_files_detail;
  std::vector<PickledView> views;
  std::vector<ArchiveRecord> records(1);
  for (const auto& [name, tensor] : tensors) {
    const auto key = std::to_string(views.size());
    views.push_back({name,
                     storage_class_of(tensor.scalar_type()),
                     key,
                     tensor.numel(),
                     0,
                     std::vector<std::int64_t>(tensor.sizes().begin(), tensor.sizes().end()),
                     {}});
    records.push_back({"data/" + key, tensor_bytes(tensor)});
  }
  records[0] = {"data.pkl", state_dict_pickle(views)};
  write_checkpoint_archive(path, records);
}

// A safetensors file with the header text `header` and the bytes `data`.
inline std::string safetensors_bytes(const std::string& header, const std::string& data) {
  std::string out;
  weight_files_detail::put_uint(out, header.size(), 8);
  return out + header + data;
}

// A safetensors file of `tensors`, each converted to `dtype` when one is given.
inline void write_safetensors(const std::filesystem::path& path,
                              const std::vector<std::pair<std::string, at::Tensor>>& tensors,
                              std::optional<at::ScalarType> dtype = std::nullopt) {
  using namespace weight_files_detail;
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::string data;
  for (const auto& [name, original] : tensors) {
    const auto tensor = dtype ? original.to(*dtype) : original;
    const auto bytes = tensor_bytes(tensor);
    header[name] = {{"dtype", safetensors_dtype_of(tensor.scalar_type())},
                    {"shape", std::vector<std::int64_t>(tensor.sizes().begin(), tensor.sizes().end())},
                    {"data_offsets", {data.size(), data.size() + bytes.size()}}};
    data += bytes;
  }
  auto text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << safetensors_bytes(text, data);
}

}  // namespace tessary::test
