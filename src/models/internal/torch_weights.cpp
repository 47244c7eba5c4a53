/*
 * Reads named tensors out of safetensors files and zip checkpoints and copies them into a network.
 * Both readers map the file, hold its table against the real byte counts, and build tensors
 * through `tensor_over`, whose deleter keeps a reference to the mapping or storage record, so a
 * tensor can outlive the reader that made it. `NamedTensors` carries the result to `load_strict`,
 * which compares names, shapes and value classes for the whole network before its first copy.
 */
#include "models/internal/torch_weights.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <ATen/core/grad_mode.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <c10/util/Exception.h>
#include <caffe2/serialize/inline_container.h>
#include <caffe2/serialize/read_adapter_interface.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <torch/nn/module.h>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "models/internal/state_dict_pickle.hpp"

namespace tessary::models {

namespace {

// A whole file mapped private and copy-on-write: tensors made over it may be
// written without touching the file.
class FileMapping {
 public:
  // A mapping stays valid after its descriptor is closed, so `fd` can be a local. When the
  // constructor throws, the destructor does not run, but nothing is mapped yet at any of the
  // throws.
  explicit FileMapping(const std::filesystem::path& path) {
    const auto fd = core::open_file(path, O_RDONLY);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) raise_os_error(errno, "stat", path.string());
    if (!S_ISREG(info.st_mode)) throw ValueError("A weight file must be a regular file.");
    size_ = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file leaves `data_` null. Both readers turn such
    // a file away by its size before they touch the bytes.
    if (size_ == 0) return;
    // A private mapping may be writable over a descriptor opened read-only, because written pages
    // become the process's own copies.
    void* pages = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd.get(), 0);
    if (pages == MAP_FAILED) raise_os_error(errno, "mmap", path.string());
    data_ = static_cast<unsigned char*>(pages);
  }
  // A second owner would unmap the same pages twice, so the mapping is shared through a shared_ptr
  // instead.
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  unsigned char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Takes the highest byte first and shifts it up: the bytes 34 12 with a count of 2 give 0x12, then
// 0x1234. Reading byte by byte needs no alignment. `count` may be at most 8, and the caller must
// have checked that the bytes exist.
std::uint64_t little_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::string shape_text(at::IntArrayRef shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// The element count of `shape`, or nothing when it is negative or overflows.
std::optional<std::int64_t> element_count(const std::vector<std::int64_t>& shape) {
  // Starting at 1 makes the empty shape of a scalar count as one element; {2, 3} goes 1, 2, 6.
  std::int64_t count = 1;
  for (auto side : shape) {
    if (side < 0 || __builtin_mul_overflow(count, side, &count)) return std::nullopt;
  }
  return count;
}

// A tensor over `bytes`, sharing the memory `owner` keeps alive when it is
// aligned for the element type, else a copy.
at::Tensor tensor_over(unsigned char* bytes, std::size_t byte_count, const std::vector<std::int64_t>& shape,
                       at::ScalarType type, std::shared_ptr<void> owner) {
  const auto options = at::TensorOptions().dtype(type);
  // Tensor data can start at any byte of the file. With a 61-byte safetensors header it starts at
  // byte 69 of the page-aligned mapping, which no float32 may use (69 % 4 is 1), so that tensor is
  // copied.
  if (reinterpret_cast<std::uintptr_t>(bytes) % c10::elementSize(type) == 0) {
    // The deleter's body is empty because its capture does the work: when the tensor's storage
    // goes, the deleter is destroyed and drops its reference to the owner.
    return at::from_blob(
        bytes, shape, [owner = std::move(owner)](void*) {}, options);
  }
  auto copy = at::empty(shape, options);
  if (byte_count > 0) std::memcpy(copy.data_ptr(), bytes, byte_count);
  return copy;
}

// ---- safetensors ----------------------------------------------------------

[[noreturn]] void refuse_safetensors(std::string_view why) {
  throw ValueError(fmt::format("The safetensors file cannot be read: {}.", why));
}

struct SafetensorsDtype {
  std::string_view name;
  at::ScalarType type;
};

// A dtype is accepted only if it has a row here. Its element size comes from `c10::elementSize`,
// so the size check in `safetensors_entry` needs no table of its own.
constexpr SafetensorsDtype SAFETENSORS_DTYPES[] = {
    {"F64", at::kDouble}, {"F32", at::kFloat}, {"F16", at::kHalf}, {"BF16", at::kBFloat16}, {"I64", at::kLong},
    {"I32", at::kInt},    {"I16", at::kShort}, {"I8", at::kChar},  {"U8", at::kByte},       {"BOOL", at::kBool},
};

// `begin` and `end` count bytes from the start of the data section, not of the file, and `end` is
// exclusive.
struct SafetensorsEntry {
  std::string name;
  at::ScalarType type;
  std::vector<std::int64_t> shape;
  std::uint64_t begin;
  std::uint64_t end;
};

// The JSON value may hold a whole number as signed or unsigned, so both forms are tested. A
// negative number or a float such as 3.0 is refused before the conversion could change its value.
std::uint64_t whole_number(const core::Json& value, std::string_view name, std::string_view what) {
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    refuse_safetensors(fmt::format("the {} of {} is not a list of whole numbers", what, name));
  }
  return value.get<std::uint64_t>();
}

// Walks a header's text for a name one object gives twice. The JSON reader
// keeps one of two equal names, so the second tensor of a name (or the
// second dtype of an entry) would vanish without a word; such a file is
// refused instead.
class RepeatedName final : public nlohmann::json_sax<core::Json> {
 public:
  // Set to the first name found twice and left empty when there is none.
  std::optional<std::string> repeated;

