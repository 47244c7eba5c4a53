/*
 * Writes small weight files into a temporary folder, reads them back and compares the tensors, or
 * the exact words of the refusal. Bytes go through read_safetensors or read_torch_checkpoint into
 * a table of named tensors; the pickle cases skip the archive and hand opcodes straight to
 * read_state_dict_pickle. The load_strict cases start from tables made in memory and fill a tiny
 * network. Refusals pass through one helper that accepts a ValueError, and the messages are
 * compared whole, so rewording one in a reader means changing it here.
 */
#include "models/internal/torch_weights.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <ATen/ops/allclose.h>
#include <ATen/ops/arange.h>
#include <ATen/ops/equal.h>
#include <ATen/ops/ones.h>
#include <ATen/ops/randn.h>
#include <ATen/ops/zeros.h>
#include <gtest/gtest.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/linear.h>

#include "core/error.hpp"
#include "models/internal/state_dict_pickle.hpp"
#include "support/test_support.hpp"
#include "support/weight_files.hpp"

namespace tessary::models {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::PickledView;

// One tensor for each awkward form: a scalar with no dimensions, a tensor with no elements, whole
// numbers and both 16-bit float types. The random values differ from call to call, so a test must
// keep one result and compare against that.
std::vector<std::pair<std::string, at::Tensor>> sample_tensors() {
  return {
      {"conv.weight", at::randn({4, 3, 2, 2})},
      {"conv.bias", at::randn({4})},
      {"steps", at::arange(5, at::kLong)},
      {"scale", at::randn({})},
      {"half", at::randn({3, 2}).to(at::kHalf)},
      {"brain", at::randn({2, 2}).to(at::kBFloat16)},
      {"empty", at::randn({0, 3})},
  };
}

// Compares in order, so a reader must keep the order in which the tensors were written. The type
// is checked apart from the values, so a half that came back widened would fail.
void expect_same_table(const NamedTensors& read, const std::vector<std::pair<std::string, at::Tensor>>& written) {
  // Guards the walk below, where entry advances once per written tensor. It leaves this helper
  // only; the calling test goes on.
  ASSERT_EQ(read.size(), written.size());
  auto entry = read.begin();
  for (const auto& [name, tensor] : written) {
    EXPECT_EQ(entry->name, name);
    EXPECT_EQ(entry->tensor.scalar_type(), tensor.scalar_type()) << name;
    EXPECT_TRUE(at::equal(entry->tensor, tensor)) << name;
    ++entry;
  }
}

// The stream is a temporary, so it is closed and flushed at the end of the statement and the next
// read sees the whole file.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_bytes(const fs::path& path) {
  return test::slurp(path);
}

// Runs a read that must fail and returns its message. A read that succeeds is recorded as a
// failure and gives an empty text, while another kind of exception passes through and fails the
// test.
template <typename F>
std::string refusal(F&& read) {
  try {
    read();
  } catch (const ValueError& error) {
    return error.what();
  }
  ADD_FAILURE() << "no ValueError";
  return {};
}

TEST(WeightFiles, RoundTripBothFormats) {
  test::TempDir dir;
  const auto tensors = sample_tensors();
  test::write_safetensors(dir.path() / "w.safetensors", tensors);
  test::write_torch_checkpoint(dir.path() / "w.pth", tensors);
  expect_same_table(read_safetensors(dir.path() / "w.safetensors"), tensors);
  expect_same_table(read_torch_checkpoint(dir.path() / "w.pth"), tensors);
}

TEST(WeightFiles, TensorsAreWritableWithoutTouchingTheFile) {
  test::TempDir dir;
  const auto path = dir.path() / "w.safetensors";
  test::write_safetensors(path, {{"a", at::ones({8})}});
  const auto before = read_bytes(path);
  auto tensors = read_safetensors(path);
  // find gives a pointer to a const tensor, hence the cast. The fill writes in place, so a tensor
  // backed by a shared writable mapping would carry the sevens into the file.
  const_cast<at::Tensor*>(tensors.find("a"))->fill_(7.0);
  EXPECT_EQ(read_bytes(path), before);
}

