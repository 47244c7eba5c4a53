/*
 * Checks how many tiles the planner counts for given parameters, and the roles that the planner
 * and stitcher definitions declare.
 */
#include "nodes/tile_nodes.hpp"

#include <gtest/gtest.h>

#include "core/value.hpp"

namespace tessary::nodes {
namespace {

using core::Value;

core::Mapping tile_params(std::initializer_list<std::pair<const char*, Value>> entries) {
  core::Mapping params;
  for (const auto& [name, value] : entries) params.set(name, value);
  return params;
}

TEST(TilePlannerCount, ColumnsTimesRowsAfterTheClampsWhateverTheInputCount) {
  EXPECT_EQ(tile_planner_count(tile_params({{"columns", Value(std::int64_t{3})}, {"rows", Value(std::int64_t{4})}}), 7),
            12);
  // Columns rise from 0 to 1 and rows fall from 40 to 32, so 1 * 32 = 32; scale has no part in the
  // count.
  EXPECT_EQ(
      tile_planner_count(
          tile_params({{"scale", Value(20.0)}, {"columns", Value(std::int64_t{0})}, {"rows", Value(std::int64_t{40})}}),
          1),
      32);
  // 2.9 columns truncate to 2, giving 2 * 2 = 4 even for an input count of 0.
  EXPECT_EQ(tile_planner_count(tile_params({{"columns", Value(2.9)}, {"rows", Value(std::int64_t{2})}}), 0), 4);
  EXPECT_EQ(tile_planner_count({}, 3), 4);
  // Both values clamp to 32, and 32 * 32 = 1024.
  EXPECT_EQ(tile_planner_count(tile_params({{"columns", Value(1e300)}, {"rows", Value(1e300)}}), 1), 1024);
}

TEST(TileDeclarations, RolesTheValidatorAndExecutorAsk) {
  const auto planner = tile_planner_definition();
  const auto stitcher = tile_stitcher_definition();
  EXPECT_TRUE(planner->fields().plans_tiles);
  EXPECT_TRUE(static_cast<bool>(planner->fields().count_estimator));
  EXPECT_TRUE(stitcher->fields().stitches_tiles);
  EXPECT_FALSE(planner->is_paid());
  // Inputs are looked up by position, so their declared order matters.
  EXPECT_TRUE(stitcher->inputs()[0].accepts_collection());
  EXPECT_FALSE(stitcher->inputs()[1].required());
  EXPECT_EQ(stitcher->cache_retention(), graph::CacheRetention::LATEST_PER_NODE);
}

}  // namespace
}  // namespace tessary::nodes
