// The list of checks a ready visible launch runs (launch_probes.hpp). Each
// check lives in a file of its own and is added here, in the order the
// launch runs them: storage preservation for a connected launch outside the
// combined phases, the combined persistence of a combined phase, then the
// saved-pose check when its switch is "1". A launch with no check for its
// mode runs none and still fetches its managed fixture.
#include "core/error.hpp"
#include "graph/node_registry.hpp"
#include "qualification/combined_persistence.hpp"
#include "qualification/launch_probe_context.hpp"
#include "qualification/launch_probes.hpp"
#include "qualification/saved_pose_check.hpp"
#include "qualification/storage_preservation_check.hpp"
#include "server/app_state.hpp"

namespace tessary::qualification {

std::vector<PhaseCheck> launch_phase_checks(const LaunchCheckServices& services, const QualificationRecord& record,
                                            const std::map<std::string, std::string>& environment) {
  std::vector<PhaseCheck> checks;
  if (record.mode == "ui-connected" && !record.combined_phase) {
    checks.push_back({"storage_acceptance", [storage = storage_check_services_of(services.state)](
                                                ProbeWindow& window, QualificationRecord& running,
                                                ProbeDeadline deadline, core::Json& receipt) {
                        receipt["storage_acceptance"] =
                            check_storage_preservation(page_post_of(window), storage, running, deadline);
                      }});
  }
  if (record.combined_phase) {
    checks.push_back(
        {"combined_persistence",
         [combined = combined_services_of(services.state, services.job_body, services.pointer)](
             ProbeWindow& window, QualificationRecord& running, ProbeDeadline deadline, core::Json& receipt) {
           receipt["combined_persistence"] = check_combined_persistence(window, combined, running, deadline);
         }});
  }
  const auto pose_switch = environment.find(std::string(POSE_CHECK_VARIABLE));
  if (pose_switch != environment.end() && pose_switch->second == "1") {
    const auto digest = environment.find(std::string(POSE_FIXTURE_DIGEST_VARIABLE));
    if (!services.state.registry || !services.state.paths) {
      throw RuntimeError("Kiv's stores are not ready for the saved Pose check.");
    }
    checks.push_back(
        {"saved_pose_persistence",
         [registry = services.state.registry, images = services.state.paths->images,
          expected = digest != environment.end() ? digest->second : std::string()](
             ProbeWindow& window, QualificationRecord& running, ProbeDeadline deadline, core::Json& receipt) {
           receipt["saved_pose_persistence"] = check_saved_pose_persistence({.mode = running.mode,
                                                                             .mode_folder = running.root,
                                                                             .registry = registry.get(),
                                                                             .image_store = images,
                                                                             .expected_fixture_sha256 = expected,
                                                                             .deadline = deadline,
                                                                             .evaluate = page_function_of(window)});
         }});
  }
  return checks;
}

}  // namespace tessary::qualification