  // Values play no part in the search; returning true only tells the parser to go on.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Each open object gets its own set, so {"a": {"x": 1}, "b": {"x": 2}} passes although x
    // occurs twice.
    open_.emplace_back();
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // A name belongs to the innermost open object.
  bool key(string_t& name) override {
    // A key arrives only while an object is open, so `open_` is not empty here. Returning false
    // stops the walk at the first repeat.
    if (open_.back().insert(name).second) return true;
    repeated = name;
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<std::set<std::string>> open_;
};

// The answer is read from the walker and not from the parser's return value, since a false there
// could also mean a syntax error. Such an error yields no name, so the text must have been parsed
// successfully beforehand.
std::optional<std::string> repeated_name(std::string_view header) {
  RepeatedName walker;
  try {
    core::Json::sax_parse(header.begin(), header.end(), &walker);
  } catch (const std::exception&) {
    // The reader has already taken the text; nothing else can fail here.
  }
  return walker.repeated;
}

// Turns one header entry into a checked record. On return `begin <= end <= data_size` holds and
// the range is exactly as long as shape and dtype require, so `read_safetensors` can point into
// the mapping without further checks.
SafetensorsEntry safetensors_entry(const std::string& name, const core::Json& entry, std::uint64_t data_size) {
  if (!entry.is_object()) refuse_safetensors(fmt::format("the entry {} is not an object", name));
  const auto dtype = entry.find("dtype");
  const auto shape = entry.find("shape");
  const auto offsets = entry.find("data_offsets");
  // The comparisons with `end()` come first, so a missing field is never dereferenced by the type
  // tests after them.
  if (dtype == entry.end() || shape == entry.end() || offsets == entry.end() || !dtype->is_string() ||
      !shape->is_array() || !offsets->is_array() || offsets->size() != 2) {
    refuse_safetensors(fmt::format("the entry {} lacks its dtype, shape or data offsets", name));
  }
  const auto dtype_name = dtype->get<std::string>();
  const auto known = std::find_if(std::begin(SAFETENSORS_DTYPES), std::end(SAFETENSORS_DTYPES),
                                  [&](const auto& candidate) { return candidate.name == dtype_name; });
  if (known == std::end(SAFETENSORS_DTYPES)) {
    refuse_safetensors(fmt::format("the tensor {} has the unknown dtype {}", name, dtype_name));
  }
  SafetensorsEntry out{name, known->type, {}, 0, 0};
  for (const auto& side : *shape) {
    const auto number = whole_number(side, name, "shape");
    // Tensor sides are signed 64-bit numbers; a larger value would turn negative in the cast
    // below.
    if (number > static_cast<std::uint64_t>(INT64_MAX)) refuse_safetensors(fmt::format("{} is too large", name));
    out.shape.push_back(static_cast<std::int64_t>(number));
  }
  out.begin = whole_number((*offsets)[0], name, "data offsets");
  out.end = whole_number((*offsets)[1], name, "data offsets");
  // Having `begin <= end` settled here keeps the subtraction in the size check from wrapping.
  if (out.begin > out.end || out.end > data_size) {
    refuse_safetensors(fmt::format("the bytes of {} lie outside the file", name));
  }
  const auto count = element_count(out.shape);
  std::int64_t bytes = 0;
  // An F32 tensor of shape [2, 3] needs 6 * 4 = 24 bytes, so offsets 8 and 32 pass and 8 and 30 do
  // not. A side of zero requires an empty range.
  if (!count || __builtin_mul_overflow(*count, static_cast<std::int64_t>(c10::elementSize(out.type)), &bytes) ||
      static_cast<std::uint64_t>(bytes) != out.end - out.begin) {
    refuse_safetensors(fmt::format("the size of {} does not match its shape and dtype", name));
  }
  return out;
}

// ---- zip checkpoints ------------------------------------------------------

[[noreturn]] void refuse_archive() { throw ValueError("The checkpoint is not a readable tensor archive."); }

// Tensor checkpoints store every record uncompressed. A compressed record
// could inflate far beyond the file before its length is known, so the
// central directory is walked first and anything else is refused.
void check_stored_archive(const unsigned char* data, std::size_t size) {
  // These are the fixed parts of the two zip structures, without the variable-length fields that
  // follow them.
  constexpr std::size_t END_RECORD = 22;
  constexpr std::size_t DIRECTORY_ENTRY = 46;
  if (size < END_RECORD) refuse_archive();
  // The end record closes with a comment of at most 0xFFFF bytes, so its signature can only lie in
  // this last stretch of the file.
  const std::size_t lowest = size > END_RECORD + 0xFFFF ? size - END_RECORD - 0xFFFF : 0;
  std::optional<std::size_t> end_record;
  // The test compares and then decrements, so the search visits `size - 22` first and `lowest`
  // last, and the unsigned position does not run below zero. For a file of 22 bytes only position
  // 0 is tried.
  for (std::size_t pos = size - END_RECORD + 1; pos-- > lowest;) {
    if (little_endian(data + pos, 4) == 0x06054b50) {
      end_record = pos;
      break;
    }
  }
  if (!end_record) refuse_archive();
  const unsigned char* end = data + *end_record;
  std::uint64_t entries = little_endian(end + 10, 2);
  std::uint64_t directory_size = little_endian(end + 12, 4);
  std::uint64_t directory_offset = little_endian(end + 16, 4);
  // A field of all ones says that the real value is in the zip64 end record. Its 20-byte locator
  // sits directly before the ordinary end record and gives the zip64 record's position at offset
  // 8.
  if (entries == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) {
    if (*end_record < 20 || little_endian(end - 20, 4) != 0x07064b50) refuse_archive();
    const auto record = little_endian(end - 20 + 8, 8);
    // `record` comes from the file, so it is compared with `size` before the subtraction, and the
    // 56 fixed bytes must fit before any is read.
    if (record > size || size - record < 56 || little_endian(data + record, 4) != 0x06064b50) refuse_archive();
    entries = little_endian(data + record + 32, 8);
    directory_size = little_endian(data + record + 40, 8);
    directory_offset = little_endian(data + record + 48, 8);
  }
  // Adding offset and size could wrap around 64 bits and look small; subtracting from `size` after
  // the first test cannot.
  if (directory_offset > size || directory_size > size - directory_offset) refuse_archive();
  std::size_t pos = directory_offset;
  const std::size_t directory_end = directory_offset + directory_size;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const unsigned char* entry = data + pos;
    // `pos` never passes `directory_end`, so the subtraction does not wrap. Since each round needs
    // 46 bytes of directory, a false, huge entry count ends in a refusal and not in an endless
    // walk.
    if (directory_end - pos < DIRECTORY_ENTRY || little_endian(entry, 4) != 0x02014b50) refuse_archive();
    const auto method = little_endian(entry + 10, 2);
    std::uint64_t compressed = little_endian(entry + 20, 4);
    std::uint64_t uncompressed = little_endian(entry + 24, 4);
    const auto name_length = little_endian(entry + 28, 2);
    const auto extra_length = little_endian(entry + 30, 2);
    const auto comment_length = little_endian(entry + 32, 2);
    std::uint64_t local = little_endian(entry + 42, 4);
    // The three lengths are 16-bit values, so the sum cannot overflow. It must fit before the
    // extra field is read below.
    if (DIRECTORY_ENTRY + name_length + extra_length + comment_length > directory_end - pos) refuse_archive();
    // Sizes and offsets too large for 32 bits sit in the zip64 extra field,
    // in this order, each only when its 32-bit field is all ones.
    const unsigned char* extra = entry + DIRECTORY_ENTRY + name_length;
    // The extra field is a chain of blocks, each with a 2-byte id, a 2-byte length and that many
    // bytes. Each step moves on by at least 4, so the loop ends even on blocks of length zero.
    for (std::size_t at = 0; at + 4 <= extra_length;) {
      const auto id = little_endian(extra + at, 2);
      const auto length = little_endian(extra + at + 2, 2);
      if (at + 4 + length > extra_length) refuse_archive();
      if (id == 0x0001) {
        std::size_t field = at + 4;
        // If `uncompressed` and `local` are all ones but `compressed` is not, the block's first 8
        // bytes go to `uncompressed` and the next 8 to `local`.
        for (auto* value : {&uncompressed, &compressed, &local}) {
          if (*value != 0xFFFFFFFF) continue;
          if (field + 8 > at + 4 + length) refuse_archive();
          *value = little_endian(extra + field, 8);
          field += 8;
        }
      }
      at += 4 + length;
    }
    if (method != 0) throw ValueError("The checkpoint holds compressed records, which tensor checkpoints never do.");
    // A stored record takes as many bytes as it yields, so unequal sizes contradict the method
    // just checked.
    if (compressed != uncompressed || local > size || compressed > size - local) refuse_archive();
    pos += DIRECTORY_ENTRY + name_length + extra_length + comment_length;
  }
}

// libtorch's zip reader reads through this, straight from the mapping.
class MappingReader final : public caffe2::serialize::ReadAdapterInterface {
 public:
  // The reader shares ownership of the mapping, so the pages stay in place for as long as libtorch
  // holds the reader.
  explicit MappingReader(std::shared_ptr<const FileMapping> mapping) : mapping_(std::move(mapping)) {}
  std::size_t size() const override { return mapping_->size(); }
  std::size_t read(std::uint64_t pos, void* buf, std::size_t n, const char* /*what*/) const override {
    // Returning early keeps the subtraction below from wrapping. Near the end the count is cut
    // short: in a file of 100 bytes, 20 bytes asked for at position 90 give 10.
    if (pos >= mapping_->size()) return 0;
    n = std::min<std::size_t>(n, mapping_->size() - pos);
    std::memcpy(buf, mapping_->data() + pos, n);
    return n;
  }

