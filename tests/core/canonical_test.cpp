#include "core/canonical.hpp"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fraction.hpp"
#include "support/test_support.hpp"

namespace tessary::core {
namespace {

using test::expect_error;
using test::map;

Record clip_like() {
  return Record{"image_app.domain.clip.Clip",
                {{"zeta", Value(1)}, {"alpha", Value("a")}, {"mid", Value(nullptr)}}};
}

TEST(Canonical, WorkedExamplesMatchByteForByte) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(Mapping{}), R"({"type":"mapping","value":[]})"},
      {Value(map({{"a", 1}, {"b", List{1.5, nullptr}}})),
       R"({"type":"mapping","value":[["a",1],["b",{"type":"list","value":[1.5,null]}]]})"},
      {Value(map({{"b", Tuple{{true}}}, {"a", make_fraction(2, 4)}})),
       R"({"type":"mapping","value":[["a",{"type":"fraction","value":[1,2]}],["b",{"type":"tuple","value":[true]}]]})"},
      {Value(map({{"trim", Tuple{{make_fraction(1, 2), make_fraction(3, 1)}}}})),
       R"({"type":"mapping","value":[["trim",{"type":"tuple","value":[{"type":"fraction","value":[1,2]},{"type":"fraction","value":[3,1]}]}]]})"},
      {Value("state"), R"("state")"},
      {make_fraction(-6, 4), R"({"type":"fraction","value":[-3,2]})"},
      {make_fraction(3, -9), R"({"type":"fraction","value":[-1,3]})"},
      {Value(Path{"/tmp/a b"}), R"({"type":"path","value":"/tmp/a b"})"},
      {Value(clip_like()),
       R"({"type":"image_app.domain.clip.Clip","value":{"alpha":"a","mid":null,"zeta":1}})"},
      {Value(map({{"a", 1}, {"B", 2}})), R"({"type":"mapping","value":[["B",2],["a",1]]})"},
      {Value(std::string("\xC3\xA9\n\"\\\b\f\r\t\x1F/\x7F\xE2\x80\xA8")),
       "\"\xC3\xA9\\n\\\"\\\\\\b\\f\\r\\t\\u001f/\x7F\xE2\x80\xA8\""},
      {Value(1), "1"},
      {Value(1.0), "1.0"},
      {Value(true), "true"},
      {Value(-0.0), "0.0"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(canonical_json_bytes(value), expected);
    // The explicit tree written in canonical style gives the same bytes.
    EXPECT_EQ(to_canonical_json(canonical_value(value)), expected);
  }
}

TEST(Canonical, KindsNeverCollide) {
  EXPECT_NE(semantic_digest(List{1, 2}), semantic_digest(Tuple{{1, 2}}));
  EXPECT_NE(semantic_digest(make_fraction(1, 2)), semantic_digest(Tuple{{1, 2}}));
  EXPECT_NE(semantic_digest(Value(1)), semantic_digest(Value(1.0)));
  EXPECT_NE(semantic_digest(Value(1)), semantic_digest(Value(true)));
  // A mapping holding a list differs from its frozen form, which holds a tuple.
  const Value thawed = map({{"x", List{1}}});
  EXPECT_NE(semantic_digest(thawed), semantic_digest(freeze_json(thawed)));
  EXPECT_EQ(semantic_digest(thawed), semantic_digest(thaw_json(freeze_json(thawed))));
}

TEST(Canonical, EqualMeaningGivesEqualBytes) {
  EXPECT_EQ(canonical_json_bytes(Value(0.0)), canonical_json_bytes(Value(-0.0)));
  EXPECT_EQ(canonical_json_bytes(freeze_json(Value(-0.0))), "0.0");
  EXPECT_EQ(semantic_digest(make_fraction(2, 4)), semantic_digest(make_fraction(1, 2)));
  const Value ab = map({{"a", 1}, {"b", 2}});
  const Value ba = map({{"b", 2}, {"a", 1}});
  EXPECT_EQ(semantic_digest(ab), semantic_digest(ba));
  // FrozenDict and mapping with the same scalar content are both "mapping".
  EXPECT_EQ(semantic_digest(ab), semantic_digest(Value(FrozenDict(ab.as_mapping()))));
  EXPECT_EQ(semantic_digest(Value("state")),
            "55af5b1d18b0d9ddda33273d987fd0579ef9b07af3a077c79d0accb6c8f17127");
}

TEST(Canonical, RefusalsCarryTheirMessages) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {nan, inf, -inf}) {
    expect_error<ValueError>([&] { canonical_json_bytes(Value(bad)); },
                             "Canonical numbers must be finite");
    expect_error<ValueError>([&] { canonical_value(List{bad}); }, "Canonical numbers must be finite");
    expect_error<ValueError>([&] { freeze_json(map({{"x", bad}})); },
                             "Metadata numbers must be finite");
  }
  expect_error<TypeError>([] { freeze_json(make_fraction(1, 2)); },
                          "Unsupported metadata value: Fraction");
  expect_error<TypeError>([] { freeze_json(Value(Path{"/x"})); },
                          "Unsupported metadata value: PosixPath");
  expect_error<TypeError>([] { FrozenDict(map({{"x", Value(clip_like())}})); },
                          "Unsupported metadata value: Clip");
  // Overlong forms, encoded surrogates, stray continuation bytes, truncation.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\x80", "\xE2\x82", "\xF4\x90\x80\x80"}) {
    expect_error<ValueError>([&] { canonical_json_bytes(Value(bad)); }, "Text is not valid UTF-8");
  }
}

