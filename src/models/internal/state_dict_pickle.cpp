/*
 * Runs a pickle as the program of a small stack machine and flattens the table it leaves into
 * tensor descriptions. `read_state_dict_pickle` starts an `Interpreter`, whose loop reads one
 * opcode at a time, pushes values, and folds the topmost ones into tuples, tables, storages and
 * tensors. The value stack, the open marks and the memo are shared by the opcode handlers, and
 * values are passed by shared pointer, so one value may be reached from several places. `place` is
 * the single gate into a container and keeps the value graph shallow and free of cycles. Anything
 * unexpected leaves through `refuse`, so no partial table is returned.
 */
#include "models/internal/state_dict_pickle.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tessary::models {

namespace {

// A state_dict nests a few levels (the table, its metadata, a tensor's size
// tuple); anything much deeper is not one, and a bound keeps every walk over
// the values short.
constexpr int MAX_DEPTH = 32;
// Bounds the length of a size or stride tuple; a tuple of exactly 32 numbers still passes.
constexpr std::size_t MAX_DIMENSIONS = 32;

// The kinds up to `dict` are plain data. The three that name a class or function are inert markers
// pushed by `global()`: `reduce()` and `persistent_id()` compare them, and nothing is ever called
// through them.
enum class Kind {
  none,
  boolean,
  integer,
  floating,
  text,
  tuple,
  list,
  dict,
  ordered_dict_class,  // collections.OrderedDict
  rebuild_tensor,      // torch._utils._rebuild_tensor_v2
  storage_class,       // torch.<Type>Storage
  storage,             // a persistent storage reference
  tensor,
};

struct Value;
using ValuePtr = std::shared_ptr<Value>;

// One value of the machine; `kind` decides which other fields mean anything. Ownership runs from
// container to item, and since no cycle can form, the reference counts free the whole graph.
struct Value {
  Kind kind = Kind::none;
  // Holds the number of an integer, and 1 or 0 for a boolean. `as_integer` still rejects a
  // boolean, because it goes by `kind`.
  std::int64_t integer = 0;
  std::string text;
  // Tuple and list items; a dict's keys and values alternate.
  std::vector<ValuePtr> items;
  // Meaningful for `storage_class` and `storage`; a finished tensor carries its type in
  // `tensor.type` instead.
  StorageType storage_type = StorageType::float32;
  PickledTensor tensor;  // storage: key and numel; tensor: the whole view
  // Levels of nesting below this value: 0 for a number or an empty container, 1 for a tuple of
  // numbers, 2 for a tuple holding that tuple.
  int depth = 0;
  // Set once the value sits inside another container: a container is never
  // changed after that, so no value can come to contain itself.
  bool placed = false;
};

// Every rejection in this reader ends here. It never returns, so code after a failed check may
// rely on the condition, such as dereferencing an optional just tested.
[[noreturn]] void refuse(std::string_view why) {
  throw ValueError(fmt::format("The checkpoint's tensor table cannot be read: {}.", why));
}

// Text from the file shown in a message: printable ASCII only, shortened.
std::string shown(std::string_view text) {
  std::string out;
  // Both comparisons are needed whether `char` is signed or not: a byte such as 0xe9 is negative
  // in one case and above 0x7f in the other, and becomes '?' either way.
  for (char c : text.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > 80) out += "...";
  return out;
}

// The transparent comparator `std::less<>` lets `global()` search with a `string_view` into the
// input, without building a string first.
const std::map<std::string, StorageType, std::less<>>& storage_classes() {
  static const std::map<std::string, StorageType, std::less<>> classes = {
      {"FloatStorage", StorageType::float32}, {"DoubleStorage", StorageType::float64},
      {"HalfStorage", StorageType::float16},  {"BFloat16Storage", StorageType::bfloat16},
      {"LongStorage", StorageType::int64},    {"IntStorage", StorageType::int32},
      {"ShortStorage", StorageType::int16},   {"CharStorage", StorageType::int8},
      {"ByteStorage", StorageType::uint8},    {"BoolStorage", StorageType::boolean},
  };
  return classes;
}

ValuePtr make(Kind kind) {
  auto value = std::make_shared<Value>();
  value->kind = kind;
  return value;
}

ValuePtr make_integer(std::int64_t number) {
  auto value = make(Kind::integer);
  value->integer = number;
  return value;
}

// Puts `item` inside `container`, keeping the depth bound.
void place(Value& container, const ValuePtr& item) {
  // An item's depth is copied into its container once, here. If a placed container could still
  // grow, the depths above it would be stale and the bound would no longer hold.
  if (container.placed) refuse("a container changes after it was placed");
  if (item.get() == &container) refuse("a container holds itself");
  container.depth = std::max(container.depth, item->depth + 1);
  // The bound also limits recursion when the values are freed, since each level's destructor
  // releases the next.
  if (container.depth > MAX_DEPTH) refuse("its values nest too deeply");
  item->placed = true;
  container.items.push_back(item);
}

ValuePtr make_tuple(std::vector<ValuePtr> items) {
  auto tuple = make(Kind::tuple);
  tuple->items.reserve(items.size());
  for (const auto& item : items) place(*tuple, item);
  return tuple;
}

std::optional<std::int64_t> as_integer(const ValuePtr& value) {
  if (value->kind != Kind::integer) return std::nullopt;
  return value->integer;
}

// Reads a size or stride tuple in order; an empty tuple gives an empty vector, which describes a
// scalar. `what` is the word used in the message.
std::vector<std::int64_t> integer_tuple(const ValuePtr& value, std::string_view what) {
  if (value->kind != Kind::tuple) refuse(fmt::format("a tensor's {} is not a tuple", what));
  if (value->items.size() > MAX_DIMENSIONS) refuse(fmt::format("a tensor has more than {} dimensions", MAX_DIMENSIONS));
  std::vector<std::int64_t> numbers;
  for (const auto& item : value->items) {
    auto number = as_integer(item);
    if (!number) refuse(fmt::format("a tensor's {} holds something other than whole numbers", what));
    numbers.push_back(*number);
  }
  return numbers;
}

class Interpreter {
 public:
  explicit Interpreter(std::string_view pickle) : in_(pickle) {}

