/*
 * Judges what a combined run leaves behind: the saved graph, sampled canvas pixels, pointer
 * records, the report outbox and the phase receipts. The graph path goes from library to node ids
 * to each drawing's contract, and ends in a digest that can be compared between phases. Most
 * checks are plain predicates over JSON that answer false for missing or mistyped members, while
 * the graph and outbox checks raise fixed sentences. `SwappableJobBody` separately lets a job's
 * body be exchanged for a limited time, for instance with the synthetic failure body, and its lock
 * guards the one shared field.
 */
#include "qualification/persistence_check.hpp"

#include <algorithm>
#include <set>
#include <thread>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/regular_file.hpp"
#include "qualification/receipts.hpp"
#include "storage/sqlite_connection.hpp"
#include "workflows/graph_library.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Json;

constexpr const char* NODES_DIFFER = "Combined saved workflow nodes differ";
constexpr const char* DRAWING_DIFFERS = "Combined persisted Brush, Paint, eraser or canvas contract differs";
constexpr const char* OUTBOX_DIFFERS = "Actual local outbox did not retain a sanitized account-bound offline report";
constexpr std::size_t MAX_PHASE_RECEIPT_BYTES = 1 << 20;

// Requires a JSON integer, so 320 passes but 320.0 does not.
bool integer_is(const Json* value, std::int64_t expected) {
  return value != nullptr && value->is_number_integer() && value->get<std::int64_t>() == expected;
}

// Accepts integers too, so 1 equals 1.0. Exact comparison works for the values used here, 0.5 and
// 1.0, because both are exact in binary.
bool number_is(const Json* value, double expected) {
  return value != nullptr && value->is_number() && value->get<double>() == expected;
}

// Four integers 0 to 255; nothing otherwise.
std::optional<std::array<int, 4>> rgba_of(const Json* value) {
  if (value == nullptr || !value->is_array() || value->size() != 4) return std::nullopt;
  std::array<int, 4> out{};
  for (std::size_t index = 0; index < 4; ++index) {
    const Json& channel = (*value)[index];
    if (!channel.is_number_integer()) return std::nullopt;
    // The range is tested on the 64-bit value before narrowing, so a large number cannot wrap into
    // 0 to 255.
    const std::int64_t number = channel.get<std::int64_t>();
    if (number < 0 || number > 255) return std::nullopt;
    out[index] = static_cast<int>(number);
  }
  return out;
}

// One Scribble node's drawing held to the persisted contract.
bool drawing_holds(const Json& drawing, bool white) {
  // The canvas is tested for null before its members are read; the size must be exactly 320 by
  // 480.
  const Json* canvas = core::find_member(drawing, "canvas");
  const Json* layers = core::find_member(drawing, "layers");
  if (canvas == nullptr || !integer_is(core::find_member(*canvas, "width"), 320) ||
      !integer_is(core::find_member(*canvas, "height"), 480)) {
    return false;
  }
  const auto background = rgba_of(core::find_member(*canvas, "background"));
  // The white node needs an opaque white background, the connected one a fully transparent one.
  const std::array<int, 4> expected = white ? std::array<int, 4>{255, 255, 255, 255} : std::array<int, 4>{0, 0, 0, 0};
  if (!background || *background != expected) return false;
  if (layers == nullptr || !layers->is_array() || layers->empty()) return false;
  // Only the first layer is examined, and it must hold exactly three strokes.
  const Json* paint = core::find_member((*layers)[0], "paint");
  const Json* strokes = paint != nullptr ? core::find_member(*paint, "strokes") : nullptr;
  if (strokes == nullptr || !strokes->is_array() || strokes->size() != 3) return false;
  // Stroke order matters: two painting strokes and then the erasing one, each with at least two
  // points. The first must have hardness 0.5 and the second 1.0; the eraser's hardness is not
  // checked.
  static constexpr std::array<std::string_view, 3> MODES = {"paint", "paint", "erase"};
  for (std::size_t index = 0; index < 3; ++index) {
    const Json& stroke = (*strokes)[index];
    const Json* mode = core::find_member(stroke, "mode");
    const Json* points = core::find_member(stroke, "points");
    if (mode == nullptr || *mode != MODES[index]) return false;
    if (points == nullptr || !points->is_array() || points->size() < 2) return false;
  }
  return number_is(core::find_member((*strokes)[0], "hardness"), 0.5) &&
         number_is(core::find_member((*strokes)[1], "hardness"), 1.0);
}

