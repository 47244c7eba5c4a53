/*
 * Checks the text form of cached values and the checks on the records inside them. Values go out
 * through encode_cache_value and back through decode_cache_value, and the text is compared as well
 * as the value. The record tests start mostly from a good image record, change one thing in it,
 * and follow it through the search for missing fields, completion from defaults, the strict check
 * and the listing of files. Errors are compared by their exact message in most cases, so rewording
 * one breaks tests here.
 */
#include "executor/node_cache_format.hpp"

#include <limits>

#include "core/fraction.hpp"
#include "image_io/image_result.hpp"
#include "media/clip.hpp"
#include "support/executor_test_support.hpp"

namespace tessary::executor {
namespace {

using namespace testing;

// Builds a record directly from a type name and fields, with no conversion from a real object, so
// a test can make records that are empty or of an unknown type.
Value record(const std::string& type, core::Pairs fields) { return Value(core::Record{type, std::move(fields)}); }

// An image record with one field left out.
Value image_without(std::string_view field) {
  core::Record image = image_value("a.png").as_record();
  // The remaining fields keep their order. A name that matches nothing leaves the image complete,
  // so the spelling of the field matters.
  std::erase_if(image.fields, [&](const core::Member& m) { return m.first == field; });
  return Value(image);
}

TEST(CacheValueCodec, RoundTripsEveryKindExactly) {
  core::Mapping ordered;
  // The keys are set out of alphabetical order, so a decoder that sorted them would change the
  // second text.
  ordered.set("zeta", Value(1));
  // Doubles compare -0.0 and 0.0 as equal, so a lost sign is something the text comparison can
  // show and a numeric one can't.
  ordered.set("alpha", Value(core::List{Value(1.0), Value(-0.0), Value(1e300)}));
  // A numerator of 30 digits doesn't fit in 64 bits.
  const core::Rational huge = core::Rational(core::BigInt("123456789012345678901234567890"), core::BigInt(7));
  const Value cases[] = {
      Value(),
      Value(true),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(1.0),
      Value(0.1),
      Value("Grüße \"quoted\" \n"),
      core::make_fraction(huge),
      core::make_fraction(-3, 4),
      Value(core::Path{"/tmp/ä b.npy"}),
      Value(core::Tuple{{Value(1), Value(core::List{})}}),
      Value(ordered),
      Value(frozen(R"({"b": [1, 2], "a": {"c": null}})")),
      record("plugin.custom.Thing", {{"z", Value(1)}, {"a", Value(core::Tuple{})}}),
      test_clip().to_value(),
      image_value("x.png"),
  };
  for (const Value& value : cases) {
    const std::string text = encode_cache_value(value);
    const Value back = decode_cache_value(text);
    EXPECT_EQ(back, value) << text;
    // Kinds and orders survive too: the text of the copy is the same text.
    EXPECT_EQ(encode_cache_value(back), text);
  }
  // The integer is written as 1 and the double as 1.0; without the decimal point the two kinds
  // could not be told apart on reading.
  EXPECT_EQ(encode_cache_value(Value(core::List{Value(1), Value(1.0)})), R"({"type":"list","value":[1,1.0]})");
}

// A value has one accepted spelling: 2/4 is refused because it isn't in lowest terms, a frozendict
// because b stands before a, and an inner [1] because it lacks its type tag.
TEST(CacheValueCodec, RefusesAnythingButItsOwnForm) {
  const char* cases[] = {
      "not json",
      "[1, 2]",
      R"({"value": 1})",
      R"({"type": "path"})",
      R"({"type": "path", "value": 1})",
      R"({"type": "path", "value": "/a", "extra": 1})",
      R"({"type": "fraction", "value": "1/0"})",
      R"({"type": "fraction", "value": "2/4"})",
      R"({"type": "fraction", "value": "1.5/2"})",
      R"({"type": "mapping", "value": [["a", 1], ["a", 2]]})",
      R"({"type": "mapping", "value": [["a"]]})",
      R"({"type": "frozendict", "value": [["b", 1], ["a", 2]]})",
      R"({"type": "frozendict", "value": [["a", {"type": "path", "value": "/x"}]]})",
      R"({"type": "record", "name": "x"})",
      R"({"type": "pickle", "value": "gASV"})",
      R"({"type": "list", "value": [[1]]})",
  };
  for (const char* text : cases) {
    EXPECT_EQ(outcome_of([&] { decode_cache_value(text); }), (Outcome{"ValueError", "Cached value is malformed"}))
        << text;
  }
  // JSON has no way to write NaN, so encoding must fail instead of storing text that can't be read
  // back.
  EXPECT_EQ(outcome_of([] { encode_cache_value(Value(std::numeric_limits<double>::quiet_NaN())); }).kind, "ValueError");
  // The bytes 0xff and 0xfe can't occur in UTF-8.
  EXPECT_EQ(outcome_of([] { encode_cache_value(Value(std::string("\xff\xfe"))); }).kind, "ValueError");
}

TEST(CachedRecords, FindMissingFieldsAnywhere) {
  EXPECT_EQ(first_missing_field(Value(core::List{Value(1), image_value("a")})), std::nullopt);
  const auto missing = first_missing_field(Value(core::Tuple{{Value(1), image_without("width")}}));
  ASSERT_TRUE(missing.has_value());
  // The error names the type by its short name, not by the full name stored in the record.
  EXPECT_EQ(*missing, (std::pair<std::string, std::string>{"ImageResult", "width"}));
  // Nothing is known about the fields of an unknown type, so even an empty record of it has none
  // missing.
  EXPECT_FALSE(first_missing_field(record("plugin.custom.Thing", {})).has_value());
}

TEST(CachedRecords, CompleteFromDeclaredDefaultsOnly) {
  const struct {
    Value value;
    std::string outcome;  // "" when completed, else the error message
  } cases[] = {
      {image_without("lossless"), ""},
      {image_without("source_mtime_ns"), ""},
      {image_without("width"), "Cached ImageResult is missing field width"},
      {record(std::string(image_io::ReferenceCollection::TYPE_NAME), {}), ""},
      {record(std::string(image_io::ImageResult::TYPE_NAME), {}), "Cached ImageResult is missing field path"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // The list around the record makes completion work on nested values too.
      const Value completed = complete_records(Value(core::List{c.value}));
      // Reached only when nothing was thrown; got then stays empty, which is the expected outcome
      // of a completed case.
      EXPECT_FALSE(first_missing_field(completed).has_value());
    } catch (const ValueError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.outcome);
  }
  // Completed fields come back in declaration order with their defaults.
  EXPECT_EQ(complete_records(image_without("lossless")), image_value("a.png"));
  EXPECT_EQ(complete_records(record(std::string(image_io::ReferenceCollection::TYPE_NAME), {})),
            image_io::ReferenceCollection{}.to_value());
}

// Unlike completion, the check doesn't fill gaps: a missing lossless is refused here although it
// has a default.
TEST(CachedRecords, CheckRefusesIncompleteUnknownOrInvalidRecords) {
  core::Record extra = image_value("a").as_record();
  extra.fields.push_back({"future_field", Value(1)});
  core::Record wrong = image_value("a").as_record();
  // Index 2 depends on the field order path, content_sha256, width.
  wrong.fields[2].second = Value("wide");  // width
  const struct {
    Value value;
    const char* message;
  } cases[] = {
      {image_value("a"), ""},
      {test_clip().to_value(), ""},
      {image_without("lossless"), "Cached ImageResult is missing field lossless"},
      {Value(extra), "Cached ImageResult has unknown field future_field"},
      {Value(wrong), "Cached ImageResult is invalid"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      check_records(c.value);
    } catch (const ValueError& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.message);
  }
}

TEST(CachedRecords, ListTheFilesTheyStandFor) {
  image_io::ReferenceCollection references;
  references.items = {image_io::ImageResult::from_value(image_value("a", "/r/a.npy")),
                      image_io::ImageResult::from_value(image_value("b", "/r/b.npy"))};
  core::Mapping outputs;
  outputs.set("image", image_value("x", "/s/x.npy"));
  outputs.set("refs", references.to_value());
  outputs.set("clip", test_clip("/videos/v.mp4").to_value());
  // A bare path outside a record must not be listed.
  outputs.set("note", Value(core::Path{"/not/a/record"}));
  std::vector<std::string> files;
  for (const auto& path : file_backed_paths(Value(outputs))) files.push_back(path.string());
  // The files follow the order of the outputs and of the items within them; sorting would put
  // /r/a.npy first.
  EXPECT_EQ(files, (std::vector<std::string>{"/s/x.npy", "/r/a.npy", "/r/b.npy", "/videos/v.mp4"}));
}

}  // namespace
}  // namespace tessary::executor