TEST(Canonical, DeepNestingFailsCleanly) {
  // Deeper than the limit, built without copies (an initializer list would
  // copy the whole chain every time).
  Value deep = List{};
  for (int i = 0; i < 1000; ++i) {
    List outer;
    outer.push_back(std::move(deep));
    deep = Value(std::move(outer));
  }
  expect_error<ValueError>([&] { canonical_json_bytes(deep); }, "Value is nested too deeply");
  expect_error<ValueError>([&] { canonical_value(deep); }, "Value is nested too deeply");
  expect_error<ValueError>([&] { freeze_json(deep); }, "Value is nested too deeply");
  Value deep_tuple = Tuple{};
  for (int i = 0; i < 1000; ++i) {
    Tuple outer;
    outer.items.push_back(std::move(deep_tuple));
    deep_tuple = Value(std::move(outer));
  }
  expect_error<ValueError>([&] { thaw_json(deep_tuple); }, "Value is nested too deeply");
}

TEST(Canonical, RememberedMappingTextsKeepTheDepthLimitAndTheBytes) {
  // A frozen mapping nested 100 deep, written once on its own (its text is
  // then remembered), then inside 200 lists: the whole is too deep.
  Value nested = Mapping{};
  for (int i = 0; i < 100; ++i) nested = map({{"k", std::move(nested)}});
  const Value frozen = freeze_json(nested);
  const std::string alone = canonical_json_bytes(frozen);
  EXPECT_EQ(canonical_json_bytes(frozen), alone);
  EXPECT_EQ(canonical_json_bytes(nested), alone);
  Value wrapped = frozen;
  for (int i = 0; i < 200; ++i) {
    List outer;
    outer.push_back(std::move(wrapped));
    wrapped = Value(std::move(outer));
  }
  expect_error<ValueError>([&] { canonical_json_bytes(wrapped); }, "Value is nested too deeply");

  // Copies share the remembered text; threads writing one mapping agree.
  const Value shared = freeze_json(map({{"a", List{1, 2.5, "x"}}, {"b", map({{"c", nullptr}})}}));
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { seen[t] = semantic_digest(List{shared, Value(shared)}); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& digest : seen) EXPECT_EQ(digest, seen[0]);
}

// A value nested `depth` levels deep, one kind all the way down, taken apart
// level by level when it goes: letting go of it at once would recurse once per
// level. Frozen mappings share their tables, so their chain keeps every level
// and lets go of the outermost first.
class DeepValue {
 public:
  DeepValue(Value::Kind kind, std::size_t depth) : kind_(kind) {
    if (kind == Value::Kind::FrozenDict) {
      levels_.push_back(Value(FrozenDict()));
      for (std::size_t i = 0; i < depth; ++i) levels_.push_back(Value(FrozenDict(Pairs{{"k", levels_.back()}})));
      return;
    }
    Value value;
    for (std::size_t i = 0; i < depth; ++i) {
      switch (kind) {
        case Value::Kind::List: value = Value(List{}), value.as_list().push_back(std::move(inner_)); break;
        case Value::Kind::Tuple: value = Value(Tuple{}), tuple_of(value).items.push_back(std::move(inner_)); break;
        case Value::Kind::Mapping: value = Value(Mapping{}), value.as_mapping().items.push_back({"k", std::move(inner_)}); break;
        default: value = Value(Record{"Node", {}}), record_of(value).fields.push_back({"f", std::move(inner_)}); break;
      }
      inner_ = std::move(value);
    }
    levels_.push_back(std::move(inner_));
  }
  ~DeepValue() {
    if (kind_ == Value::Kind::FrozenDict) {
      while (!levels_.empty()) levels_.pop_back();
      return;
    }
    Value value = std::move(levels_.back());
    levels_.clear();
    while (Value* child = only_child(value)) {
      Value next = std::move(*child);
      value = std::move(next);
    }
  }
  DeepValue(const DeepValue&) = delete;
  DeepValue& operator=(const DeepValue&) = delete;

  const Value& value() const { return levels_.back(); }
  // The frozen mapping `n` levels above the innermost one.
  const Value& level(std::size_t n) const { return levels_.at(n); }

 private:
  // The value model hands out no mutable tuples or records; these are the
  // test's own values, never const.
  static Tuple& tuple_of(Value& v) { return const_cast<Tuple&>(v.as_tuple()); }
  static Record& record_of(Value& v) { return const_cast<Record&>(v.as_record()); }