// The node ids of a posted or saved graph's node list.
std::optional<std::set<std::string>> node_ids_of(const Json* nodes) {
  if (nodes == nullptr || !nodes->is_array()) return std::nullopt;
  std::set<std::string> ids;
  for (const Json& node : *nodes) {
    const Json* id = core::find_member(node, "id");
    // A repeated id makes the whole list invalid; otherwise the set would hide the duplicate and
    // could still equal the expected one.
    if (id == nullptr || !id->is_string() || !ids.insert(id->get<std::string>()).second) return std::nullopt;
  }
  return ids;
}

const std::set<std::string>& seeded_node_ids() {
  static const std::set<std::string> ids = {std::string(SCRIBBLE_WHITE), std::string(SYNTHETIC_SOURCE),
                                            std::string(SCRIBBLE_CONNECTED)};
  return ids;
}

}  // namespace

bool is_combined_phase(std::string_view phase) noexcept {
  return std::find(COMBINED_PHASES.begin(), COMBINED_PHASES.end(), phase) != COMBINED_PHASES.end();
}

// Keys are sorted before hashing, so two drawings that differ only in member order give the same
// digest.
std::string combined_drawing_digest(const Json& drawings) {
  return core::sha256_hex(core::to_compact_json(with_sorted_keys(drawings), core::JsonEscaping::ascii));
}

std::string combined_graph_state(const workflows::GraphLibrary& library, const std::string& graph_id) {
  const Json graph = library.load(graph_id);
  const Json* nodes = core::find_member(graph, "nodes");
  const auto ids = node_ids_of(nodes);
  // Set equality rejects extra nodes as well as missing ones. Past this point each node is known
  // to have a string id, which the `at("id")` below relies on.
  if (!ids || *ids != seeded_node_ids()) throw RuntimeError(NODES_DIFFER);
  Json drawings = Json::object();
  for (const Json& node : *nodes) {
    const std::string id = node.at("id").get<std::string>();
    // Nodes without this prefix are covered by the id check alone and add nothing to the digest.
    if (!id.starts_with("scribble-")) continue;
    const Json* params = core::find_member(node, "params");
    const Json* state = params != nullptr ? core::find_member(*params, "state") : nullptr;
    if (state == nullptr || !drawing_holds(*state, id == SCRIBBLE_WHITE)) throw RuntimeError(DRAWING_DIFFERS);
    drawings[id] = *state;
  }
  return combined_drawing_digest(drawings);
}

// Any valid RGBA value passes for the brush. Paint needs alpha of at least 240, so 239 fails; the
// eraser allows at most 32, so 33 fails.
bool drawing_pixel_holds(DrawingTool tool, const Json& rgba) {
  const auto pixel = rgba_of(&rgba);
  if (!pixel) return false;
  switch (tool) {
    case DrawingTool::brush: return true;
    case DrawingTool::paint: return (*pixel)[3] >= 240;
    case DrawingTool::eraser: return (*pixel)[3] <= 32;
  }
  return false;
}

bool trusted_pointer_downs_hold(const Json& downs) {
  if (!downs.is_array() || downs.size() != 6) return false;
  for (std::size_t index = 0; index < downs.size(); ++index) {
    const Json* node = core::find_member(downs[index], "node");
    const Json* trusted = core::find_member(downs[index], "trusted");
    // Entries 0 to 2 must belong to the white node and 3 to 5 to the connected one, so the order
    // of the records counts.
    const std::string_view expected = index < 3 ? SCRIBBLE_WHITE : SCRIBBLE_CONNECTED;
    if (node == nullptr || *node != expected) return false;
    if (trusted == nullptr || !trusted->is_boolean() || !trusted->get<bool>()) return false;
  }
  return true;
}