 private:
  std::shared_ptr<const FileMapping> mapping_;
};

// The widths chosen here must agree with `storage_element_size`, because `checkpoint_tensors`
// checks a record's length with that function and then builds a tensor of this type over it.
at::ScalarType scalar_type(StorageType type) {
  switch (type) {
    case StorageType::float32: return at::kFloat;
    case StorageType::float64: return at::kDouble;
    case StorageType::float16: return at::kHalf;
    case StorageType::bfloat16: return at::kBFloat16;
    case StorageType::int64: return at::kLong;
    case StorageType::int32: return at::kInt;
    case StorageType::int16: return at::kShort;
    case StorageType::int8: return at::kChar;
    case StorageType::uint8: return at::kByte;
    case StorageType::boolean: return at::kBool;
  }
  return at::kFloat;
}

// True when every element the view reaches lies inside its storage.
bool view_inside_storage(const PickledTensor& view) {
  // Offset, sizes and strides count elements, not bytes. `strides` needs an entry for each size,
  // since one index reads both.
  if (view.storage_offset < 0) return false;
  const auto count = element_count(view.sizes);
  if (!count) return false;
  // An empty view touches no element, so its offset may equal the storage's length and its strides
  // do not matter.
  if (*count == 0) return view.storage_offset <= view.storage_numel;
  // `last` grows to the highest element reached. Offset 2, sizes {2, 3} and strides {3, 1} give 2
  // + 1 * 3 + 2 * 1 = 7, so the storage needs at least 8 elements.
  std::int64_t last = view.storage_offset;
  for (std::size_t i = 0; i < view.sizes.size(); ++i) {
    std::int64_t reach = 0;
    // With no negative stride, the last index in every dimension is also the farthest element. The
    // zero count was handled above, so `sizes[i] - 1` is not negative.
    if (view.strides[i] < 0 || __builtin_mul_overflow(view.sizes[i] - 1, view.strides[i], &reach) ||
        __builtin_add_overflow(last, reach, &last)) {
      return false;
    }
  }
  return last < view.storage_numel;
}

NamedTensors checkpoint_tensors(caffe2::serialize::PyTorchStreamReader& reader) {
  if (!reader.hasRecord("data.pkl")) refuse_archive();
  auto [pickle, pickle_size] = reader.getRecord("data.pkl");
  const auto views = read_state_dict_pickle(std::string_view(static_cast<const char*>(pickle.get()), pickle_size));
  // Keyed by storage, so a record is read once and views with the same key share its memory, as
  // tied weights do.
  std::map<std::string, at::Tensor> storages;
  NamedTensors tensors;
  for (const auto& view : views) {
    auto storage = storages.find(view.storage_key);
    if (storage == storages.end()) {
      const auto record = "data/" + view.storage_key;
      if (!reader.hasRecord(record)) {
        throw ValueError(fmt::format("The checkpoint lacks the storage of {}.", view.name));
      }
      auto [bytes, byte_count] = reader.getRecord(record);
      std::int64_t expected = 0;
      if (__builtin_mul_overflow(view.storage_numel, storage_element_size(view.type), &expected)) {
        throw ValueError(fmt::format("The storage of {} is larger than any file.", view.name));
      }
      // A negative element count becomes a huge number in this cast and fails here too.
      if (byte_count != static_cast<std::size_t>(expected)) {
        throw ValueError(fmt::format("The storage of {} holds {} bytes where the checkpoint's table says {}.",
                                     view.name, byte_count, expected));
      }
      // The address must be taken before `bytes` is moved into the owner, because the move leaves
      // `bytes` empty.
      auto* start = static_cast<unsigned char*>(bytes.get());
      auto owner = std::make_shared<at::DataPtr>(std::move(bytes));
      storage = storages
                    .emplace(view.storage_key, tensor_over(start, byte_count, {view.storage_numel},
                                                           scalar_type(view.type), std::move(owner)))
                    .first;
    }
    if (!view_inside_storage(view)) {
      throw ValueError(fmt::format("The tensor {} reaches past the end of its storage.", view.name));
    }
    // The view shares the storage tensor's memory and keeps it alive after `storages` is gone.
    tensors.add(view.name, storage->second.as_strided(view.sizes, view.strides, view.storage_offset));
  }
  return tensors;
}

// ---- strict load ----------------------------------------------------------

enum class ValueClass { floating, whole, boolean };

ValueClass value_class(at::ScalarType type) {
  // Booleans are tested first because they are not a floating type and would otherwise count as
  // whole numbers.
  if (type == at::kBool) return ValueClass::boolean;
  return c10::isFloatingType(type) ? ValueClass::floating : ValueClass::whole;
}

std::string_view value_class_text(ValueClass kind) {
  switch (kind) {
    case ValueClass::floating: return "floating point values";
    case ValueClass::whole: return "whole numbers";
    case ValueClass::boolean: return "booleans";
  }
  return "values";
}

// "a, b, c and 4 more"
std::string some_of(const std::vector<std::string>& items) {
  constexpr std::size_t SHOWN = 5;
  std::string out;
  // Seven names show five and " and 2 more"; five or fewer show no tail.
  for (std::size_t i = 0; i < std::min(items.size(), SHOWN); ++i) out += (i == 0 ? "" : ", ") + items[i];
  if (items.size() > SHOWN) out += fmt::format(" and {} more", items.size() - SHOWN);
  return out;
}

}  // namespace