TEST(WeightFiles, CheckpointViewsShareTheirStorage) {
  test::TempDir dir;
  const auto storage = at::arange(12, at::kFloat);
  // Three views of the numbers 0 to 11, given as type, storage key, length, offset, sizes and
  // strides; empty strides mean a contiguous layout. The column starts at 1 and steps by 4, giving
  // 1, 5 and 9, which is column 1 of the 3 by 4 table. The transposed view puts element [i][j] at
  // i + 4j.
  const std::vector<PickledView> views = {
      {"whole", "FloatStorage", "0", 12, 0, {3, 4}, {}},
      {"column", "FloatStorage", "0", 12, 1, {3}, {4}},
      {"transposed", "FloatStorage", "0", 12, 0, {4, 3}, {1, 4}},
  };
  test::write_checkpoint_archive(dir.path() / "w.pth", {{"data.pkl", test::state_dict_pickle(views)},
                                                        {"data/0", test::weight_files_detail::tensor_bytes(storage)}});
  const auto read = read_torch_checkpoint(dir.path() / "w.pth");
  EXPECT_TRUE(at::equal(*read.find("whole"), storage.view({3, 4})));
  EXPECT_TRUE(at::equal(*read.find("column"), storage.view({3, 4}).select(1, 1)));
  EXPECT_TRUE(at::equal(*read.find("transposed"), storage.view({3, 4}).t()));
}

TEST(WeightFiles, CheckpointRefusals) {
  test::TempDir dir;
  const auto path = dir.path() / "w.pth";
  const auto four = test::weight_files_detail::tensor_bytes(at::arange(4, at::kFloat));
  // Storage 0 holds four floats, indexes 0 to 3. Offset 2 with three elements reaches index 4, and
  // so do the strides {3, 1} with sides {2, 2}, as 3 + 1 = 4. The negative stride would touch only
  // 3 and 2, yet it is refused too. Eight floats need 32 bytes where the record has 16, and
  // INT64_MAX / 4 elements of 8 bytes overflow a 64-bit byte count.
  const struct {
    const char* what;
    std::vector<test::ArchiveRecord> records;
    std::string message;
  } cases[] = {
      {"a view past its storage",
       {{"data.pkl", test::state_dict_pickle({{"w", "FloatStorage", "0", 4, 2, {3}, {}}})}, {"data/0", four}},
       "The tensor w reaches past the end of its storage."},
      {"a stride past its storage",
       {{"data.pkl", test::state_dict_pickle({{"w", "FloatStorage", "0", 4, 0, {2, 2}, {3, 1}}})}, {"data/0", four}},
       "The tensor w reaches past the end of its storage."},
      {"a negative stride",
       {{"data.pkl", test::state_dict_pickle({{"w", "FloatStorage", "0", 4, 3, {2}, {-1}}})}, {"data/0", four}},
       "The tensor w reaches past the end of its storage."},
      {"a record shorter than its storage",
       {{"data.pkl", test::state_dict_pickle({{"w", "FloatStorage", "0", 8, 0, {8}, {}}})}, {"data/0", four}},
       "The storage of w holds 16 bytes where the checkpoint's table says 32."},
      {"a storage length that overflows",
       {{"data.pkl", test::state_dict_pickle({{"w", "LongStorage", "0", INT64_MAX / 4, 0, {2}, {}}})},
        {"data/0", four}},
       "The storage of w is larger than any file."},
      {"a missing record",
       {{"data.pkl", test::state_dict_pickle({{"w", "FloatStorage", "7", 4, 0, {4}, {}}})}, {"data/0", four}},
       "The checkpoint lacks the storage of w."},
      {"a compressed record",
       {{"data.pkl", test::state_dict_pickle({{"w", "FloatStorage", "0", 4, 0, {4}, {}}}), true}, {"data/0", four}},
       "The checkpoint holds compressed records, which tensor checkpoints never do."},
      {"no table", {{"data/0", four}}, "The checkpoint is not a readable tensor archive."},
  };
  for (const auto& c : cases) {
    test::write_checkpoint_archive(path, c.records);
    EXPECT_EQ(refusal([&] { read_torch_checkpoint(path); }), c.message) << c.what;
  }
}