  // Each turn consumes at least one byte, so the loop ends at STOP or when `byte()` or another
  // check refuses. Bytes after STOP are not looked at.
  ValuePtr run() {
    if (in_.empty() || static_cast<unsigned char>(in_[0]) != 0x80) refuse("it is not a protocol-2 pickle");
    while (true) {
      const auto opcode = byte();
      switch (opcode) {
        case 0x80: {  // PROTO
          if (byte() > 2) refuse("it is a pickle newer than protocol 2");
          break;
        }
        case '.': {  // STOP
          // A finished pickle leaves exactly one value and no open mark; more or fewer means the
          // opcodes did not balance.
          if (stack_.size() != 1 || !marks_.empty()) refuse("it is malformed");
          return stack_.back();
        }
        case 'c': global(); break;
        // A mark is the stack height at this moment, so the values pushed after it are those from
        // that index on.
        case '(': marks_.push_back(stack_.size()); break;
        case ')': push(make(Kind::tuple)); break;
        case 't': push(make_tuple(pop_mark())); break;
        case 0x85: push(make_tuple(pop_n(1))); break;
        case 0x86: push(make_tuple(pop_n(2))); break;
        case 0x87: push(make_tuple(pop_n(3))); break;
        case '}': push(make(Kind::dict)); break;
        case ']': push(make(Kind::list)); break;
        case 's': set_items(pop_n(2)); break;
        case 'u': set_items(pop_mark()); break;
        case 'a': append_items(pop_n(1)); break;
        case 'e': append_items(pop_mark()); break;
        case 'N': push(make(Kind::none)); break;
        case 0x88:
        case 0x89: {
          auto value = make(Kind::boolean);
          value->integer = opcode == 0x88 ? 1 : 0;
          push(value);
          break;
        }
        // The one-byte and two-byte integers are unsigned: 0xff is 255, and the bytes 00 01 are
        // 256.
        case 'K': push(make_integer(byte())); break;
        case 'M': push(make_integer(static_cast<std::int64_t>(little_endian(2)))); break;
        // The four-byte form is signed. Narrowing to 32 bits first brings the sign out: ff ff ff
        // ff is read as 4294967295 and becomes -1.
        case 'J': push(make_integer(static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(4))))); break;
        case 0x8a: long1(); break;
        case 'G': {  // BINFLOAT: read and kept as a number nobody uses
          take(8);
          push(make(Kind::floating));
          break;
        }
        case 'X': {  // BINUNICODE
          const auto length = little_endian(4);
          auto value = make(Kind::text);
          // `take` answers a view into the input; the copy lets the text outlive the caller's
          // buffer.
          value->text = std::string(take(length));
          push(value);
          break;
        }
        case 'q': put(byte()); break;
        case 'r': put(little_endian(4)); break;
        case 'h': get(byte()); break;
        case 'j': get(little_endian(4)); break;
        case 'Q': persistent_id(); break;
        case 'R': reduce(); break;
        case 'b': build(); break;
        default: refuse(fmt::format("it uses the pickle opcode 0x{:02x}, which a tensor table never does", opcode));
      }
    }
  }

 private:
  unsigned byte() {
    if (pos_ >= in_.size()) refuse("it ends too early");
    return static_cast<unsigned char>(in_[pos_++]);
  }

  std::string_view take(std::uint64_t length) {
    // Compares with what is left rather than adding to `pos_`, so a huge length cannot wrap
    // around. `pos_` never passes the end, which keeps the subtraction from going below zero.
    if (length > in_.size() - pos_) refuse("it ends too early");
    auto out = in_.substr(pos_, length);
    pos_ += length;
    return out;
  }

  std::uint64_t little_endian(int bytes) {
    const auto raw = take(bytes);
    std::uint64_t value = 0;
    // Starts at the last byte, the most significant: 34 12 gives 0x12, then 0x12 << 8 | 0x34 =
    // 0x1234.
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(raw[i]);
    return value;
  }

  // One newline-terminated argument of the `c` opcode, without its newline; the position moves
  // past it.
  std::string_view line() {
    const auto end = in_.find('\n', pos_);
    if (end == std::string_view::npos) refuse("it ends too early");
    auto out = in_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }

  void push(ValuePtr value) { stack_.push_back(std::move(value)); }

  ValuePtr pop() {
    // Values below the innermost open mark are out of reach. With a mark at 2 and two values on
    // the stack, a pop is refused, so the stack never shrinks below a mark and `pop_mark` can rely
    // on its index.
    if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) refuse("it is malformed");
    auto value = std::move(stack_.back());
    stack_.pop_back();
    return value;
  }

  std::vector<ValuePtr> pop_n(std::size_t count) {
    std::vector<ValuePtr> values(count);
    // Fills from the back, because the last value pushed comes off first; a key and its value
    // therefore return in that order.
    for (std::size_t i = count; i-- > 0;) values[i] = pop();
    return values;
  }

  std::vector<ValuePtr> pop_mark() {
    if (marks_.empty()) refuse("it is malformed");
    const auto mark = marks_.back();
    // The mark is removed before the caller looks at `top()`, which then finds the container that
    // lay beneath the mark.
    marks_.pop_back();
    std::vector<ValuePtr> values(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
                                 std::make_move_iterator(stack_.end()));
    stack_.resize(mark);
    return values;
  }

  ValuePtr& top() {
    if (stack_.size() <= (marks_.empty() ? 0 : marks_.back())) refuse("it is malformed");
    return stack_.back();
  }

  // Stores the pointer, not a copy. A table is usually memoised while still empty and filled
  // afterwards, and the memo entry sees those items too. Storing to a used index replaces the
  // entry.
  void put(std::uint64_t index) { memo_[index] = top(); }

  void get(std::uint64_t index) {
    const auto found = memo_.find(index);
    if (found == memo_.end()) refuse("it refers to a value it never stored");
    push(found->second);
  }

  void long1() {
    const auto length = byte();
    if (length > 8) refuse("it holds a number too large for a tensor table");
    const auto raw = take(length);
    std::uint64_t value = 0;
    for (std::size_t i = length; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(raw[i]);
    // Two's complement of `length` bytes, sign-extended.
    if (length > 0 && length < 8 && (static_cast<unsigned char>(raw[length - 1]) & 0x80) != 0) {
      // Fills the bytes above the number with ones: the single byte fe becomes -2, while fe 00 has
      // a clear top bit and stays 254. Eight bytes need no filling, and a shift by 64 would be
      // undefined.
      value |= ~std::uint64_t{0} << (8 * length);
    }
    push(make_integer(static_cast<std::int64_t>(value)));
  }

  void global() {
    const auto module = line();
    const auto name = line();
    if (module == "collections" && name == "OrderedDict") {
      push(make(Kind::ordered_dict_class));
    } else if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
      push(make(Kind::rebuild_tensor));
    } else if (auto found = storage_classes().find(name); module == "torch" && found != storage_classes().end()) {
      auto value = make(Kind::storage_class);
      value->storage_type = found->second;
      push(value);
    } else {
      refuse(fmt::format("it names the global {}.{}, which is not part of a tensor table", shown(module), shown(name)));
    }
  }

  // `pairs` alternates keys and values. They are appended without looking for an equal key, so a
  // repeated key stays in the table twice, for `read_state_dict_pickle` to find.
  void set_items(std::vector<ValuePtr> pairs) {
    if (pairs.size() % 2 != 0) refuse("it is malformed");
    auto& target = top();
    if (target->kind != Kind::dict) refuse("it sets items of something that is not a table");
    for (const auto& item : pairs) place(*target, item);
  }

  void append_items(std::vector<ValuePtr> items) {
    auto& target = top();
    if (target->kind != Kind::list) refuse("it appends to something that is not a list");
    for (const auto& item : items) place(*target, item);
  }

  // Expects the tuple ("storage", class, key, location, element count). The location must be text
  // but is not kept, so the device a tensor was saved from has no effect.
  void persistent_id() {
    const auto pid = pop();
    if (pid->kind != Kind::tuple || pid->items.size() != 5 || pid->items[0]->kind != Kind::text ||
        pid->items[0]->text != "storage" || pid->items[1]->kind != Kind::storage_class ||
        pid->items[2]->kind != Kind::text || pid->items[3]->kind != Kind::text || !as_integer(pid->items[4])) {
      refuse("a storage reference is malformed");
    }
    auto storage = make(Kind::storage);
    storage->storage_type = pid->items[1]->storage_type;
    storage->tensor.storage_key = pid->items[2]->text;
    storage->tensor.storage_numel = pid->items[4]->integer;
    storage->tensor.type = storage->storage_type;
    if (storage->tensor.storage_numel < 0) refuse("a storage has a negative length");
    // `emplace` leaves an existing entry alone, so the first mention of a key sets its type and
    // length, and later mentions are compared with it.
    const auto [known, fresh] =
        storages_.emplace(storage->tensor.storage_key, std::pair{storage->storage_type, storage->tensor.storage_numel});
    if (!fresh && known->second != std::pair{storage->storage_type, storage->tensor.storage_numel}) {
      refuse("one storage is named with two types or lengths");
    }
    push(storage);
  }

  void reduce() {
    // The arguments were pushed after the callable, so they come off first.
    const auto args = pop();
    const auto callable = pop();
    if (args->kind != Kind::tuple) refuse("it calls something with arguments that are not a tuple");
    if (callable->kind == Kind::ordered_dict_class) {
      if (!args->items.empty()) refuse("a table is built from arguments");
      // An ordered dictionary becomes an ordinary `dict` value; `items` already keeps insertion
      // order, and `set_items` can fill it.
      push(make(Kind::dict));
    } else if (callable->kind == Kind::rebuild_tensor) {
      push(rebuild_tensor(args->items));
    } else {
      refuse("it calls something that is not a table or a tensor");
    }
  }

  // _rebuild_tensor_v2(storage, offset, size, stride, requires_grad,
  // backward_hooks[, metadata])
  static ValuePtr rebuild_tensor(const std::vector<ValuePtr>& args) {
    if (args.size() != 6 && args.size() != 7) refuse("a tensor is described with the wrong number of values");
    if (args[0]->kind != Kind::storage) refuse("a tensor has no storage");
    const auto offset = as_integer(args[1]);
    if (!offset) refuse("a tensor's offset is not a whole number");
    if (args[4]->kind != Kind::boolean) refuse("a tensor's gradient flag is not a boolean");
    if (args[5]->kind != Kind::dict || !args[5]->items.empty()) refuse("a tensor carries hooks");
    auto tensor = make(Kind::tensor);
    // Copies the storage's key, type and length, so several tensors can view one storage with
    // their own offset and shape. Offset and strides count elements: offset 6, size (2, 3), stride
    // (3, 1) puts element [1][2] at 6 + 3 + 2 = 11.
    tensor->tensor = args[0]->tensor;
    tensor->tensor.storage_offset = *offset;
    tensor->tensor.sizes = integer_tuple(args[2], "size");
    tensor->tensor.strides = integer_tuple(args[3], "stride");
    if (tensor->tensor.sizes.size() != tensor->tensor.strides.size()) {
      refuse("a tensor's size and stride differ in length");
    }
    return tensor;
  }

  // An object's state: the table's metadata, which the weights do not need.
  void build() {
    // Takes the state off and drops it; the table stays on the stack as the result.
    const auto state = pop();
    const auto& target = top();
    if (target->kind != Kind::dict || (state->kind != Kind::dict && state->kind != Kind::none)) {
      refuse("it sets the state of something that is not a table");
    }
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::vector<ValuePtr> stack_;
  std::vector<std::size_t> marks_;
  // A hash map, since the file chooses the indices: one near 2^32 costs a single entry, where an
  // array would have to reach that far.
  std::unordered_map<std::uint64_t, ValuePtr> memo_;
  std::unordered_map<std::string, std::pair<StorageType, std::int64_t>> storages_;
};

}  // namespace

