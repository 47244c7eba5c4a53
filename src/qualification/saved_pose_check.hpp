// saved_pose_check.hpp — proof that a workflow saved earlier with the two
// Pose plug-in nodes still opens unchanged in this build: its stored results
// are intact in the image store, the current plug-in is the one loaded, and
// the page's own routes give back the saved descriptor, preview and keypoint
// text, without running a model or a generation.
//
// The fixture describing the saved workflow, `pose-persistence-fixture.json`
// in the mode folder, comes from the verification tooling; its digest is
// handed in by the launch. It is read once, bounded (1 to 65,536 bytes),
// opened without following a link, owned by this user, and refused when
// its device, inode, size or modification time moved during the read. The
// digests of the Pose plug-in the workflow was saved with and of the
// current one are options of the build (TESSARY_POSE_OLD_PLUGIN_SHA256,
// TESSARY_POSE_CURRENT_PLUGIN_SHA256).
//
// The route check runs in the page as one asynchronous evaluation
// (`PoseRouteEvaluation`), bounded by min(5 s, the time left); only the
// fixed text "Bounded saved Pose route check failed" ever comes back from a
// failure there.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "qualification/page_calls.hpp"

namespace tessary::graph {
class NodeRegistry;
}

namespace tessary::qualification {

inline constexpr std::string_view POSE_FIXTURE_FILE = "pose-persistence-fixture.json";
inline constexpr std::string_view POSE_FIXTURE_SCHEMA = "kiv-native-pose-persistence-fixture-v1";
inline constexpr std::string_view POSE_GRAPH_ID = "packaged-saved-pose-workflow";
inline constexpr std::string_view POSE_NONCE_PREFIX = "kiv-pose-persistence-";
inline constexpr std::size_t MAX_POSE_FIXTURE_BYTES = 65'536;
inline constexpr std::int64_t MAX_POSE_PREVIEW_BYTES = 262'144;
inline constexpr std::int64_t MAX_POSE_STORED_BYTES = 2'097'152;
inline constexpr std::size_t MAX_POSE_KEYPOINT_BYTES = 16'384;
inline constexpr std::chrono::milliseconds MAX_POSE_ROUTE_BUDGET{5000};

// "plugin-" and the digest of the plug-in code the workflow was saved with;
// the digest of the current plug-in code. Both from the build's options.
std::string pose_old_plugin_version();
std::string pose_current_plugin_sha256();

// The fixture's bytes, read under the rules above; `between_reads` (tests
// only) runs after the open file's first examination.
std::string read_pose_fixture(const std::filesystem::path& path, const std::function<void()>& between_reads = {});

// The mode folder must be `ui-connected` in `profile` in a folder named
// "kiv-pose-persistence-" and 32 lowercase hex digits, with no link on the
// way and no group or other permission on the mode or nonce folder. Answers
// the nonce.
std::string check_pose_profile(const std::filesystem::path& mode_folder);

// The parsed fixture, held to its identity (`expected_sha256` of the bytes,
// the nonce, the plug-in constants) and its shape.
core::Json check_pose_fixture(std::string_view bytes, std::string_view expected_sha256, std::string_view nonce);

// Each fixture node against the running registry and the image store: its
// type, the current plug-in version, its stored result inside the store
// (no link, no "..") with the fixture's size and digest. Answers the
// definition version per node id.
core::Json check_pose_nodes(const core::Json& fixture, const graph::NodeRegistry& registry,
                            const std::filesystem::path& image_store);

// min(5 s, the time left) in whole milliseconds; none left fails with "Saved
// Pose check has no remaining original observer budget".
std::chrono::milliseconds pose_route_budget(std::chrono::steady_clock::time_point deadline);

// The page script of the route check: a function body that receives the
// fixture and the budget as arguments and calls `done` once with its result.
std::string pose_route_script();

// The route script is run in the page with its arguments.
using PoseRouteEvaluation = AsyncPageEvaluation;

struct SavedPoseInputs {
  std::string mode;  // the qualification record's mode
  std::filesystem::path mode_folder;
  const graph::NodeRegistry* registry = nullptr;
  std::filesystem::path image_store;
  std::string expected_fixture_sha256;
  std::chrono::steady_clock::time_point deadline;
  PoseRouteEvaluation evaluate;
};

// The whole check; the result record, or RuntimeError with the failing
// step's message.
core::Json check_saved_pose_persistence(const SavedPoseInputs& inputs);

}  // namespace tessary::qualification
