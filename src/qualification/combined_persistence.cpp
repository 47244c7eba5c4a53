/*
 * Drives one launch of a combined persistence profile through the real page and proves that what
 * one launch saved is still there in the next. CombinedPhase::run first checks the fixture. The
 * first phase then answers the notice, draws, saves and queues a report; a later phase compares
 * the saved drawing with the preceding phase's receipt, reopens it and flips the privacy switch.
 * Page state is cross-checked against the request trace, the stored graph and the outbox. A failed
 * check throws, and the receipt is written last, so a phase that failed leaves none for its
 * successor. One deadline bounds the whole phase.
 */
#include "qualification/combined_persistence.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/regular_file.hpp"
#include "core/text_rules.hpp"
#include "core/time_text.hpp"
#include "diagnostics/automatic_diagnostic_runtime.hpp"
#include "diagnostics/report_consent.hpp"
#include "diagnostics/report_sanitizer.hpp"
#include "qualification/combined_fixture.hpp"
#include "qualification/launch_probe_context.hpp"
#include "qualification/page_helpers.hpp"
#include "qualification/persistence_check.hpp"
#include "qualification/request_trace.hpp"
#include "server/app_state.hpp"
#include "settings/config_store.hpp"
#include "settings/settings_document.hpp"
#include "storage/sqlite_connection.hpp"
#include "workflows/graph_library.hpp"

namespace tessary::qualification {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Bounds the fixture record and the source PNG alike; check_combined_fixture treats a larger file
// as missing.
constexpr std::size_t MAX_FIXTURE_BYTES = 8192;
constexpr auto POLL = 100ms;
constexpr std::string_view GRAPH_ROUTE_PREFIX = "/api/graphs/";
constexpr std::string_view REPORT_STATUS_PREFIX = "/api/diagnostics/reports/";

// A JSON literal of `text` for a page script, never code.
std::string literal(std::string_view text) {
  // JSON quoting keeps a quote or backslash in the text inside the string: Brush becomes "Brush"
  // with its quotes, ready to be pasted into a script as an argument.
  return core::to_compact_json(Json(std::string(text)), core::JsonEscaping::ascii);
}

// With 30 ms left it sleeps 30 ms, not 100. Past the deadline it returns at once, so a loop around
// it must test the clock itself or it would spin.
void pause_until(Clock::time_point deadline) { std::this_thread::sleep_until(std::min(deadline, Clock::now() + POLL)); }

// The page's helpers shared by every script: elements found by class and
// label, never by a selector built from data.
constexpr std::string_view PAGE_TOOLS = R"JS(
const byLabel = (root, selector, label) => root ? Array.from(root.querySelectorAll(selector)).find((element) =>
  (element.getAttribute('aria-label') || element.textContent || '').trim() === label) || null : null;
const nodeOf = (id) => Array.from(document.querySelectorAll('[data-id]')).find((element) => element.dataset.id === id) || null;
const scribbleOf = (id) => { const node = nodeOf(id); return node ? node.querySelector('.scribble-node') : null; };
const privacyLink = (root) => !!(root && Array.from(root.querySelectorAll('a[href]')).some((a) => /privacy/i.test(a.href)));
const shown = (element) => !!element && element.getBoundingClientRect().height > 0;
)JS";

// An asynchronous page step: `body` runs with the page tools in scope and
// answers an object with `ok`.
std::string page_step(std::string_view body) {
  // The function around the body gives each script a scope of its own. At the top level of the
  // page the const helpers would clash with those of the script before.
  return "(async () => {" + std::string(PAGE_TOOLS) + std::string(body) + "})()";
}

// A polled page condition (synchronous), with the page tools in scope.
std::string page_condition(std::string_view body) {
  // A body may also act before it answers: open_workflow clicks in the same poll that finds the
  // button usable, which leaves no gap in which the button could go away.
  return "(() => {" + std::string(PAGE_TOOLS) + std::string(body) + "})()";
}

// Clicks the button labelled `label` inside the first `container`; fails
// the page step when it is missing or disabled.
Json click_labelled(ProbeWindow& window, std::string_view container, std::string_view label,
                    Clock::time_point deadline) {
  // The label must match the whole trimmed aria-label, or the text when there is no aria-label. A
  // missing container gives a null button and so takes the same failing path as a missing button.
  return page_js(window,
                 page_step("const button = byLabel(document.querySelector(" + literal(container) + "), 'button', " +
                           literal(label) +
                           ");\n"
                           "if (!button || button.disabled) return {ok: false};\n"
                           "button.click();\nreturn {ok: true};"),
                 deadline);
}

// Whether the trace holds, from `start`, a completed request of `method`
// on `path` with `status`.
bool traced(const QualificationRecord& record, std::size_t start, std::string_view method, std::string_view path,
            int status) {
  // Without a trace nothing can be proved, so the answer is no and a loop waiting on it runs into
  // its deadline.
  if (!record.trace) return false;
  for (const TraceEntry& entry : record.trace->entries(start)) {
    // A request still under way does not count, whatever its other fields say. The path is
    // compared whole, so "/api/graphs" does not match a request for one graph below it.
    if (entry.completed && entry.path == path && entry.method == method && entry.status == status) return true;
  }
  return false;
}

