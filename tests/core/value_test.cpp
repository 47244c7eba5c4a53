// Record values: copies share one record, sameness still compares what the
// records hold, and a value a record was moved out of reads as an empty one.
#include "core/value.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/canonical.hpp"

namespace tessary::core {
namespace {

Value clip_like(const std::string& name, Value width) {
  return Value(Record{"app.Clip", {{"name", Value(name)}, {"width", std::move(width)}, {"parts", Value(Tuple{})}}});
}

TEST(RecordValues, CopiesShareOneRecordAndCompareByContent) {
  const Value original = clip_like("a", Value(64));
  const Value copy = original;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  const List wrapped{original, original};
  EXPECT_EQ(copy.get_if<Record>(), original.get_if<Record>());
  EXPECT_EQ(wrapped[1].get_if<Record>(), original.get_if<Record>());
  EXPECT_EQ(&copy.as_record(), &original.as_record());

  // Records built apart are the same when what they hold is.
  EXPECT_EQ(clip_like("a", Value(64)), original);
  EXPECT_EQ(clip_like("a", Value(64.0)), original);  // the value rule: 64 == 64.0
  EXPECT_NE(clip_like("b", Value(64)), original);
  EXPECT_NE(Value(Record{"app.Other", original.as_record().fields}), original);
  EXPECT_EQ(semantic_digest(copy), semantic_digest(clip_like("a", Value(64))));
}

TEST(RecordValues, AValueMovedFromReadsAsAnEmptyRecord) {
  Value original = clip_like("a", Value(64));
  const Value taken = std::move(original);
  EXPECT_EQ(taken.as_record().fields.size(), 3u);
  // NOLINTNEXTLINE(bugprone-use-after-move): what is left behind is the point
  ASSERT_EQ(original.kind(), Value::Kind::Record);
  EXPECT_EQ(original.as_record().type_name, "");
  EXPECT_TRUE(original.as_record().fields.empty());
  EXPECT_EQ(original.get_if<Record>(), &original.as_record());
  EXPECT_EQ(original, Value(Record{}));
  EXPECT_NE(original, taken);
}

}  // namespace
}  // namespace tessary::core
