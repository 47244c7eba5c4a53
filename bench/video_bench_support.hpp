// video_bench_support.hpp — what the video benchmarks share: the figure line
// and Scene Split called as a job calls it.
#pragma once

#include <cstdio>
#include <string_view>

#include "bench_support.hpp"
#include "core/value.hpp"
#include "media/clip.hpp"
#include "media/video_tool_lookup.hpp"
#include "support/graph_run_support.hpp"
#include "video/scene_nodes.hpp"

namespace tessary::bench {

// One figure: both sums, ratio = ours / reference, the goal and the load.
inline void report_ratio(const char* name, double ours, double reference, double goal) {
  std::printf("%-62s ours %8.3f s  reference %8.3f s  ratio %.3f (goal <= %.2f)  %s\n", name, ours, reference,
              ours / reference, goal, load_average().c_str());
  std::fflush(stdout);
}

// Scene Split of `clip` with its default parameters, in the job of `run`.
inline core::Value scene_split_of(executor::testing::RecordingContext& run, const media::Clip& clip) {
  executor::NodeContext::Setup setup;
  setup.job_context = &run;
  setup.item = executor::EventItem{.node_id = "scenes", .index = 0, .count = 1};
  setup.resolve_tool = [](std::string_view name, std::string_view) { return media::resolve_tool(name); };
  executor::NodeContext context(std::move(setup));
  core::Mapping inputs;
  inputs.set("video", clip.to_value());
  return video::video_scene_split_handler(context, core::Mapping(), inputs);
}

}  // namespace tessary::bench
