// value.hpp — the dynamic value model that every digest is computed from.
//
// `Value` is one tagged variant over the kinds the canonical form knows: null,
// boolean, integer (int64), float, text, fraction, path, tuple, list, mapping,
// `FrozenDict` and record. The kinds stay distinct on purpose: a list and a
// tuple, the integer 1 and the float 1.0, a fraction and a pair of integers
// never give the same canonical text.
//
// - `Mapping` is a mutable, insertion-ordered string-keyed map (the thawed form).
// - `FrozenDict` is the immutable mapping in which records keep JSON-like data:
//   pairs sorted by key in code-point order, values frozen (null, boolean,
//   integer, finite float, text, FrozenDict or tuple of those). Copies share
//   one immutable pair table.
// - `Record` is an instance of a declared value type: a fixed type name and its
//   fields in declaration order. Record types produce it through their
//   `to_value()`. A record never changes once it is in a value, so copies of
//   the value share it: handing a clip of ten thousand parts on costs one
//   reference, not ten thousand records.
// - Fractions live behind a pointer so that this header stays free of the
//   multiprecision headers; `core/fraction.hpp` builds and reads them.
//
// Values are plain data: any thread may read a value that no thread modifies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tessary::core {

class Value;
class FractionBox;  // defined in core/fraction.hpp

// One key and its value; named like std::pair's members so that structured
// bindings and pair-style code read the same.
struct Member;

using List = std::vector<Value>;
using Pairs = std::vector<Member>;

struct Path {
  std::string text;  // the platform's native form
  bool operator==(const Path&) const = default;
};

struct Tuple {
  std::vector<Value> items;
  bool operator==(const Tuple& other) const;
};

struct Mapping {
  Pairs items;  // insertion order; keys unique
  bool operator==(const Mapping& other) const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets `key`, keeping its position when it exists already.
  void set(std::string key, Value value);
};

struct Record {
  std::string type_name;  // one fixed name per record type
  Pairs fields;           // declaration order
  bool operator==(const Record& other) const;
};

class FrozenDict {
 public:
  FrozenDict();
  // Freezes every value (see `freeze_json`) and sorts by key. Duplicate keys
  // keep the last value.
  explicit FrozenDict(const Mapping& source);
  explicit FrozenDict(Pairs source);
  // From pairs whose values are frozen already (as `freeze_json` makes
  // them): sorted and made unique as above, the values taken as they are.
  static FrozenDict of_frozen(Pairs frozen);

  std::size_t size() const noexcept { return items_tuple().size(); }
  bool empty() const noexcept { return items_tuple().empty(); }
  // The stored pair sequence, sorted by key.
  const Pairs& items_tuple() const noexcept;
  Pairs::const_iterator begin() const noexcept { return items_tuple().begin(); }
  Pairs::const_iterator end() const noexcept { return items_tuple().end(); }

  bool contains(std::string_view key) const noexcept;
  const Value* find(std::string_view key) const noexcept;
  // Throws KeyError for a missing key.
  const Value& at(std::string_view key) const;

  bool operator==(const FrozenDict& other) const;

  // The canonical text of this mapping, remembered on the shared pair table
  // the first time it is written (the table never changes, so neither does
  // the text). `depth` is how deep the text nests below the mapping itself.
  // Any thread may read or publish it; a lost publication race is harmless.
  struct CanonicalMemo {
    std::string text;
    std::size_t depth = 0;
  };
  const CanonicalMemo* canonical_memo() const noexcept;
  const CanonicalMemo* remember_canonical(CanonicalMemo memo) const;

 private:
  struct Table;
  std::shared_ptr<const Table> table_;
};

class Value {
 public:
  enum class Kind : std::uint8_t {
    Null,
    Bool,
    Int,
    Float,
    Text,
    Fraction,
    Path,
    Tuple,
    List,
    Mapping,
    FrozenDict,
    Record
  };
  using FractionRef = std::shared_ptr<const FractionBox>;
  using RecordRef = std::shared_ptr<const core::Record>;
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, FractionRef, core::Path,
                               core::Tuple, core::List, core::Mapping, core::FrozenDict, RecordRef>;

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) : storage_(b) {}
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>, int> = 0>
  Value(I i) : storage_(static_cast<std::int64_t>(i)) {}
  Value(double d) : storage_(d) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(core::Path p) : storage_(std::move(p)) {}
  Value(core::Tuple t) : storage_(std::move(t)) {}
  Value(core::List l) : storage_(std::move(l)) {}
  Value(core::Mapping m) : storage_(std::move(m)) {}
  Value(core::FrozenDict d) : storage_(std::move(d)) {}
  Value(core::Record r) : storage_(std::make_shared<const core::Record>(std::move(r))) {}
  explicit Value(FractionRef f) : storage_(std::move(f)) {}

  Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  // An integer or a float; booleans are never numbers.
  bool is_number() const noexcept { return is_int() || is_float(); }
  bool is_text() const noexcept { return kind() == Kind::Text; }

  // Checked accessors: a TypeError names the expected kind.
  bool as_bool() const;
  std::int64_t as_int() const;
  double as_float() const;
  // An integer or a float as a double.
  double as_number() const;
  const std::string& as_text() const;
  const core::Path& as_path() const;
  const core::Tuple& as_tuple() const;
  const core::List& as_list() const;
  core::List& as_list();
  const core::Mapping& as_mapping() const;
  core::Mapping& as_mapping();
  const core::FrozenDict& as_frozen() const;
  const core::Record& as_record() const;
  const FractionRef& as_fraction_ref() const;

  template <typename T>
  const T* get_if() const noexcept {
    if constexpr (std::is_same_v<T, core::Record>) {
      const RecordRef* record = std::get_if<RecordRef>(&storage_);
      if (record == nullptr) return nullptr;
      return *record ? record->get() : &moved_from_record();
    } else {
      return std::get_if<T>(&storage_);
    }
  }
  const Storage& storage() const noexcept { return storage_; }

  // What a record value that was moved from holds: a record without name or
  // fields, as an inline record left behind by a move would be.
  static const core::Record& moved_from_record() noexcept;

  // Structural equality with the dynamic-language number rule: an integer and a
  // float are equal when numerically equal; booleans equal only booleans; a
  // FrozenDict never equals a Mapping; a tuple never equals a list.
  bool operator==(const Value& other) const;

 private:
  Storage storage_;
};

struct Member {
  std::string first;
  Value second;
};

// The type name used in error messages ("int", "float", "str", "tuple",
// "list", "dict", "FrozenDict", "Fraction", "PosixPath", "NoneType", "bool",
// or the record type's own short name).
std::string type_name(const Value& value);

// Deepest nesting that freezing, thawing and the canonical text accept;
// deeper values fail with a ValueError instead of exhausting the stack.
inline constexpr std::size_t MAX_VALUE_DEPTH = 256;

// Converts mutable JSON-like data (mappings, lists) into its frozen form
// (FrozenDict and tuples), recursively; floats must be finite. `thaw_json` is
// the inverse. Pure and thread-safe.
Value freeze_json(const Value& value);
Value thaw_json(const Value& value);

}  // namespace tessary::core
