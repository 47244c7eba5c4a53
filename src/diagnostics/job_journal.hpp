// job_journal.hpp — the job journal `jobs.json` of the operational diagnostics.
//
// The journal keeps one small record per recent job (at most 200, the oldest
// dropped first), so that a job cut off by a crash or a forced quit is known
// afterwards: at start-up every job still open in the journal is marked
// "interrupted". Records hold only content-free fields from a closed list
// (ids as SHA-256 references, the node type, lane, status, counts, timings
// and provider outcome), each checked by the rules of diagnostics_rules.hpp;
// a journal larger than 2 MB or unreadable is set aside instead of parsed.
//
// `OperationalDiagnostics` (diagnostics_journal.hpp) owns the journal: it
// folds job events into it, rewrites it under the `.jobs.lock` flock and
// hands copies to snapshots. This header holds the record rule the journal
// applies to everything it reads back. Pure; any thread may call it.
#pragma once

#include <optional>

#include "core/json_text.hpp"

namespace tessary::diagnostics {

// The name of the journal file inside the diagnostics folder.
inline constexpr const char* JOB_JOURNAL_FILE = "jobs.json";

// Normalises a stored job record: unknown fields dropped, known ones checked;
// nothing when the record must be dropped as a whole.
std::optional<core::Json> sanitize_stored_job(const core::Json& record);

}  // namespace tessary::diagnostics