TEST(WeightFiles, TruncatedCheckpointIsRefused) {
  test::TempDir dir;
  const auto path = dir.path() / "w.pth";
  test::write_torch_checkpoint(path, sample_tensors());
  const auto whole = read_bytes(path);
  // The archive's directory stands at its end, so losing a single byte must already be refused.
  // The explicit std::size_t values give the list one element type, without which it would not
  // compile.
  for (const auto keep : {std::size_t{0}, std::size_t{10}, whole.size() / 2, whole.size() - 30, whole.size() - 1}) {
    write_bytes(path, whole.substr(0, keep));
    EXPECT_EQ(refusal([&] { read_torch_checkpoint(path); }), "The checkpoint is not a readable tensor archive.")
        << keep;
  }
}

TEST(WeightFiles, ForeignGlobalIsRefusedBeforeAnyStorageIsRead) {
  test::TempDir dir;
  const auto path = dir.path() / "w.pth";
  // The tensor's storage record is absent: a reader that looked at storages
  // before finishing the table would complain about that instead.
  auto pickle = test::state_dict_pickle({{"w", "FloatStorage", "0", 4, 0, {4}, {}}});
  // Inserted before the closing stop opcode, so the table in front of it stays whole. The opcodes
  // name a global, push the text id, store it, wrap it in a tuple, call the global and drop the
  // result; the refusal must come at the name, before a call. The s suffix keeps the zero bytes,
  // at which a plain literal would end.
  pickle.insert(pickle.size() - 1, "cposix\nsystem\nX\x02\x00\x00\x00idq\x09\x85R0"s);
  test::write_checkpoint_archive(path, {{"data.pkl", pickle}});
  EXPECT_EQ(refusal([&] { read_torch_checkpoint(path); }),
            "The checkpoint's tensor table cannot be read: it names the global posix.system, which is not part of a "
            "tensor table.");
}

TEST(StateDictPickle, RefusesWhatAStateDictNeverHolds) {
  const auto good = test::state_dict_pickle({{"w", "FloatStorage", "0", 4, 0, {4}, {}}});
  // Protocol 2, then an empty tuple that each 0x85 below wraps in another one-element tuple. A
  // reader that recursed 100000 levels could run out of stack, so the depth must be refused by a
  // limit.
  std::string deep = "\x80\x02)"s;
  for (int i = 0; i < 100000; ++i) deep += "\x85";
  deep += ".";
  // Some literals are split because a hex escape takes every hex digit after it: an unsplit 0x02
  // followed by the c opcode would read as one number. The same holds for the a opcode after 0x00.
  const struct {
    const char* what;
    std::string pickle;
    // The middle of the message only; the loop adds the common beginning and the full stop.
    std::string reason;
  } cases[] = {
      {"builtins",
       "\x80\x02"
       "cbuiltins\neval\n."s,
       "it names the global builtins.eval, which is not part of a tensor table"},
      {"other torch function",
       "\x80\x02"
       "ctorch\nload\n."s,
       "it names the global torch.load, which is not part of a tensor table"},
      {"unknown storage",
       "\x80\x02"
       "ctorch\nQuantumStorage\n."s,
       "it names the global torch.QuantumStorage, which is not part of a tensor table"},
      {"protocol 4 opcode", "\x80\x02\x95"s, "it uses the pickle opcode 0x95, which a tensor table never does"},
      {"protocol 4", "\x80\x04}."s, "it is a pickle newer than protocol 2"},
      {"not a pickle", "PK\x03\x04"s, "it is not a protocol-2 pickle"},
      {"empty", ""s, "it is not a protocol-2 pickle"},
      {"truncated", good.substr(0, good.size() / 2), "it ends too early"},
      {"truncated text", "\x80\x02X\xff\xff\xff\x7f"s, "it ends too early"},
      {"deep nesting", deep, "its values nest too deeply"},
      {"self-containing list",
       "\x80\x02]q\x00h\x00"
       "a."s,
       "a container holds itself"},
      {"list changed after placing",
       "\x80\x02]q\x00h\x00\x85h\x00K\x01"
       "a."s,
       "a container changes after it was placed"},
      {"unknown memo", "\x80\x02h\x05."s, "it refers to a value it never stored"},
      {"stack left over", "\x80\x02}}."s, "it is malformed"},
      {"a list", "\x80\x02]."s, "it holds no table of named tensors"},
      {"a number value", "\x80\x02}X\x01\x00\x00\x00wK\x01s."s, "the entry w is not a tensor"},
      {"a number key", "\x80\x02}K\x01K\x01s."s, "a tensor's name is not text"},
      {"calling a storage",
       "\x80\x02"
       "ctorch\nFloatStorage\n)R."s,
       "it calls something that is not a table or a tensor"},
      {"a bad storage reference", "\x80\x02X\x01\x00\x00\x00xQ."s, "a storage reference is malformed"},
  };
  // In the container cases ] makes a list, q stores it and h fetches it again. The first appends
  // the list to itself; the second puts it in a tuple and then appends 1 to it, which would change
  // a value already placed. The truncated text announces 0x7fffffff bytes and has none.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { read_state_dict_pickle(c.pickle); }),
              "The checkpoint's tensor table cannot be read: " + c.reason + ".")
        << c.what;
  }
  // The same table with a name written twice.
  auto twice =
      test::state_dict_pickle({{"w", "FloatStorage", "0", 4, 0, {4}, {}}, {"w", "FloatStorage", "1", 4, 0, {4}, {}}});
  // The two entries use different storages, so the repeated name is the only conflict between
  // them.
  EXPECT_EQ(refusal([&] { read_state_dict_pickle(twice); }),
            "The checkpoint's tensor table cannot be read: the name w appears twice.");
  // One storage named with two lengths.
  auto two_lengths =
      test::state_dict_pickle({{"a", "FloatStorage", "0", 4, 0, {4}, {}}, {"b", "FloatStorage", "0", 8, 0, {4}, {}}});
  // Both views fit the length they state, 4 of 4 and 4 of 8 elements, so the refusal can only come
  // from the disagreement about storage 0.
  EXPECT_EQ(refusal([&] { read_state_dict_pickle(two_lengths); }),
            "The checkpoint's tensor table cannot be read: one storage is named with two types or lengths.");
}

