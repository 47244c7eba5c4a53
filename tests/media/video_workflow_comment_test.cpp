// The workflow in a video's container comment, decoded from comments nobody
// vouches for: 100,000 damaged copies of real comments are read or refused
// with a ValueError, never crash, over-read or allocate by a declared size.
// The comment's exact form and its named refusals are tested beside the video
// export that writes it.
#include "media/video_workflow_comment.hpp"

#include <cstddef>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/byte_mutations.hpp"

namespace tessary::media {
namespace {

using core::Json;

TEST(VideoWorkflowComment, RandomMutationsAreRefusedOrReadNeverCrash) {
  const Json small = {
      {"nodes", Json::array({{{"id", "1"}, {"type", "video_input"}, {"params", {{"path", "/a.mp4"}}}}})}};
  Json larger = small;
  for (int i = 0; i < 40; ++i) {
    larger["nodes"].push_back({{"id", std::to_string(i + 2)},
                               {"type", "trim"},
                               {"params", {{"start", i * 0.5}, {"label", "片段 " + std::to_string(i)}}}});
  }
  const std::string originals[] = {video_workflow_comment(small), video_workflow_comment(larger)};
  test::ByteMutations mutations;
  int read = 0;
  for (int i = 0; i < 100'000; ++i) {
    const std::string comment = mutations.mutated(originals[i % std::size(originals)]);
    try {
      workflow_from_video_comment(comment);
      ++read;
    } catch (const ValueError&) {
    }
  }
  // A damaged prefix reads as another program's comment, which is no workflow.
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace tessary::media