void NamedTensors::add(std::string name, at::Tensor tensor) {
  if (index_.count(name) != 0) throw ValueError(fmt::format("The weight file names the tensor {} twice.", name));
  // The index stores a position and not a pointer, since a growing vector moves its entries. It
  // has to be filled first: the size is still the new entry's position, and `name` is moved away
  // on the next line.
  index_.emplace(name, entries_.size());
  entries_.push_back({std::move(name), std::move(tensor)});
}

// The pointer leads into `entries_`, so a later `add` may invalidate it.
const at::Tensor* NamedTensors::find(std::string_view name) const {
  const auto found = index_.find(std::string(name));
  return found == index_.end() ? nullptr : &entries_[found->second].tensor;
}

NamedTensors read_safetensors(const std::filesystem::path& path) {
  auto mapping = std::make_shared<FileMapping>(path);
  const auto size = mapping->size();
  if (size < 8) refuse_safetensors("it is shorter than its header length");
  const auto header_size = little_endian(mapping->data(), 8);
  if (header_size > MAX_SAFETENSORS_HEADER_BYTES) refuse_safetensors("its header is larger than 100,000,000 bytes");
  // In a file of 100 bytes with a 60-byte header, the data starts at 68 and is 32 bytes long. The
  // test against `size - 8` keeps `data_size` from wrapping below zero.
  if (header_size > size - 8) refuse_safetensors("its header runs past the end of the file");
  core::Json header;
  try {
    header = core::parse_json(std::string_view(reinterpret_cast<const char*>(mapping->data() + 8), header_size),
                              {.max_bytes = MAX_SAFETENSORS_HEADER_BYTES, .max_depth = 8});
  } catch (const ValueError&) {
    refuse_safetensors("its header is not valid JSON");
  }
  if (!header.is_object()) refuse_safetensors("its header is not a JSON object");
  const std::string_view header_text(reinterpret_cast<const char*>(mapping->data() + 8), header_size);
  // This second walk over the same text comes after the parse because `repeated_name` does not
  // report broken syntax.
  if (const auto name = repeated_name(header_text)) refuse_safetensors(fmt::format("it names {} twice", *name));
  const std::uint64_t data_start = 8 + header_size;
  const std::uint64_t data_size = size - data_start;
  std::vector<SafetensorsEntry> entries;
  for (const auto& [name, entry] : header.items()) {
    // This key holds notes about the file and not a tensor, so it would fail the check for dtype,
    // shape and offsets.
    if (name == "__metadata__") continue;
    entries.push_back(safetensors_entry(name, entry, data_size));
  }
  // The pointers lead into `entries`, which must not grow from here on.
  std::vector<const SafetensorsEntry*> by_offset;
  for (const auto& entry : entries) {
    // An empty range holds no bytes to share. Kept in, [4, 4) would sort after [0, 8) and be taken
    // for an overlap.
    if (entry.end > entry.begin) by_offset.push_back(&entry);
  }
  std::sort(by_offset.begin(), by_offset.end(), [](auto* a, auto* b) { return a->begin < b->begin; });
  for (std::size_t i = 1; i < by_offset.size(); ++i) {
    // After sorting, comparing neighbours is enough, as each range then starts at or after the end
    // of all before it. [0, 16) and [16, 20) pass; [0, 16) and [12, 20) do not. Overlapping
    // tensors could share mapped memory, and a write to one would change the other.
    if (by_offset[i]->begin < by_offset[i - 1]->end) {
      refuse_safetensors(fmt::format("the bytes of {} and {} overlap", by_offset[i - 1]->name, by_offset[i]->name));
    }
  }
  NamedTensors tensors;
  for (const auto& entry : entries) {
    auto* bytes = mapping->data() + data_start + entry.begin;
    tensors.add(entry.name, tensor_over(bytes, entry.end - entry.begin, entry.shape, entry.type, mapping));
  }
  return tensors;
}