// Callers take this position before the action they watch and hand it to traced as `start`, so an
// equal request from earlier in the launch cannot pass for the new one.
std::size_t trace_size(const QualificationRecord& record) { return record.trace ? record.trace->size() : 0; }

// Accepts null, so the result of find_member can be passed straight in and an absent member simply
// does not match.
bool same_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get<std::string>() == expected;
}

// The outbox rows, read with a connection of their own.
struct OutboxRow {
  std::string id;
  std::optional<std::string> account;
  // manual_queue_report counts a row without a receipt as unsent.
  bool has_receipt = false;
  std::string delivery_kind;
  // Null when the column is NULL or does not parse; users of the row test is_object() before they
  // rely on it.
  Json consent;
};
// Each call opens the database again, so it shows the rows as stored at that moment and not a view
// the runtime holds in memory. The column numbers below follow the order of the SELECT list.
std::vector<OutboxRow> outbox_rows(diagnostics::AutomaticDiagnosticRuntime& runtime) {
  std::vector<OutboxRow> rows;
  storage::SqliteConnection db(runtime.box().path(), {});
  auto query = db.prepare("SELECT id, account_id, receipt, delivery_kind, consent FROM reports ORDER BY id");
  while (query.step()) {
    OutboxRow row;
    row.id = query.text(0);
    row.account = query.optional_text(1);
    row.has_receipt = !query.is_null(2);
    row.delivery_kind = query.optional_text(3).value_or("");
    if (const auto consent = query.optional_text(4)) {
      try {
        row.consent = core::parse_json(*consent);
      } catch (const ValueError&) {
        // A damaged consent does not stop the reading of the other rows. It stays null, and the
        // caller that needs this row fails with its own message.
        row.consent = nullptr;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Runs a single phase and is then done with. It holds references to the window, the services and
// the record, which must outlive it, and every wait it starts uses the one deadline it was given,
// so slow early steps leave less time to later ones.
class CombinedPhase {
 public:
  CombinedPhase(ProbeWindow& window, const CombinedServices& services, QualificationRecord& record,
                Clock::time_point deadline)
      : window_(window), services_(services), record_(record), deadline_(deadline), library_(services.graphs) {}

  Json run() {
    // Must come first: it throws when no combined phase is set, and the next line dereferences
    // that optional.
    const std::string fixture_sha256 = check_combined_fixture(record_);
    phase_ = *record_.combined_phase;
    Json out = Json::object();
    out["ok"] = false;
    out["phase"] = phase_;
    out["nonce"] = combined_nonce(record_.root);
    out["fixture_sha256"] = fixture_sha256;
    out["native_input"] = std::string(NATIVE_INPUT);
    out["synthetic_inputs_only"] = true;
    out["paid_calls"] = false;
    std::optional<Json> previous;
    if (phase_ != COMBINED_PHASES[0]) {
      // The search relies on the fixture check having accepted the phase. As the first phase is
      // excluded here, `at - 1` stays inside the list and names the phase just before this one.
      const auto at = std::find(COMBINED_PHASES.begin(), COMBINED_PHASES.end(), phase_);
      previous = read_phase_receipt(record_.root, *(at - 1));
      // A field missing from the receipt reads as null and equals no digest, so an incomplete
      // receipt fails like a wrong one. The drawing is compared before the page touches anything,
      // which pins a difference on the time between the two launches.
      if (!previous || previous->value("fixture_sha256", Json()) != fixture_sha256 ||
          previous->value("drawing_sha256", Json()) != drawing_digest()) {
        throw RuntimeError("Combined saved drawing changed across native restart");
      }
    }
    if (phase_ == COMBINED_PHASES[0]) {
      notice_choice(out);
      open_workflow();
      draw(out);
    } else {
      // The digest is passed on unchanged, so each receipt gives the next phase the drawing made
      // in the first one to compare with.
      out["drawing_sha256"] = (*previous)["drawing_sha256"];
      open_workflow();
      out["library_reopened"] = true;
      out["native_library_api_confirmed"] = true;
      out["reopened_canvas"] = reopened_canvas();
      restart(out, *previous);
    }
    out["ok"] = true;
    // Reached only when no step threw, so a receipt on disk has "ok" true.
    write_phase_receipt(record_.root, out);
    return out;
  }

 private:
  // Works from the stored graph through the library, not from the page, so it shows what was saved
  // and not what is on screen. It can throw while no usable drawing is stored; draw relies on that
  // and tries again.
  std::string drawing_digest() const { return combined_graph_state(library_, std::string(COMBINED_GRAPH)); }

  // Asked through the page's own API access, so the answer is the one the interface gets.
  Json preference() { return page_api(window_, "/api/diagnostics/preference", deadline_); }
  std::string report_status() {
    const Json answer =
        page_api(window_, std::string(REPORT_STATUS_PREFIX) + std::string(COMBINED_OCCURRENCE), deadline_);
    const std::string* status = core::text_member(answer, "status");
    // An answer without a text status becomes an empty string, which matches none of the statuses
    // the checks compare with.
    return status != nullptr ? *status : std::string();
  }
  diagnostics::AutomaticDiagnosticRuntime& runtime() const { return *services_.diagnostics; }

  // B: the notice of a fresh profile, chosen through its own checkbox.
  void notice_choice(Json& out) {
    // The starting state is read from the API and from the settings store, as either alone could
    // be wrong. A missing "enabled" reads as null and fails the comparison with false, while a
    // missing "decision" counts as undecided.
    const Json before = preference();
    if (before.value("enabled", Json()) != false || before.value("notice_required", Json()) != true ||
        !before.value("decision", Json()).is_null() || services_.config_store->load()->automatic_error_reports) {
      throw RuntimeError("Fresh reporting must be off before the actual notice choice");
    }
    // Looks at all requests recorded so far in this launch. Since one match is enough to throw,
    // the count of 0 reported at the end of this method needs no counting.
    for (const std::string& path : record_.requests()) {
      if (path.starts_with("/v1/diagnostics/")) {
        throw RuntimeError("Pre-choice native launch contacted optional diagnostics");
      }
    }
    // Taken before the first click, so that await_notice_decision can tell the requests caused by
    // the choice from earlier ones.
    const std::size_t start = trace_size(record_);
    const std::string notice =
        "const modal = document.querySelector('.automatic-diagnostics-notice-modal');\n"
        "const choice = modal ? modal.querySelector('.automatic-report-choice input[type=checkbox]') : null;\n";
    page_wait(window_, page_condition(notice + "return {ready: !!choice && !choice.disabled};"), deadline_);
    // The state is read before the click because the click toggles the box; read afterwards, a
    // preselected box would look like an unselected one. The verdict on the reading follows below,
    // after the click but before the choice is confirmed.
    const Json reading = page_js(window_,
                                 page_step(notice + "if (!choice) return {ok: false};\n"
                                                    "const checked = choice.checked;\n"
                                                    "const visible = shown(modal);\n"
                                                    "const link = privacyLink(modal);\n"
                                                    "choice.click();\n"
                                                    "return {ok: true, checked, visible, link};"),
                                 deadline_);
    if (reading.value("checked", Json()) != false || reading.value("visible", Json()) != true ||
        reading.value("link", Json()) != true) {
      throw RuntimeError("Actual optional notice was missing, hidden or preselected");
    }
    // The box is looked up again and must now be checked, which shows that the page kept the
    // earlier click before the choice is submitted.
    page_js(window_,
            page_step(notice +
                      "const action = modal ? modal.querySelector('.automatic-diagnostics-notice-actions button') : "
                      "null;\n"
                      "if (!choice || !choice.checked || !action || action.disabled) return {ok: false};\n"
                      "action.click();\nreturn {ok: true};"),
            deadline_);
    page_wait(window_,
              page_condition("return {ready: !document.querySelector('.automatic-diagnostics-notice-modal')};"),
              deadline_);
    const Json saved = await_notice_decision(window_, record_, deadline_, start, true);
    out["notice_visible"] = true;
    out["notice_initially_unchecked"] = true;
    out["notice_ui_choice_saved"] = true;
    out["pre_choice_optional_requests"] = 0;
    // Falls back to the expected revision when the saved decision does not name one.
    out["privacy_revision"] = saved.value("privacy_revision", Json(std::string(COMBINED_PRIVACY_REVISION)));
  }

  // C: the seeded workflow reopened through the Library, until its canvas
  // has settled.
  void open_workflow() {
    // The position is taken before the Library is opened, since draw calls this method a second
    // time and the GET of the first opening must not satisfy the wait below.
    const std::size_t start = trace_size(record_);
    click_labelled(window_, ".app-header", "Library + Projects", deadline_);
    // The list may still be loading, so the search is polled. The context menu event is sent only
    // in the poll that finds the item, and that poll ends the wait, so the menu is opened once.
    page_wait(
        window_,
        page_condition("const item = Array.from(document.querySelectorAll('.workflow-library-item')).find((i) => {\n"
                       "  const open = i.querySelector('.workflow-library-open');\n"
                       "  return open && open.textContent.includes(" +
                       literal(COMBINED_GRAPH_NAME) +
                       "); });\n"
                       "if (!item) return {ready: false};\n"
                       "item.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, "
                       "clientX: 100, clientY: 100}));\n"
                       "return {ready: true};"),
        deadline_);
    page_wait(window_,
              page_condition("const open = byLabel(document.querySelector('.project-context-menu'), 'button', "
                             "'Open Workflow');\n"
                             "if (!open || open.disabled) return {ready: false};\n"
                             "open.click();\nreturn {ready: true};"),
              deadline_);
    // The dialog about unsaved changes may or may not appear, and at no fixed moment. The click is
    // therefore part of each poll and does nothing while there is no dialog.
    const std::string ignore_unsaved =
        "const modal = document.querySelector('.workflow-unsaved-modal');\n"
        "const ignore = modal ? modal.querySelector('.workflow-ignore-button') : null;\n"
        "if (ignore) ignore.click();\n";
    const std::string graph_path = std::string(GRAPH_ROUTE_PREFIX) + std::string(COMBINED_GRAPH);
    // A workflow on screen could come from the page's memory. Only a completed GET of this graph
    // with status 200, seen after `start`, shows that it was read from the service again.
    while (!traced(record_, start, "GET", graph_path, 200)) {
      if (Clock::now() >= deadline_) throw RuntimeError("Native Library did not reopen the actual saved graph API");
      // Evaluated for its click alone; the null answer is dropped, and the trace decides when the
      // loop ends.
      window_.evaluate(page_condition(ignore_unsaved + "return null;"), PAGE_SCRIPT_LIMIT);
      pause_until(deadline_);
    }
    Json observation = {{"schema", "kiv-native-library-ready-v1"}, {"sampled", false}, {"last", nullptr}};
    // Stored before the wait begins, so the record shows that this stage was reached even if
    // nothing is ever sampled.
    record_.set_extra("combined_reopen_wait", observation);
    // Each condition has a name, so a failed wait tells which one was still false. The value of
    // `ready` is computed before it is added to the object and so does not count itself. The
    // script spells the two node ids out, so it must change together with the SCRIBBLE constants.
    const std::string settled = ignore_unsaved + R"JS(
const root = document.getElementById('root');
const tools = (id) => { const node = scribbleOf(id);
  return {node: !!node, canvas: !!(node && node.querySelector('canvas.cp-paint-surface')),
          brush: !!byLabel(node, 'button', 'Brush'), paint: !!byLabel(node, 'button', 'Paint'),
          eraser: !!byLabel(node, 'button', 'Eraser')}; };
const white = tools('scribble-white');
const connected = tools('scribble-connected');
const state = {
  root_present: !!root, root_not_inert: !!root && !root.inert,
  presentation_clear: !!root && root.dataset.workflowPresentation === undefined,
  retained_view_clear: !document.querySelector('.retained-workflow-view'),
  white_node: white.node, white_canvas: white.canvas, white_brush: white.brush, white_paint: white.paint,
  white_eraser: white.eraser,
  connected_node: connected.node, connected_canvas: connected.canvas, connected_brush: connected.brush,
  connected_paint: connected.paint, connected_eraser: connected.eraser,
  opening_glow_clear: !document.querySelector('.workflow-opening-glow'),
  unsaved_modal_clear: !document.querySelector('.workflow-unsaved-modal'),
  library_unmounted: !document.querySelector('.workflow-library-scroll')};
state.ready = Object.values(state).every((value) => value === true);
return state;)JS";
    try {
      page_wait(window_, page_condition(settled), deadline_, &observation);
    } catch (...) {
      // Keeps the last observation for the failure report, then lets the original error go on
      // unchanged.
      record_.set_extra("combined_reopen_wait", observation);
      throw;
    }
    record_.set_extra("combined_reopen_wait", observation);
  }

  // G: the reopened canvas shows the source and the saved strokes.
  Json reopened_canvas() {
    // The points come from the strokes in draw. At (0.5, 0.6) the eraser column crossed the paint
    // row, (0.5, 0.3) lies on the brush row, and (0.3, 0.6) lies on the paint row away from the
    // eraser. On a 320 by 480 surface these are the pixels (160, 288), (160, 144) and (96, 288).
    // The source image is drawn into a canvas of one pixel first, because an img element offers no
    // pixel access of its own.
    const std::string sample = R"JS(
const node = scribbleOf('scribble-connected');
const image = node ? node.querySelector('img') : null;
const paint = node ? node.querySelector('canvas.cp-paint-surface') : null;
if (!image || !paint || !image.complete || !(image.naturalWidth > 0)) return {ready: false};
const one = document.createElement('canvas'); one.width = 1; one.height = 1;
const context = one.getContext('2d');
context.drawImage(image, Math.floor(image.naturalWidth * 0.5), Math.floor(image.naturalHeight * 0.5), 1, 1, 0, 0, 1, 1);
const pick = (u, v) => Array.from(paint.getContext('2d').getImageData(Math.floor(paint.width * u), Math.floor(paint.height * v), 1, 1).data);
return {ready: true, background_pixel: Array.from(context.getImageData(0, 0, 1, 1).data),
        erased_drawing_pixel: pick(0.5, 0.6), brush_pixel: pick(0.5, 0.3), paint_pixel: pick(0.3, 0.6),
        source_decoded_dimensions: [image.naturalWidth, image.naturalHeight]};)JS";
    // "ready" in the script says only that the image is decoded and the surface exists. The saved
    // strokes may be painted later, so the pixels are sampled again until reopened_canvas_ready
    // accepts them.
    for (;;) {
      Json record = page_wait(window_, page_condition(sample), deadline_);
      if (reopened_canvas_ready(record)) return record;
      if (Clock::now() >= deadline_) throw RuntimeError("Combined native UI condition exceeded its original deadline");
      pause_until(deadline_);
    }
  }

  // D: six native strokes, the save over the workflow, the reopen and the
  // offline report.
  void draw(Json& out) {
    // Installed before the first stroke, in the capture phase, so a handler on a node cannot stop
    // the event before it is noted. isTrusted is false for events made by a script, which is how
    // the later check tells native input from simulated input.
    page_js(window_, page_step(R"JS(
window.__kivCombinedPointerDowns = [];
document.addEventListener('pointerdown', (event) => {
  const node = event.target && event.target.closest ? event.target.closest('[data-id]') : null;
  if (node && node.dataset.id.startsWith('scribble-')) {
    window.__kivCombinedPointerDowns.push({node: node.dataset.id, trusted: event.isTrusted});
  }
}, true);
return {ok: true};)JS"),
            deadline_);
    // `label` finds the tool's button and, in lower case, ends the key of the sampled pixel;
    // `tool` selects the rule that pixel must meet.
    struct Stroke {
      std::string_view label;
      DrawingTool tool;
      std::array<CanvasFraction, 7> points;
    };
    static constexpr std::array<double, 7> ACROSS = {0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8};
    // Centred on 0.60, the height of the paint row, so the eraser passes over the paint at (0.5,
    // 0.6) and leaves the rest of the row alone.
    static constexpr std::array<double, 7> DOWN = {0.54, 0.56, 0.58, 0.60, 0.62, 0.64, 0.66};
    const auto row = [](double v) {
      std::array<CanvasFraction, 7> points{};
      for (std::size_t i = 0; i < 7; ++i) points[i] = {ACROSS[i], v};
      return points;
    };
    std::array<CanvasFraction, 7> column{};
    for (std::size_t i = 0; i < 7; ++i) column[i] = {0.5, DOWN[i]};
    // The order matters: the eraser has to follow the paint, or there would be nothing to take
    // away at the sampled point.
    const std::array<Stroke, 3> strokes = {Stroke{"Brush", DrawingTool::brush, row(0.3)},
                                           Stroke{"Paint", DrawingTool::paint, row(0.6)},
                                           Stroke{"Eraser", DrawingTool::eraser, column}};
    // combined_services_of lets a null pointer window through because the later phases draw
    // nothing; this is the place that needs one.
    if (services_.pointer == nullptr)
      throw RuntimeError("Drawing did not enter the actual trusted native pointer branch");
    Json pixels = Json::object();
    for (const std::string_view node : {SCRIBBLE_WHITE, SCRIBBLE_CONNECTED}) {
      // Each node counts its own history from 0, so its three strokes are awaited as revisions 1,
      // 2 and 3.
      int revision = 0;
      for (const Stroke& stroke : strokes) {
        page_js(
            window_,
            page_step("const button = byLabel(scribbleOf(" + literal(node) + "), 'button', " + literal(stroke.label) +
                      ");\n"
                      "if (!button || button.disabled) return {ok: false};\n"
                      "button.click();\nreturn {ok: true};"),
            deadline_);
        native_drag(*services_.pointer, node, stroke.points, deadline_);
        ++revision;
        // The page handles the drag in its own time. Waiting for the exact revision keeps the
        // sample from being taken before the stroke has been committed, and an extra or lost
        // stroke ends in a timeout.
        page_wait(window_,
                  page_condition("const node = scribbleOf(" + literal(node) +
                                 ");\nreturn {ready: !!node && node.dataset.historyRevision === '" +
                                 std::to_string(revision) + "'};"),
                  deadline_);
        // The same point is read after each tool. The brush row runs at 0.3 and does not reach it,
        // the paint row covers it, and the eraser uncovers it again, so the three samples together
        // show painting and restoring.
        const Json sampled =
            page_js(window_,
                    page_step("const node = scribbleOf(" + literal(node) +
                              ");\n"
                              "const paint = node ? node.querySelector('canvas.cp-paint-surface') : "
                              "null;\n"
                              "if (!paint) return {ok: false};\n"
                              "const data = paint.getContext('2d').getImageData(Math.floor(paint.width "
                              "* 0.5), Math.floor(paint.height * 0.6), 1, 1).data;\n"
                              "return {ok: true, pixel: Array.from(data)};"),
                    deadline_);
        const Json pixel = sampled.value("pixel", Json());
        if (!drawing_pixel_holds(stroke.tool, pixel)) {
          throw RuntimeError("Native Paint/eraser did not paint and restore the underlying canvas");
        }
        // For the node id "scribble-white" and the label "Brush" the key is
        // "scribble-white-brush", which gives six entries in all.
        pixels[std::string(node) + "-" + core::ascii_lower(stroke.label)] = pixel;
      }
    }
    const Json downs =
        page_js(window_, page_step("return {ok: true, downs: window.__kivCombinedPointerDowns || []};"), deadline_)
            .value("downs", Json());
    // Checked after all six drags: right pixels alone would not show that the input came in as
    // native events.
    if (!trusted_pointer_downs_hold(downs)) {
      throw RuntimeError("Drawing did not enter the actual trusted native pointer branch");
    }
    const std::size_t before_save = trace_size(record_);
    click_labelled(window_, ".graph-name-group", "Save", deadline_);
    std::string digest;
    for (;;) {
      // The save goes over an existing workflow, so the page may ask for confirmation. The button
      // is looked for in each pass, since it appears some time after the click on Save.
      window_.evaluate(page_condition("const overwrite = byLabel(document.querySelector('.graph-name-group'), "
                                      "'button', 'Overwrite?');\nif (overwrite && !overwrite.disabled) "
                                      "overwrite.click();\nreturn null;"),
                       PAGE_SCRIPT_LIMIT);
      try {
        digest = drawing_digest();
      } catch (const Error&) {
        // A graph that gives no digest yet counts as not saved. Clearing the string keeps a value
        // from an earlier pass from ending the loop.
        digest.clear();
      }
      // Both are required: the stored graph must yield a digest, and the service must have
      // answered a POST made after the click.
      if (!digest.empty() && traced(record_, before_save, "POST", "/api/graphs", 200)) break;
      if (Clock::now() >= deadline_) throw RuntimeError("Native Save did not persist the actual drawing");
      pause_until(deadline_);
    }
    open_workflow();
    // Opening a workflow must not write to it in any way that alters the drawing, so the stored
    // digest is taken once more.
    if (drawing_digest() != digest) throw RuntimeError("Library reopen changed the saved drawing");
    out["drawing_sha256"] = digest;
    out["trusted_pointer_downs"] = downs;
    out["drawing_pixels"] = pixels;
    out["library_reopened"] = true;
    out["native_save_api_confirmed"] = true;
    out["native_library_api_confirmed"] = true;
    out["reopened_canvas"] = reopened_canvas();
    offline_report(out);
  }

  // D.7: a report queued while the report service is offline.
  void offline_report(Json& out) {
    // Run by hand so that the runtime takes up its policy now; the preference read next must
    // already show it as activated.
    runtime().tick();
    const Json state = preference();
    if (state.value("enabled", Json()) != true || state.value("activated", Json()) != true) {
      throw RuntimeError("Synthetic published policy did not activate the actual optional-report runtime");
    }
    // The phase, category and code are ones the packaged report contract
    // lists: a report outside it is refused as invalid before it could be
    // queued, and the check would prove nothing about the offline branch.
    const Json body = {{"occurrence_id", std::string(COMBINED_OCCURRENCE)},
                       {"occurred_at", core::iso_utc_millis(std::chrono::system_clock::now())},
                       {"phase", "local_api"},
                       {"category", "unexpected"},
                       {"code", "unexpected_error"},
                       {"prompt", std::string(COMBINED_PRIVATE_TEXT)},
                       {"message", std::string(COMBINED_PRIVATE_TEXT)}};
    // The prompt and the message carry the private test text on purpose: it goes in through the
    // real API, so the stored report can show whether it was taken out.
    const Json queued = page_api(window_, "/api/diagnostics/report", deadline_, body);
    if (!same_text(core::find_member(queued, "status"), "queued")) {
      throw RuntimeError("Actual report API did not enter the queued offline branch");
    }
    // One more pass after the report is queued gives the runtime its occasion to try the delivery
    // that cannot succeed while offline.
    runtime().tick();
    // Reads the outbox file itself for this occurrence and account. It throws if the report does
    // not hold up, and "payload_sanitized" below rests on its having returned.
    const Json attempts = combined_offline_report(runtime().box().path(), std::string(COMBINED_OCCURRENCE),
                                                  std::string(COMBINED_ACCOUNT), deadline_);
    out["report_status"] = "queued";
    out["offline_attempts"] = attempts["attempts"];
    out["payload_sanitized"] = true;
  }

  // H: the privacy switch across a restart, and the manual report.
  void restart(Json& out, const Json& previous) {
    // The second phase must find reports on and the first phase's report "queued"; a phase after
    // it must find them off and the status "off". Either way the switch is then flipped, so
    // `expected` is the value before the change and its negation the value after.
    const bool expected = phase_ == COMBINED_PHASES[1];
    const std::string before = report_status();
    if (preference().value("enabled", Json()) != expected || before != (expected ? "queued" : "off")) {
      throw RuntimeError("Report queue or preference did not persist across native restart");
    }
    // With automatic reports off, the manual report queued by the preceding phase must have
    // survived the restart.
    if (!expected) {
      const Json* occurrence = core::find_member(previous, "manual_occurrence_id");
      const Json* consent_digest = core::find_member(previous, "manual_consent_sha256");
      // A receipt without an occurrence id matches no row, and one without a consent digest fails
      // the comparison, so both pointers are set when they are dereferenced below. The digest is
      // taken from the stored consent again, so a changed permission is noticed even if the row is
      // still there.
      const auto rows = outbox_rows(runtime());
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const OutboxRow& r) {
        return occurrence != nullptr && same_text(occurrence, r.id);
      });
      if (row == rows.end() || row->delivery_kind != "manual" || row->has_receipt || !row->consent.is_object() ||
          !same_text(consent_digest, diagnostics::diagnostic_digest(row->consent))) {
        throw RuntimeError("The explicitly chosen manual report lost its original permission across restart");
      }
      // Copied into this phase's receipt too, so the facts about the manual report are not lost
      // with the earlier one.
      out["manual_occurrence_id"] = *occurrence;
      out["manual_consent_sha256"] = *consent_digest;
      out["manual_report_status"] = "queued";
      out["manual_restart_while_automatic_off"] = true;
    }
    out["report_status_before"] = before;
    click_labelled(window_, ".header-actions", "Settings", deadline_);
    const std::string privacy =
        "const choice = document.querySelector('.automatic-diagnostics-privacy input[type=checkbox]');\n";
    page_wait(window_, page_condition(privacy + "return {ready: !!choice && !choice.disabled};"), deadline_);
    // Reads the box before clicking it, as the click would hide the state that was restored from
    // disk.
    const Json reading = page_js(
        window_,
        page_step(privacy + "if (!choice) return {ok: false};\nconst checked = choice.checked;\nchoice.click();\n"
                            "return {ok: true, checked};"),
        deadline_);
    if (reading.value("checked", Json()) != expected) {
      throw RuntimeError("Privacy UI checkbox differs from the persisted preference");
    }
    // The button is pressed only once it is marked dirty, which shows that the page has registered
    // the change; an earlier click could save the old value.
    page_wait(
        window_,
        page_condition("const save = document.querySelector('.drawer-head .settings-save-button');\n"
                       "if (!save || save.disabled || !save.classList.contains('is-dirty')) return {ready: false};\n"
                       "save.click();\nreturn {ready: true};"),
        deadline_);
    page_wait(window_, page_condition("return {ready: !document.querySelector('.drawer')};"), deadline_);
    // A closed drawer does not prove a finished save, so the service is asked until its answer
    // differs from the old value.
    for (;;) {
      if (Clock::now() >= deadline_) throw RuntimeError("Privacy UI did not persist its preference");
      if (preference().value("enabled", Json()) != expected) break;
      pause_until(deadline_);
    }
    // Lets the runtime act on the new preference before the status is read.
    runtime().tick();
    const std::string after = report_status();
    // After switching off, the status is "off". After switching on again it must be "unavailable":
    // the report canceled earlier may not return to "queued".
    if (after != (expected ? "off" : "unavailable")) throw RuntimeError("Canceled report was retained or revived");
    // The status alone could hide a row that was kept, so the table is searched as well.
    for (const OutboxRow& row : outbox_rows(runtime())) {
      if (row.id == COMBINED_OCCURRENCE) throw RuntimeError("Privacy opt-out did not delete the unsent report");
    }
    out["report_status_after"] = after;
    out["preference_before"] = expected;
    out["preference_after"] = !expected;
    out["canceled_report_absent"] = true;
    out["privacy_ui_changed"] = true;
    // Only the phase that has just switched reports off goes on to the manual report; the next
    // phase looks for that report in its receipt.
    if (expected) manual_queue_report(out);
  }

  // I: a manual report of a failed run, chosen in the Queue.
  void manual_queue_report(Json& out) {
    if (runtime().state().value("enabled", Json()) != false) {
      throw RuntimeError("Manual acceptance must run with automatic reports off");
    }
    // Lies before the run is started, so the POST looked for at the end must belong to this manual
    // report.
    const std::size_t start = trace_size(record_);
    {
      // The queue's own body comes back when this scope ends, however.
      const SwappableJobBody::Replacement failing = services_.job_body->replace(synthetic_failure_body());
      page_js(window_, page_step(R"JS(
const close = document.querySelector('.settings-drawer-head-actions .icon-button');
if (close) close.click();
const run = document.querySelector('.header-actions .run-button');
if (!run || run.disabled) return {ok: false};
run.click();
return {ok: true};)JS"),
              deadline_);
      // Waits inside the scope on purpose: the failing body must stay in place until the run has
      // failed and the Queue offers its report.
      page_wait(window_,
                page_condition("const send = byLabel(document.querySelector('.queue-manual-report'), 'button', "
                               "'Send Error Report');\nreturn {ready: !!send && !send.disabled};"),
                deadline_);
    }
    click_labelled(window_, ".queue-manual-report", "Send Error Report", deadline_);
    // A box inside an inert or aria-hidden part can have a height and still be out of the user's
    // reach, so `hidden` is tested beside shown().
    const std::string confirm =
        "const box = document.querySelector('.queue-manual-report-confirm');\n"
        "const button = byLabel(box, 'button', 'Confirm');\n"
        "const hidden = !!(box && box.closest('[inert], [aria-hidden=\"true\"]'));\n";
    page_wait(window_,
              page_condition(confirm + "return {ready: shown(box) && !hidden && !!button && !button.disabled};"),
              deadline_);
    // Confirms only when the dialog says that just this error is sent and links to the privacy
    // text, so the consent checked below was given with that notice present.
    page_js(window_,
            page_step(confirm +
                      "if (!button || button.disabled || !box.textContent.includes('This sends only this error') || "
                      "!privacyLink(box)) return {ok: false};\n"
                      "button.click();\nreturn {ok: true};"),
            deadline_);
    page_wait(window_, page_condition("return {ready: !!byLabel(document, 'button', 'Report queued')};"), deadline_);
    // The label "Report queued" is the page's own claim; the trace shows that the service accepted
    // the request.
    if (!traced(record_, start, "POST", "/api/diagnostics/report/manual", 200)) {
      throw RuntimeError("Native Queue did not submit its actual chosen report");
    }
    std::vector<OutboxRow> unsent;
    for (OutboxRow& row : outbox_rows(runtime())) {
      if (!row.has_receipt) unsent.push_back(std::move(row));
    }
    // The automatic report was deleted when the switch was turned off, so exactly one unsent row
    // may remain. A second one would mean that more than the chosen error was collected. A NULL
    // account also fails, as an empty optional equals no name.
    if (unsent.size() != 1 || unsent[0].delivery_kind != "manual" || unsent[0].account != COMBINED_ACCOUNT) {
      throw RuntimeError("Manual choice collected more than the selected occurrence");
    }
    const Json& consent = unsent[0].consent;
    // Reads the preference once more, because sending one report by hand must not turn automatic
    // reports on. The consent must name the manual mode and carry the digest of the notice
    // revision it refers to, which ties it to the exact text.
    if (runtime().state().value("enabled", Json()) != false || !consent.is_object() ||
        !same_text(core::find_member(consent, "mode"), "manual") ||
        !same_text(core::find_member(consent, "notice_revision"), diagnostics::NOTICE_REVISION_V2) ||
        !same_text(core::find_member(consent, "notice_sha256"),
                   diagnostics::notice_digest(diagnostics::NOTICE_REVISION_V2, true))) {
      throw RuntimeError("Manual Queue choice changed automatic permission");
    }
    out["manual_ui_choice_saved"] = true;
    // The next phase uses these two values to find the row again and to prove that its permission
    // is unchanged.
    out["manual_occurrence_id"] = unsent[0].id;
    out["manual_consent_sha256"] = diagnostics::diagnostic_digest(consent);
    out["manual_report_status"] = "queued";
    out["manual_automatic_stayed_off"] = true;
  }

  ProbeWindow& window_;
  const CombinedServices& services_;
  QualificationRecord& record_;
  // A point in time and not a duration, so handing it from step to step never extends it.
  Clock::time_point deadline_;
  workflows::GraphLibrary library_;
  // Empty until run() has checked the fixture.
  std::string phase_;
};

}  // namespace