TEST(StateDictPickle, ReadsTheTableTorchSaveWrites) {
  // Just the table is read here, no storage, so a length of three thousand million costs nothing.
  // That length exceeds the largest signed 32-bit number, 2147483647, and shows that lengths and
  // offsets are kept in 64 bits. The offset 2999999999 is the storage's last element.
  const auto views = read_state_dict_pickle(test::state_dict_pickle({
      {"a.weight", "HalfStorage", "0", 70000, 5, {2, 3, 4, 5}, {}},
      {"b", "LongStorage", "1", 3000000000, 2999999999, {1}, {1}},
  }));
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].name, "a.weight");
  EXPECT_EQ(views[0].type, StorageType::float16);
  EXPECT_EQ(views[0].storage_numel, 70000);
  EXPECT_EQ(views[0].storage_offset, 5);
  EXPECT_EQ(views[0].sizes, (std::vector<std::int64_t>{2, 3, 4, 5}));
  // The strides were left empty and are filled in from the last side backwards: 1, then 5, then 5
  // * 4 = 20, then 20 * 3 = 60.
  EXPECT_EQ(views[0].strides, (std::vector<std::int64_t>{60, 20, 5, 1}));
  EXPECT_EQ(views[1].type, StorageType::int64);
  EXPECT_EQ(views[1].storage_numel, 3000000000);
  EXPECT_EQ(views[1].storage_offset, 2999999999);
}

