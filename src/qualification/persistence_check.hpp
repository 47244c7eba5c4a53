// persistence_check.hpp — the parts of combined persistence: three launches
// of one private profile ("draw", "queued-restart", "preference-restart")
// proving that drawing, the optional-report choice, an offline report and
// a manual report survive saving, reopening and restarting.
//
// What is here needs no page: the saved-drawing digest read from the
// workflow library (`combined_graph_state`), the judgements of what the page
// answered (reopened canvas, drawing pixels, trusted pointer downs), the
// outbox read of the offline report (`combined_offline_report`, its own
// short-lived connection while the runtime may use the database), the phase
// receipts, and the job body a phase swaps (`SwappableJobBody`).
//
// The job body: the job queue's workers call the body the application was
// given, a `SwappableJobBody::body()` that delegates to the body held now.
// A phase replaces that inner body with a synthetic failure for a moment;
// the replacement is made and undone under the holder's lock, and the
// original is put back when the `Replacement` guard ends, on every path.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "jobs/job_queue.hpp"
#include "qualification/launch_probe_context.hpp"

namespace tessary::workflows {
class GraphLibrary;
}

namespace tessary::qualification {

inline constexpr std::string_view COMBINED_PRIVACY_REVISION = "2026-10-08-opt-in-v1";
inline constexpr std::string_view COMBINED_PRIVATE_TEXT = "synthetic-private-content";

// The seeded workflow's three nodes; the two Scribble nodes are drawn on.
inline constexpr std::string_view SCRIBBLE_WHITE = "scribble-white";
inline constexpr std::string_view SCRIBBLE_CONNECTED = "scribble-connected";
inline constexpr std::string_view SYNTHETIC_SOURCE = "synthetic-source";

// Whether `phase` is one of the three.
bool is_combined_phase(std::string_view phase) noexcept;

// The saved-drawing digest of workflow `graph_id`: its node ids must be
// exactly the three seeded ones, and each Scribble node's drawing a 320 by
// 480 canvas with three strokes (paint, paint, erase; hardness 0.5 then 1;
// at least two points each) on its background (transparent for the
// connected node, white for the other). The digest is the SHA-256 hex of
// {node id: drawing} written with sorted keys, no spaces and ASCII only.
std::string combined_graph_state(const workflows::GraphLibrary& library, const std::string& graph_id);

// The digest alone, of the map from node id to drawing.
std::string combined_drawing_digest(const core::Json& drawings);

// The drawing tools in the order they are used.
enum class DrawingTool { brush, paint, eraser };

// Whether the RGBA sample read after `tool` shows it: after Paint an alpha
// of at least 240, after the Eraser at most 32; the Brush sample is kept
// without a judgement.
bool drawing_pixel_holds(DrawingTool tool, const core::Json& rgba);

// Whether the page's pointer-down list is exactly six trusted entries, three
// of the white node followed by three of the connected node.
bool trusted_pointer_downs_hold(const core::Json& downs);

// Whether the reopened-canvas record is ready: a decoded source of at most
// 320 by 480 in the proportion 2:3, a background within 3 of (40, 100, 200)
// and opaque, an erased alpha of at most 32, a brush alpha of at least 200
// and a paint alpha of at least 240.
bool reopened_canvas_ready(const core::Json& record);

// Polls the outbox database at `outbox` every min(0.1 s, time left) for the
// row of `occurrence_id`. The row must be `account_id`'s, without receipt,
// and its payload must not hold the private text; once its attempts reach
// 1 it is the answer ({"attempts": n}). A wrong row or the deadline fails
// with "Actual local outbox did not retain a sanitized account-bound
// offline report".
core::Json combined_offline_report(const std::filesystem::path& outbox, const std::string& occurrence_id,
                                   const std::string& account_id, std::chrono::steady_clock::time_point deadline);

// `combined-<phase>.json` in the mode folder.
std::filesystem::path phase_receipt_path(const std::filesystem::path& mode_folder, std::string_view phase);

// Writes the phase receipt: created exclusively (mode 0600, never through a
// link), indented by 2 with a trailing newline. Only a record with `ok`
// true and a known `phase` is written.
void write_phase_receipt(const std::filesystem::path& mode_folder, const core::Json& record);

// Reads the previous phase's receipt (a regular file of at most 1 MiB, never
// through a link); nothing when it is missing or not an object.
std::optional<core::Json> read_phase_receipt(const std::filesystem::path& mode_folder, std::string_view phase);

class SwappableJobBody {
 public:
  explicit SwappableJobBody(jobs::JobWorker inner) : inner_(std::move(inner)) {}
  SwappableJobBody(const SwappableJobBody&) = delete;
  SwappableJobBody& operator=(const SwappableJobBody&) = delete;

  // The body to hand the job queue: each call runs the inner body held at
  // its start. The holder must outlive the queue's workers.
  jobs::JobWorker body();

  class Replacement {
   public:
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

   private:
    friend class SwappableJobBody;
    Replacement(SwappableJobBody& owner, jobs::JobWorker original) : owner_(owner), original_(std::move(original)) {}
    SwappableJobBody& owner_;
    jobs::JobWorker original_;
  };
  // Holds `replacement` until the guard ends.
  [[nodiscard]] Replacement replace(jobs::JobWorker replacement);

 private:
  jobs::JobWorker current() const;
  std::mutex mutable lock_;
  jobs::JobWorker inner_;
};

// The job body of the manual-report step: a run ("kind" "run") whose graph
// holds exactly the three seeded node ids fails with the local file-system
// error "Synthetic local fixture failure"; anything else with
// "Unexpected combined-fixture execution".
jobs::JobWorker synthetic_failure_body();

}  // namespace tessary::qualification