  static Value* only_child(Value& v) {
    switch (v.kind()) {
      case Value::Kind::List: return v.as_list().empty() ? nullptr : &v.as_list()[0];
      case Value::Kind::Tuple: return v.as_tuple().items.empty() ? nullptr : &tuple_of(v).items[0];
      case Value::Kind::Mapping: return v.as_mapping().items.empty() ? nullptr : &v.as_mapping().items[0].second;
      case Value::Kind::Record: return v.as_record().fields.empty() ? nullptr : &record_of(v).fields[0].second;
      default: return nullptr;
    }
  }

  Value::Kind kind_;
  Value inner_;
  std::vector<Value> levels_;
};

TEST(Canonical, HundredThousandLevelsAreRefusedBeforeGoingDeeper) {
  constexpr std::size_t kDepth = 100'000;
  for (const Value::Kind kind : {Value::Kind::List, Value::Kind::Tuple, Value::Kind::Mapping,
                                 Value::Kind::Record, Value::Kind::FrozenDict}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const DeepValue deep(kind, kDepth);
    // Within a 2 MiB stack: a writer that went down every level before
    // checking would need several times that.
    test::run_with_stack(2 << 20, [&] {
      expect_error<ValueError>([&] { canonical_json_bytes(deep.value()); }, "Value is nested too deeply");
      expect_error<ValueError>([&] { semantic_digest(deep.value()); }, "Value is nested too deeply");
      expect_error<ValueError>([&] { canonical_value(deep.value()); }, "Value is nested too deeply");
      // A frozen chain is shared, not copied, when wrapped once more.
      if (kind == Value::Kind::FrozenDict) {
        expect_error<ValueError>([&] { semantic_digest(List{deep.value()}); }, "Value is nested too deeply");
      }
    });
  }
}

TEST(Canonical, FrozenMappingsNestedInOneAnotherKeepTheLimitInEitherOrder) {
  // Frozen mappings wrapped directly in one another: 256 wraps put the
  // innermost at the deepest level accepted, 257 one below it. Written
  // outermost first (no text remembered yet) and innermost first.
  for (const bool inner_first : {false, true}) {
    SCOPED_TRACE(inner_first);
    const DeepValue chain(Value::Kind::FrozenDict, kMaxValueDepth + 1);
    if (inner_first) {
      for (std::size_t n = 0; n <= kMaxValueDepth; n += 16) canonical_json_bytes(chain.level(n));
    }
    expect_error<ValueError>([&] { canonical_json_bytes(chain.level(kMaxValueDepth + 1)); },
                             "Value is nested too deeply");
    const std::string text = canonical_json_bytes(chain.level(kMaxValueDepth));
    expect_error<ValueError>([&] { canonical_json_bytes(chain.level(kMaxValueDepth + 1)); },
                             "Value is nested too deeply");
    expect_error<ValueError>([&] { canonical_json_bytes(List{chain.level(kMaxValueDepth)}); },
                             "Value is nested too deeply");
    EXPECT_EQ(canonical_json_bytes(List{chain.level(kMaxValueDepth - 1)}),
              R"({"type":"list","value":[)" + canonical_json_bytes(chain.level(kMaxValueDepth - 1)) + "]}");

    // The same text as the mutable mapping of the same shape.
    Value nested = Mapping{};
    for (std::size_t i = 0; i < kMaxValueDepth; ++i) nested = map({{"k", std::move(nested)}});
    EXPECT_EQ(text, canonical_json_bytes(nested));
  }
}

TEST(FrozenDictTest, SortsFreezesAndThaws) {
  const FrozenDict frozen(map({{"b", List{map({{"y", 1}}), 2.5}}, {"a", nullptr}}));
  ASSERT_EQ(frozen.size(), 2u);
  EXPECT_EQ(frozen.items_tuple()[0].first, "a");
  EXPECT_EQ(frozen.at("b").kind(), Value::Kind::Tuple);
  EXPECT_EQ(frozen.at("b").as_tuple().items[0].kind(), Value::Kind::FrozenDict);
  EXPECT_THROW(frozen.at("missing"), KeyError);

  const Value thawed = thaw_json(Value(frozen));
  ASSERT_EQ(thawed.kind(), Value::Kind::Mapping);
  EXPECT_EQ(thawed.as_mapping().items[0].first, "a");
  const Value& b = *thawed.as_mapping().find("b");
  ASSERT_EQ(b.kind(), Value::Kind::List);
  EXPECT_EQ(b.as_list()[0].kind(), Value::Kind::Mapping);

  // A list is returned as it is, not descended into.
  const Value list = List{Value(FrozenDict())};
  EXPECT_EQ(thaw_json(list).as_list()[0].kind(), Value::Kind::FrozenDict);

  // A FrozenDict never equals a mutable mapping with the same content.
  EXPECT_FALSE(Value(FrozenDict(map({{"a", 1}}))) == Value(map({{"a", 1}})));
  EXPECT_TRUE(FrozenDict(map({{"a", 1}})) == FrozenDict(map({{"a", 1}})));
  EXPECT_TRUE(FrozenDict().empty());
}

}  // namespace
}  // namespace tessary::core