bool reopened_canvas_ready(const Json& record) {
  const Json* dimensions = core::find_member(record, "source_decoded_dimensions");
  if (dimensions == nullptr || !dimensions->is_array() || dimensions->size() != 2) return false;
  const Json& width_value = (*dimensions)[0];
  const Json& height_value = (*dimensions)[1];
  if (!width_value.is_number_integer() || !height_value.is_number_integer()) return false;
  const std::int64_t width = width_value.get<std::int64_t>();
  const std::int64_t height = height_value.get<std::int64_t>();
  // Accepts sizes in the 2:3 ratio up to 320 by 480: 160 by 240 passes since 160 * 3 = 240 * 2,
  // while 320 by 240 gives 960 against 480. The bounds come first, so the products cannot
  // overflow.
  if (width <= 0 || height <= 0 || width > 320 || height > 480 || width * 3 != height * 2) return false;
  const auto background = rgba_of(core::find_member(record, "background_pixel"));
  const auto erased = rgba_of(core::find_member(record, "erased_drawing_pixel"));
  const auto brush = rgba_of(core::find_member(record, "brush_pixel"));
  const auto paint = rgba_of(core::find_member(record, "paint_pixel"));
  if (!background || !erased || !brush || !paint) return false;
  constexpr std::array<int, 3> SOURCE_BLUE = {40, 100, 200};
  for (std::size_t channel = 0; channel < 3; ++channel) {
    // Each colour channel may be off by 3: red 43 passes, 44 does not.
    if (std::abs((*background)[channel] - SOURCE_BLUE[channel]) > 3) return false;
  }
  // The background must be fully opaque, the erased spot nearly transparent; the brush needs less
  // alpha (200) than the paint (240).
  return (*background)[3] == 255 && (*erased)[3] <= 32 && (*brush)[3] >= 200 && (*paint)[3] >= 240;
}

// Looks at least once, even with a past deadline. A missing row, a row not yet attempted and a
// database that cannot be read all lead to another look, until the deadline raises the same
// sentence as a bad row.
Json combined_offline_report(const fs::path& outbox, const std::string& occurrence_id, const std::string& account_id,
                             Clock::time_point deadline) {
  while (true) {
    std::optional<Json> found;
    try {
      // A connection of its own for each look, closed before the pause.
      storage::SqliteConnection db(outbox, {});
      auto row = db.prepare("SELECT account_id, payload, receipt, attempts FROM reports WHERE id = ?");
      row.bind(1, occurrence_id);
      if (row.step()) {
        const std::optional<std::string> account = row.optional_text(0);
        const std::string payload = row.text(1);
        // A wrong or absent account, a receipt already present or the private text in the payload
        // is final and raises at once, since waiting is not expected to mend it.
        if (!account || *account != account_id || !row.is_null(2) ||
            payload.find(COMBINED_PRIVATE_TEXT) != std::string::npos) {
          throw RuntimeError(OUTBOX_DIFFERS);
        }
        const std::int64_t attempts = row.integer(3);
        // A row with 0 attempts is sound but not yet tried, so the loop goes on until the count
        // reaches 1.
        if (attempts >= 1) found = Json{{"attempts", attempts}};
      }
    } catch (const RuntimeError& error) {
      // The verdict thrown above has the same type as passing runtime errors, so its text tells
      // them apart. Both places must use this constant, or a bad row would be retried until the
      // deadline.
      if (std::string_view(error.what()) == OUTBOX_DIFFERS) throw;
      // The runtime may hold the database, or not have made it yet.
    } catch (const Error&) {
    }
    if (found) return *found;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) throw RuntimeError(OUTBOX_DIFFERS);
    // The pause is clipped to the deadline: with 30 ms left it sleeps 30 ms, then takes one last
    // look.
    std::this_thread::sleep_until(std::min(deadline, now + std::chrono::milliseconds(100)));
  }
}