TEST(WeightFiles, SafetensorsHeaderTable) {
  test::TempDir dir;
  const auto path = dir.path() / "w.safetensors";
  // Data for the headers below, room for two F32 values, so that a case fails for its own reason
  // and not for lack of bytes.
  const std::string eight(8, '\0');
  // A file is an 8-byte little-endian header length, the JSON header and the data. The length
  // 0x05f5e101 is 100,000,001, one over the limit, and eight 0xff bytes would wrap if the 8 were
  // added before the check. In the shape overflow, three sides of 2^32 multiply to 2^96, which
  // wraps to 0 in 64 bits and would then match the empty range [0,0]. The overlapping ranges share
  // bytes 2 and 3, though both lie inside the data.
  const struct {
    const char* what;
    std::string file;
    std::string reason;
  } cases[] = {
      {"shorter than the length", "\x05\x00\x00"s, "it is shorter than its header length"},
      {"header past the file", "\x64\x00\x00\x00\x00\x00\x00\x00{}"s, "its header runs past the end of the file"},
      {"header over the limit", "\x01\xe1\xf5\x05\x00\x00\x00\x00{}"s, "its header is larger than 100,000,000 bytes"},
      {"huge header length", "\xff\xff\xff\xff\xff\xff\xff\xff{}"s, "its header is larger than 100,000,000 bytes"},
      {"not JSON", test::safetensors_bytes("{\"a\":", ""), "its header is not valid JSON"},
      {"not an object", test::safetensors_bytes("[]", ""), "its header is not a JSON object"},
      {"entry not an object", test::safetensors_bytes(R"({"a":1})", ""), "the entry a is not an object"},
      {"no offsets", test::safetensors_bytes(R"({"a":{"dtype":"F32","shape":[2]}})", eight),
       "the entry a lacks its dtype, shape or data offsets"},
      {"unknown dtype", test::safetensors_bytes(R"({"a":{"dtype":"F8_E4M3","shape":[2],"data_offsets":[0,2]}})", eight),
       "the tensor a has the unknown dtype F8_E4M3"},
      {"negative side", test::safetensors_bytes(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", eight),
       "the shape of a is not a list of whole numbers"},
      {"fractional side", test::safetensors_bytes(R"({"a":{"dtype":"F32","shape":[2.5],"data_offsets":[0,8]}})", eight),
       "the shape of a is not a list of whole numbers"},
      {"offsets outside", test::safetensors_bytes(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", eight),
       "the bytes of a lie outside the file"},
      {"offsets reversed", test::safetensors_bytes(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", eight),
       "the bytes of a lie outside the file"},
      {"size mismatch", test::safetensors_bytes(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", eight),
       "the size of a does not match its shape and dtype"},
      {"shape overflow",
       test::safetensors_bytes(
           R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4294967296],"data_offsets":[0,0]}})", eight),
       "the size of a does not match its shape and dtype"},
      {"overlap",
       test::safetensors_bytes(
           R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[2,6]}})",
           eight),
       "the bytes of a and b overlap"},
      // The JSON reader would keep one of the two; the file is refused.
      {"a tensor named twice",
       test::safetensors_bytes(
           R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})",
           eight),
       "it names a twice"},
      {"an entry giving its dtype twice",
       test::safetensors_bytes(R"({"a":{"dtype":"F32","shape":[2],"dtype":"F16","data_offsets":[0,8]}})", eight),
       "it names dtype twice"},
      {"metadata given twice",
       test::safetensors_bytes(R"({"__metadata__":{},"__metadata__":{"format":"pt"}})", ""),
       "it names __metadata__ twice"},
  };
  for (const auto& c : cases) {
    write_bytes(path, c.file);
    EXPECT_EQ(refusal([&] { read_safetensors(path); }), "The safetensors file cannot be read: " + c.reason + ".")
        << c.what;
  }
}

TEST(WeightFiles, UnalignedSafetensorsDataIsCopied) {
  test::TempDir dir;
  const auto path = dir.path() / "w.safetensors";
  // A header of odd length puts the floats at an odd address.
  std::string data = "\x01";
  const float values[] = {1.5f, -2.0f};
  data.append(reinterpret_cast<const char*>(values), sizeof values);
  write_bytes(path, test::safetensors_bytes(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})", data));
  const auto read = read_safetensors(path);
  // Reading through a float pointer is defined only at an aligned address, so the values must have
  // been moved to one. Both numbers are exact in binary, which allows a plain comparison.
  EXPECT_EQ(read.find("a")->data_ptr<float>()[0], 1.5f);
  EXPECT_EQ(read.find("a")->data_ptr<float>()[1], -2.0f);
}

// The smallest network with both kinds of state: the parameters linear.weight, with the shape [2,
// 3] for 3 inputs and 2 outputs, and linear.bias, and an int64 buffer. These three names are what
// load_strict must find.
struct Small : torch::nn::Module {
  Small() {
    linear = register_module("linear", torch::nn::Linear(3, 2));
    steps = register_buffer("steps", at::zeros({2}, at::kLong));
  }
  // Starts as an empty holder; the constructor puts the registered layer in it.
  torch::nn::Linear linear{nullptr};
  at::Tensor steps;
};

