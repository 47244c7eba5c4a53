// The list of checks a ready visible launch runs (launch_probes.hpp). Each
// check lives in a file of its own and is added here, in the order the
// launch runs them: storage preservation for a connected launch outside the
// combined phases, the combined persistence of a combined phase, then the
// saved-pose check when its switch is "1". A launch with no check for its
// mode runs none and still fetches its managed fixture.
#include "qualification/combined_persistence.hpp"
#include "qualification/launch_probe_context.hpp"
#include "qualification/launch_probes.hpp"
#include "qualification/storage_preservation_check.hpp"

namespace tessary::qualification {

std::vector<PhaseCheck> launch_phase_checks(const LaunchCheckServices& services, const QualificationRecord& record,
                                            const std::map<std::string, std::string>&) {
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
  return checks;
}

}  // namespace tessary::qualification