std::int64_t storage_element_size(StorageType type) noexcept {
  switch (type) {
    case StorageType::float64:
    case StorageType::int64: return 8;
    case StorageType::float32:
    case StorageType::int32: return 4;
    case StorageType::float16:
    case StorageType::bfloat16:
    case StorageType::int16: return 2;
    case StorageType::int8:
    case StorageType::uint8:
    case StorageType::boolean: return 1;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new type is not handled.
  return 1;
}

std::vector<PickledTensor> read_state_dict_pickle(std::string_view pickle) {
  // The interpreter is gone after this statement, but the table owns its values and their text.
  const auto table = Interpreter(pickle).run();
  if (table->kind != Kind::dict) refuse("it holds no table of named tensors");
  std::vector<PickledTensor> tensors;
  std::unordered_set<std::string> names;
  // Steps over key and value pairs. Writing `i + 1 < size` avoids an unsigned `size - 1`, which
  // would wrap for an empty table; that table gives an empty list.
  for (std::size_t i = 0; i + 1 < table->items.size(); i += 2) {
    const auto& key = table->items[i];
    const auto& value = table->items[i + 1];
    if (key->kind != Kind::text) refuse("a tensor's name is not text");
    if (value->kind != Kind::tensor) refuse(fmt::format("the entry {} is not a tensor", shown(key->text)));
    if (!names.insert(key->text).second) refuse(fmt::format("the name {} appears twice", shown(key->text)));
    // A copy, because tied weights can put the same tensor value under two names, and each entry
    // needs its own.
    auto tensor = value->tensor;
    tensor.name = key->text;
    tensors.push_back(std::move(tensor));
  }
  return tensors;
}

}  // namespace tessary::models