fs::path phase_receipt_path(const fs::path& mode_folder, std::string_view phase) {
  return mode_folder / ("combined-" + std::string(phase) + ".json");
}

void write_phase_receipt(const fs::path& mode_folder, const Json& record) {
  const Json* ok = core::find_member(record, "ok");
  const Json* phase = core::find_member(record, "phase");
  // Checked before the path is built, so a failed record or an unknown phase leaves no receipt.
  if (ok == nullptr || *ok != true || phase == nullptr || !phase->is_string() ||
      !is_combined_phase(phase->get<std::string>())) {
    throw ValueError("Only a passed combined phase writes its receipt.");
  }
  create_receipt(phase_receipt_path(mode_folder, phase->get<std::string>()), record, ReceiptLayout::indented_in_order);
}

std::optional<Json> read_phase_receipt(const fs::path& mode_folder, std::string_view phase) {
  // The phase becomes part of a file name, so unknown names stop here.
  if (!is_combined_phase(phase)) return std::nullopt;
  std::optional<core::RegularFile> file;
  try {
    file = core::read_regular_file(phase_receipt_path(mode_folder, phase), MAX_PHASE_RECEIPT_BYTES);
  } catch (const OSError&) {
    return std::nullopt;
  }
  // Absent, unreadable, oversized (over 1 MiB), malformed and non-object receipts all give
  // nothing; the caller cannot tell these cases apart.
  if (!file || file->too_large) return std::nullopt;
  try {
    Json parsed = core::parse_json(file->bytes);
    if (parsed.is_object()) return parsed;
  } catch (const ValueError&) {
  }
  return std::nullopt;
}

jobs::JobWorker SwappableJobBody::current() const {
  std::lock_guard guard(lock_);
  return inner_;
}

jobs::JobWorker SwappableJobBody::body() {
  // The worker captures `this`, so the `SwappableJobBody` must outlive each job that may call it.
  // The lock is released before the inner body runs, so a long job does not block a swap.
  return [this](const Json& payload, jobs::JobContext& context) {
    // A copy taken under the lock: a swap while the job runs does not touch
    // the body it runs.
    const jobs::JobWorker inner = current();
    return inner(payload, context);
  };
}

SwappableJobBody::Replacement SwappableJobBody::replace(jobs::JobWorker replacement) {
  std::lock_guard guard(lock_);
  jobs::JobWorker original = std::exchange(inner_, std::move(replacement));
  // The guard object is built directly in the caller's storage. Its destructor takes the same
  // lock, so a temporary destroyed here would block on it.
  return Replacement(*this, std::move(original));
}

// Restores what was in place when this replacement began, so nested ones must end in reverse
// order. With A replaced by B and then B by C, ending the outer one first puts back A, and ending
// the inner one then leaves B installed.
SwappableJobBody::Replacement::~Replacement() {
  std::lock_guard guard(owner_.lock_);
  owner_.inner_ = std::move(original_);
}

jobs::JobWorker synthetic_failure_body() {
  return [](const Json& payload, jobs::JobContext&) -> Json {
    const Json* kind = core::find_member(payload, "kind");
    const Json* graph = core::find_member(payload, "graph");
    const auto ids = graph != nullptr ? node_ids_of(core::find_member(*graph, "nodes")) : std::nullopt;
    // The planned failure is an `OSError` and needs a "run" payload whose graph has exactly the
    // seeded nodes. Anything else raises a `RuntimeError`, so an unexpected job is not mistaken
    // for the planned failure.
    if (kind != nullptr && *kind == "run" && ids && *ids == seeded_node_ids()) {
      throw OSError("Synthetic local fixture failure");
    }
    throw RuntimeError("Unexpected combined-fixture execution");
  };
}

}  // namespace tessary::qualification