// A table that fits Small exactly. The tests change entries by position, 0 for the weight, 1 for
// the bias and 2 for the steps, so the order must stay.
std::vector<std::pair<std::string, at::Tensor>> small_weights() {
  return {{"linear.weight", at::randn({2, 3})}, {"linear.bias", at::randn({2})}, {"steps", at::arange(2, at::kLong)}};
}

// Keeps the order of the entries. A repeated name throws from add, before a network is involved.
NamedTensors table(const std::vector<std::pair<std::string, at::Tensor>>& entries) {
  NamedTensors tensors;
  for (const auto& [name, tensor] : entries) tensors.add(name, tensor);
  return tensors;
}

TEST(LoadStrict, FillsParametersAndBuffersWideningHalves) {
  Small network;
  auto weights = small_weights();
  // Replaced before loading, so the comparison below is with the rounded half values; widening
  // them to float is exact, and equality can be strict.
  weights[0].second = weights[0].second.to(at::kHalf);
  load_strict(network, table(weights), "small network");
  EXPECT_TRUE(at::equal(network.linear->weight, weights[0].second.to(at::kFloat)));
  EXPECT_EQ(network.linear->weight.scalar_type(), at::kFloat);
  EXPECT_TRUE(at::equal(network.linear->bias, weights[1].second));
  EXPECT_TRUE(at::equal(network.steps, weights[2].second));
}

TEST(LoadStrict, RefusalsNameTheTensorsAndChangeNothing) {
  // Applies one change to a fresh set of weights, so no case inherits the change of another.
  const auto with = [](std::function<void(std::vector<std::pair<std::string, at::Tensor>>&)> change) {
    auto weights = small_weights();
    change(weights);
    return weights;
  };
  // Missing names come before unexpected ones. With two of the three tensors present the message
  // lists the differences; with only steps present it says instead that the weights belong to
  // another network.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, at::Tensor>> weights;
    std::string message;
  } cases[] = {
      {"extra", with([](auto& w) { w.emplace_back("linear.extra", at::zeros({1})); }),
       "The weights do not fit the small network: unexpected linear.extra."},
      {"missing", with([](auto& w) { w.erase(w.begin() + 1); }),
       "The weights do not fit the small network: missing linear.bias."},
      {"shape", with([](auto& w) {
         // Six values as before with the sides swapped: an equal count is not enough, and nothing
         // may be reshaped or transposed to fit.
         w[0].second = at::zeros({3, 2});
       }),
       "The weights do not fit the small network: linear.weight has the shape [3, 2] where the network has [2, 3]."},
      {"float into int64", with([](auto& w) { w[2].second = at::zeros({2}); }),
       "The weights do not fit the small network: steps holds floating point values where the network takes whole "
       "numbers."},
      {"int64 into float", with([](auto& w) { w[1].second = at::zeros({2}, at::kLong); }),
       "The weights do not fit the small network: linear.bias holds whole numbers where the network takes floating "
       "point values."},
      {"several", with([](auto& w) {
         w.erase(w.begin());
         w.emplace_back("other", at::zeros({1}));
       }),
       "The weights do not fit the small network: missing linear.weight; unexpected other."},
      {"other architecture",
       {{"model0.1.weight", at::zeros({1})}, {"steps", at::zeros({2}, at::kLong)}},
       "The weights are for another network than the small network: only 1 of its 3 tensors are in the file "
       "(missing linear.weight, linear.bias)."},
  };
  for (const auto& c : cases) {
    Small network;
    // The clone is needed because a plain copy of the tensor shares its memory and would change
    // along with the network.
    const auto before = network.linear->weight.clone();
    EXPECT_EQ(refusal([&] { load_strict(network, table(c.weights), "small network"); }), c.message) << c.what;
    // In the cases where only the bias or the steps are wrong, the weight itself would fit. It
    // must still be untouched, so the whole table has to be checked before the first value is
    // copied.
    EXPECT_TRUE(at::equal(network.linear->weight, before)) << c.what;
  }
}

TEST(LoadStrict, RepeatedNameIsRefused) {
  NamedTensors tensors;
  tensors.add("a", at::zeros({1}));
  // The first add stands outside the helper, so only the second one can give the expected refusal.
  EXPECT_EQ(refusal([&] { tensors.add("a", at::zeros({1})); }), "The weight file names the tensor a twice.");
}

}  // namespace
}  // namespace tessary::models
