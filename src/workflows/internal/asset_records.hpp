// asset_records.hpp — the public form of a stored asset record, shared by the
// catalogue's asset and preset operations.
#pragma once

#include "core/json_text.hpp"

namespace tessary::workflows::internal {

// Every stored member except `revisions`, plus `value` (the current
// revision's), `revision_history` (newest first) and `source` "native".
core::Json public_asset_record(const core::Json& record);

}  // namespace tessary::workflows::internal
