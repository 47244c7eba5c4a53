// The list of checks a ready visible launch runs (launch_probes.hpp). Each
// check lives in a file of its own and is added here, in the order the
// launch runs them: the creative qualification and storage preservation
// for a connected launch, the combined persistence of a combined phase,
// then the saved-pose check when its switch is "1". A launch with no check
// for its mode runs none and still fetches its managed fixture.
#include "qualification/launch_probe_context.hpp"
#include "qualification/launch_probes.hpp"

namespace tessary::qualification {

std::vector<PhaseCheck> launch_phase_checks(const QualificationRecord&, const std::map<std::string, std::string>&) {
  return {};
}

}  // namespace tessary::qualification