NamedTensors read_torch_checkpoint(const std::filesystem::path& path) {
  auto mapping = std::make_shared<const FileMapping>(path);
  // This has to come before the reader is built, so that no record is unpacked from an archive
  // that has not been walked.
  check_stored_archive(mapping->data(), mapping->size());
  try {
    caffe2::serialize::PyTorchStreamReader reader(std::make_shared<MappingReader>(mapping));
    return checkpoint_tensors(reader);
  } catch (const c10::Error&) {
    refuse_archive();
  }
}

void load_strict(torch::nn::Module& network, const NamedTensors& tensors, std::string_view network_name) {
  // The tensors in this list are handles on the network's own memory, so copying into them at the
  // end fills the network.
  std::vector<std::pair<std::string, at::Tensor>> targets;
  for (const auto& item : network.named_parameters(true)) {
    // A module may register a parameter it does not use as undefined. It has no shape to fill, so
    // the file is not expected to name it.
    if (item.value().defined()) targets.emplace_back(item.key(), item.value());
  }
  for (const auto& item : network.named_buffers(true)) {
    if (item.value().defined()) targets.emplace_back(item.key(), item.value());
  }
  std::vector<std::string> missing;
  std::vector<std::string> misfits;
  std::size_t matched = 0;
  for (const auto& [name, target] : targets) {
    const auto* source = tensors.find(name);
    if (source == nullptr) {
      missing.push_back(name);
      continue;
    }
    // Counts names only; a tensor with the wrong shape still counts as found, which keeps it out
    // of the "another network" message.
    ++matched;
    if (source->sizes() != target.sizes()) {
      misfits.push_back(fmt::format("{} has the shape {} where the network has {}", name, shape_text(source->sizes()),
                                    shape_text(target.sizes())));
    } else if (value_class(source->scalar_type()) != value_class(target.scalar_type())) {
      misfits.push_back(fmt::format("{} holds {} where the network takes {}", name,
                                    value_class_text(value_class(source->scalar_type())),
                                    value_class_text(value_class(target.scalar_type()))));
    }
  }
  std::vector<std::string> unexpected;
  // Names in `tensors` are unique, so when as many matched as it holds, none is left over and the
  // search can be skipped.
  if (matched != tensors.size()) {
    // The keys are views of the strings in `targets`, which stays unchanged while they are in use.
    std::unordered_map<std::string_view, bool> wanted;
    for (const auto& target : targets) wanted.emplace(target.first, true);
    for (const auto& entry : tensors) {
      if (wanted.count(entry.name) == 0) unexpected.push_back(entry.name);
    }
  }
  // Under half the names found points to the wrong file, and a full list of faults would only hide
  // that. Of 10 tensors, 4 found stop here (8 < 10), while 5 go on to the detailed message.
  if (!targets.empty() && matched * 2 < targets.size()) {
    throw ValueError(fmt::format(
        "The weights are for another network than the {}: only {} of its {} tensors are in the file (missing {}).",
        network_name, matched, targets.size(), some_of(missing)));
  }
  if (!missing.empty() || !unexpected.empty() || !misfits.empty()) {
    std::vector<std::string> faults;
    if (!missing.empty()) faults.push_back("missing " + some_of(missing));
    if (!unexpected.empty()) faults.push_back("unexpected " + some_of(unexpected));
    if (!misfits.empty()) faults.push_back(some_of(misfits));
    throw ValueError(fmt::format("The weights do not fit the {}: {}.", network_name, fmt::join(faults, "; ")));
  }
  // Autograd refuses an in-place write to a leaf parameter that requires gradients, so tracking is
  // off for the copies.
  at::NoGradGuard no_grad;
  // `find` cannot return null here because `missing` is empty. `copy_` converts to the target's
  // dtype and copies the values, so the network keeps no hold on the file's memory.
  for (auto& [name, target] : targets) target.copy_(*tensors.find(name));
}

}  // namespace tessary::models