CombinedServices combined_services_of(server::AppState& state, std::shared_ptr<SwappableJobBody> job_body,
                                      NativePointerWindow* pointer) {
  // `pointer` is left out of the test because only the first phase needs it, and draw refuses a
  // null one itself.
  if (!state.paths || !state.config_store || !state.automatic_diagnostics || !job_body) {
    throw RuntimeError("Kiv's stores are not ready for the combined persistence check.");
  }
  return CombinedServices{.graphs = state.paths->graphs,
                          .config_store = state.config_store,
                          .diagnostics = state.automatic_diagnostics,
                          .job_body = std::move(job_body),
                          .pointer = pointer};
}

// Ties the launch to its profile: the mode and phase must fit, the record must name this folder's
// nonce and the expected ids, and the picture must still hash to the recorded value.
std::string check_combined_fixture(const QualificationRecord& record) {
  if (!record.combined_phase || !is_combined_phase(*record.combined_phase) || record.mode != "ui-connected") {
    throw RuntimeError("Combined callback requires its selected connected fixture");
  }
  // A missing, oversized, empty or unreadable file gives the same empty result, so each caller has
  // one failure to handle.
  const auto bounded = [](const fs::path& path) -> std::optional<std::string> {
    try {
      std::optional<core::RegularFile> file = core::read_regular_file(path, MAX_FIXTURE_BYTES);
      if (!file || file->too_large || file->bytes.empty()) return std::nullopt;
      return std::move(file->bytes);
    } catch (const OSError&) {
      return std::nullopt;
    }
  };
  const std::optional<std::string> fixture_bytes = bounded(record.root / std::string(COMBINED_FIXTURE_FILE));
  if (!fixture_bytes) throw RuntimeError("Combined fixture is missing or unbounded");
  Json fixture;
  try {
    fixture = core::parse_json(*fixture_bytes);
  } catch (const ValueError&) {
    // Malformed JSON becomes null, for which `is` answers false on any key, so it ends as a
    // differing identity and not as a parse error.
    fixture = nullptr;
  }
  const auto is = [&](const char* key, const Json& value) {
    return fixture.is_object() && fixture.contains(key) && fixture[key] == value;
  };
  // The two is_boolean tests come last because they index the record directly; by then `is` has
  // shown that it is an object holding both keys.
  if (!is("schema", std::string(COMBINED_FIXTURE_SCHEMA)) || !is("nonce", combined_nonce(record.root)) ||
      !is("graph_id", std::string(COMBINED_GRAPH)) || !is("account_id", std::string(COMBINED_ACCOUNT)) ||
      !is("occurrence_id", std::string(COMBINED_OCCURRENCE)) || !is("synthetic_inputs_only", true) ||
      !is("paid_calls", false) || !is("source_dimensions", Json{COMBINED_SOURCE_WIDTH, COMBINED_SOURCE_HEIGHT}) ||
      !fixture["synthetic_inputs_only"].is_boolean() || !fixture["paid_calls"].is_boolean()) {
    throw RuntimeError("Combined fixture identity differs");
  }
  const std::optional<std::string> source = bounded(record.root / std::string(COMBINED_SOURCE_FILE));
  // Hashes the file as it is now, so a picture changed after the seeding is caught even though the
  // record still looks right.
  if (!source || !is("source_sha256", core::sha256_hex(*source)))
    throw RuntimeError("Combined synthetic image differs");
  // Taken over the raw bytes, not the parsed values, so even a change of spacing gives another
  // digest. It goes into the receipt, and the next phase refuses to go on if its own differs.
  return core::sha256_hex(*fixture_bytes);
}

// Blocks until the phase is over and returns the receipt as written; any failed check or missed
// deadline comes out as an exception.
Json check_combined_persistence(ProbeWindow& window, const CombinedServices& services, QualificationRecord& record,
                                Clock::time_point deadline) {
  return CombinedPhase(window, services, record, deadline).run();
}

}  // namespace tessary::qualification
