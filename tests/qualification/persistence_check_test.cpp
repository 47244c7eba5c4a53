// Combined persistence apart from the page: the saved-drawing digest, the
// judgements of what the page answered, the outbox read, the phase receipts
// and the job body a phase swaps.
#include "qualification/persistence_check.hpp"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "diagnostics/automatic_diagnostics_outbox.hpp"
#include "jobs/job_queue.hpp"
#include "storage/sqlite_connection.hpp"
#include "support/deep_json.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"
#include "workflows/graph_library.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::Json;

// The stroke has two points, the least the contract accepts; the one-point case below removes the
// second.
Json stroke(std::string_view mode, double hardness) {
  return {{"mode", mode}, {"hardness", hardness}, {"size", 0.02}, {"points", {{0.2, 0.3, 1}, {0.8, 0.3, 1}}}};
}

// Builds the drawing the contract accepts: 320 by 480, with a paint stroke of hardness 0.5, a
// paint stroke of hardness 1 and an erase stroke, in that order. The flag changes the background
// alone, opaque white or fully transparent.
Json drawing(bool white) {
  const Json background = white ? Json{255, 255, 255, 255} : Json{0, 0, 0, 0};
  return {{"version", 5},
          {"canvas", {{"width", 320}, {"height", 480}, {"background", background}}},
          {"layers",
           {{{"layer_id", "scribble-paint"},
             {"kind", "paint"},
             {"paint",
              {{"width", 320},
               {"height", 480},
               {"strokes", {stroke("paint", 0.5), stroke("paint", 1), stroke("erase", 1)}}}}}}}};
}

// The tests below reach the nodes by position: 0 is the white drawing, 1 the source and 2 the
// connected drawing. Keep this order when changing the graph.
Json seeded_graph() {
  return {
      {"id", "combined-graph"},
      {"name", "Synthetic Scribble Acceptance"},
      {"nodes",
       {{{"id", "scribble-white"}, {"type", "plugin.scribble.scribble"}, {"params", {{"state", drawing(true)}}}},
        {{"id", "synthetic-source"}, {"type", "image_input"}, {"params", Json::object()}},
        {{"id", "scribble-connected"}, {"type", "plugin.scribble.scribble"}, {"params", {{"state", drawing(false)}}}}}},
      {"edges", Json::array()}};
}

// Saves the graph into a new library and digests what that library holds, so the result covers the
// trip through storage. An exception from either step passes to the caller. The library is
// declared after the folder and is therefore gone before the folder is removed.
std::string digest_of_saved(const Json& graph) {
  test::TempDir dir;
  workflows::GraphLibrary library(dir / "graphs");
  workflows::GraphSaveOptions options;
  options.graph_id = "combined-graph";
  library.save(graph, options);
  return combined_graph_state(library, "combined-graph");
}

TEST(CombinedGraphState, DigestsTheTwoDrawingsStablyWhateverTheirKeyOrder) {
  const std::string digest = digest_of_saved(seeded_graph());
  // 64 characters is the length of a SHA-256 in hexadecimal.
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest_of_saved(seeded_graph()), digest);
  // The same drawings with their members written in another order.
  Json reordered = seeded_graph();
  Json& state = reordered["nodes"][0]["params"]["state"];
  Json rebuilt = Json::object();
  // The keys are collected first and then walked backwards, so the drawing's outer members are
  // inserted in the reverse of the order they were listed in. The old state is read until the copy
  // is finished, and replaced after that.
  std::vector<std::string> keys;
  for (const auto& [key, value] : state.items()) keys.push_back(key);
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) rebuilt[*key] = state[*key];
  state = rebuilt;
  EXPECT_EQ(digest_of_saved(reordered), digest);
  // The digest is over the drawings alone, written sorted, compact and ASCII.
  const Json drawings = {{"scribble-white", drawing(true)}, {"scribble-connected", drawing(false)}};
  // Computed straight from the drawings, with no library and no graph around them, and still equal
  // to the digest of the saved graph.
  EXPECT_EQ(combined_drawing_digest(drawings), digest);
  // A stroke more changes it.
  Json changed = drawings;
  // Gives the first stroke a third point and leaves the number of strokes at three, so the digest
  // has to reach down into the points.
  changed["scribble-white"]["layers"][0]["paint"]["strokes"][0]["points"].push_back({0.9, 0.3, 1});
  EXPECT_NE(combined_drawing_digest(changed), digest);
}

TEST(CombinedGraphState, RefusesAnyDepartureFromTheSeededNodesOrTheDrawingContract) {
  // Two messages divide the refusals: this one for a wrong set of nodes, the other for a drawing
  // that breaks the contract although its node is there.
  const std::string nodes_differ = "Combined saved workflow nodes differ";
  const std::string contract = "Combined persisted Brush, Paint, eraser or canvas contract differs";
  // The return type is spelled out because a plain lambda would return a copy, and the changes
  // below would then be lost.
  auto white_state = [](Json& graph) -> Json& { return graph["nodes"][0]["params"]["state"]; };
  const struct {
    std::string name;
    std::function<void(Json&)> change;
    std::string message;
  } cases[] = {
      {"a fourth node",
       [](Json& g) {
         g["nodes"].push_back({{"id", "extra"}, {"type", "note"}});
       },
       nodes_differ},
      {"the source missing", [](Json& g) { g["nodes"].erase(1); }, nodes_differ},
      {"a renamed node", [](Json& g) { g["nodes"][2]["id"] = "scribble-other"; }, nodes_differ},
      {"a canvas of 321", [&](Json& g) { white_state(g)["canvas"]["width"] = 321; }, contract},
      {"a canvas of 480 by 320",
       [&](Json& g) {
         // Both sides keep their numbers but trade places, so the contract must fix which is the
         // width.
         white_state(g)["canvas"]["width"] = 480;
         white_state(g)["canvas"]["height"] = 320;
       },
       contract},
      {"two strokes", [&](Json& g) { white_state(g)["layers"][0]["paint"]["strokes"].erase(2); }, contract},
      {"four strokes", [&](Json& g) { white_state(g)["layers"][0]["paint"]["strokes"].push_back(stroke("erase", 1)); },
       contract},
      {"erase first", [&](Json& g) { white_state(g)["layers"][0]["paint"]["strokes"][0]["mode"] = "erase"; }, contract},
      {"a brush of hardness 1", [&](Json& g) { white_state(g)["layers"][0]["paint"]["strokes"][0]["hardness"] = 1; },
       contract},
      {"a paint of hardness 0.5",
       [&](Json& g) { white_state(g)["layers"][0]["paint"]["strokes"][1]["hardness"] = 0.5; }, contract},
      {"a one-point stroke", [&](Json& g) { white_state(g)["layers"][0]["paint"]["strokes"][2]["points"].erase(1); },
       contract},
      {"a transparent white node",
       [&](Json& g) {
         // The background belongs to the node: transparent is right for the connected drawing and
         // wrong here, and the next case shows the reverse.
         white_state(g)["canvas"]["background"] = {0, 0, 0, 0};
       },
       contract},
      {"a white connected node",
       [](Json& g) {
         g["nodes"][2]["params"]["state"]["canvas"]["background"] = {255, 255, 255, 255};
       },
       contract},
      {"no layers", [&](Json& g) { white_state(g)["layers"] = Json::array(); }, contract},
      {"no drawing", [](Json& g) { g["nodes"][2]["params"].erase("state"); }, contract},
  };
  for (const auto& item : cases) {
    // Each case starts from a new graph, so one departure never carries over into the next.
    Json graph = seeded_graph();
    item.change(graph);
    // The library must accept the altered graph for the save to succeed; the message expected here
    // comes from the check that follows it.
    EXPECT_EQ(test::outcome_of([&] { digest_of_saved(graph); }), (test::Outcome{"RuntimeError", item.message}))
        << item.name;
  }
}

TEST(CombinedGraphState, ADrawing100000DeepIsRefusedNotWalkedOffTheStack) {
  Json drawings = Json::object();
  // A walk that calls itself once a level would need 100,000 frames. The depth has to end in an
  // ordinary error; its wording is left open.
  drawings["scribble-white"] = test::nested_json_list(nullptr, 100'000);
  EXPECT_EQ(test::outcome_of([&] { combined_drawing_digest(drawings); }).kind, "ValueError");
}

TEST(CombinedPageAnswers, JudgeTheDrawingPixelsPointerDownsAndReopenedCanvas) {
  // The last channel decides: paint needs at least 240 and the eraser at most 32, while the brush
  // holds even at 0. A pixel must also be four whole numbers from 0 to 255, which is why 256, -1,
  // 0.5 and a list of three are refused.
  const struct {
    DrawingTool tool;
    Json rgba;
    bool holds;
  } pixels[] = {
      {DrawingTool::paint, {10, 20, 30, 240}, true}, {DrawingTool::paint, {10, 20, 30, 239}, false},
      {DrawingTool::eraser, {0, 0, 0, 32}, true},    {DrawingTool::eraser, {0, 0, 0, 33}, false},
      {DrawingTool::brush, {0, 0, 0, 0}, true},      {DrawingTool::paint, {10, 20, 30, 256}, false},
      {DrawingTool::paint, {10, 20, 30}, false},     {DrawingTool::eraser, {0, 0, 0, -1}, false},
      {DrawingTool::eraser, {0, 0, 0, 0.5}, false},  {DrawingTool::brush, nullptr, false},
  };
  for (const auto& item : pixels) EXPECT_EQ(drawing_pixel_holds(item.tool, item.rgba), item.holds) << item.rgba;

  const auto down = [](std::string_view node, bool trusted) { return Json{{"node", node}, {"trusted", trusted}}; };
  // The accepted record is three presses on the white node followed by three on the connected one,
  // each marked trusted.
  Json six = Json::array();
  for (int index = 0; index < 6; ++index)
    six.push_back(down(index < 3 ? "scribble-white" : "scribble-connected", true));
  EXPECT_TRUE(trusted_pointer_downs_hold(six));
  Json untrusted = six;
  untrusted[4]["trusted"] = false;
  Json interleaved = six;
  // Swapping positions 2 and 3 keeps three presses for each node and breaks just their grouping,
  // so counting by node would not be enough.
  std::swap(interleaved[2], interleaved[3]);
  Json five = six;
  five.erase(5);
  Json seven = six;
  seven.push_back(down("scribble-connected", true));
  Json trusted_text = six;
  // The text "true" is not the boolean, and must not be taken for it.
  trusted_text[0]["trusted"] = "true";
  // The last refused value is an object where a list is expected.
  for (const Json& refused : {untrusted, interleaved, five, seven, trusted_text, Json::object()}) {
    EXPECT_FALSE(trusted_pointer_downs_hold(refused)) << refused;
  }

  // The eraser, brush and paint pixels sit exactly on their limits of 32, 200 and 240, so the
  // cases below need to move a value by one step to be refused.
  const Json ready = {{"ready", true},
                      {"background_pixel", {40, 100, 200, 255}},
                      {"erased_drawing_pixel", {0, 0, 0, 32}},
                      {"brush_pixel", {0, 0, 0, 200}},
                      {"paint_pixel", {0, 0, 0, 240}},
                      {"source_decoded_dimensions", {320, 480}}};
  // The source may be shown smaller if it keeps its shape: 160 by 240 has the same ratio as 320 by
  // 480, while 640 by 960 has that ratio and is refused as larger. Each background colour may
  // differ by 3, as 43, 97 and 203 do from 40, 100 and 200, but its alpha must be 255.
  const struct {
    std::string name;
    std::string key;
    Json value;
    bool ready;
  } canvases[] = {
      {"as decoded", "source_decoded_dimensions", {320, 480}, true},
      {"shown at 160 by 240", "source_decoded_dimensions", {160, 240}, true},
      {"shown at 320 by 481", "source_decoded_dimensions", {320, 481}, false},
      {"larger, in proportion", "source_decoded_dimensions", {640, 960}, false},
      {"not decoded", "source_decoded_dimensions", {0, 0}, false},
      {"background within 3", "background_pixel", {43, 97, 203, 255}, true},
      {"background 4 off", "background_pixel", {44, 100, 200, 255}, false},
      {"background not opaque", "background_pixel", {40, 100, 200, 254}, false},
      {"eraser left 33", "erased_drawing_pixel", {0, 0, 0, 33}, false},
      {"brush at 199", "brush_pixel", {0, 0, 0, 199}, false},
      {"paint at 239", "paint_pixel", {0, 0, 0, 239}, false},
  };
  for (const auto& item : canvases) {
    // Works on a copy with one member replaced, so the outcome depends on that member alone.
    Json record = ready;
    record[item.key] = item.value;
    EXPECT_EQ(reopened_canvas_ready(record), item.ready) << item.name;
  }
}

// An outbox made by the diagnostics outbox itself, with one row written the
// way a test needs it.
struct OutboxRow {
  // The defaults describe a row that is found: the right account, a payload without the private
  // text, no receipt and one attempt.
  std::string account = "combined-account";
  std::string payload = R"({"code":"local_save_failed"})";
  // Absent means undelivered and is stored as NULL; an empty record in text form already counts as
  // delivered.
  std::optional<std::string> receipt;
  std::int64_t attempts = 1;
};

// Changes one thing in the accepted row, so a refused case shows which condition it broke.
OutboxRow row_where(const std::function<void(OutboxRow&)>& change) {
  OutboxRow row;
  change(row);
  return row;
}

fs::path outbox_with(const test::TempDir& dir, const std::optional<OutboxRow>& row) {
  const fs::path path = dir / "diagnostics" / "outbox.sqlite3";
  // Has to come before the insert, because constructing the outbox creates the database and the
  // reports table that the insert needs.
  diagnostics::AutomaticDiagnosticsOutbox made(path, {});
  if (row) {
    // A second connection writes the row directly, which allows states such as zero attempts or a
    // foreign account. It closes at the end of this block, before the path is handed back.
    storage::SqliteConnection db(path, {});
    db.prepare(
          "INSERT INTO reports (id, account_id, payload, digest, created, next_attempt, attempts, receipt) "
          "VALUES ('combined-occurrence', ?, ?, 'd', 0, 0, ?, ?)")
        .bind(1, row->account)
        .bind(2, row->payload)
        .bind(3, row->attempts)
        .bind_optional(4, row->receipt)
        .run();
  }
  return path;
}

TEST(CombinedOfflineReport, FindsTheSanitizedAccountBoundRowAndRefusesAnyOther) {
  // All refusals share this message, so the case name printed on a failure is what tells them
  // apart.
  const std::string refused = "Actual local outbox did not retain a sanitized account-bound offline report";
  const struct {
    std::string name;
    std::optional<OutboxRow> row;
    bool found;
  } cases[] = {
      {"one attempt", OutboxRow{}, true},
      {"three attempts", row_where([](OutboxRow& r) { r.attempts = 3; }), true},
      {"not yet attempted", row_where([](OutboxRow& r) { r.attempts = 0; }), false},
      {"another account", row_where([](OutboxRow& r) { r.account = "someone-else"; }), false},
      {"the private text kept",
       row_where([](OutboxRow& r) { r.payload = R"({"prompt":"synthetic-private-content"})"; }), false},
      {"already delivered", row_where([](OutboxRow& r) { r.receipt = "{}"; }), false},
      {"no row", std::nullopt, false},
  };
  for (const auto& item : cases) {
    test::TempDir dir;
    const fs::path outbox = outbox_with(dir, item.row);
    Json answer;
    const test::Outcome outcome = test::outcome_of([&] {
      // The deadline is kept to 300 ms because a row that never qualifies can be waited on until
      // then.
      answer = combined_offline_report(outbox, "combined-occurrence", "combined-account",
                                       Clock::now() + std::chrono::milliseconds(300));
    });
    if (item.found) {
      EXPECT_EQ(outcome, test::Outcome{}) << item.name;
      // The answer carries the attempt count and nothing else from the row, neither the account
      // nor the payload.
      EXPECT_EQ(answer, (Json{{"attempts", item.row->attempts}})) << item.name;
    } else {
      EXPECT_EQ(outcome, (test::Outcome{"RuntimeError", refused})) << item.name;
    }
  }
  // No database at all: waited for until the deadline, never made.
  test::TempDir dir;
  EXPECT_EQ(test::outcome_of([&] {
              combined_offline_report(dir / "absent" / "outbox.sqlite3", "combined-occurrence", "combined-account",
                                      Clock::now() + std::chrono::milliseconds(200));
            }),
            (test::Outcome{"RuntimeError", refused}));
}

TEST(CombinedPhaseReceipts, AreWrittenOnceWholeAndPrivateAndOnlyForAPassedPhase) {
  test::TempDir dir;
  const Json record = {{"ok", true}, {"phase", "draw"}, {"drawing_sha256", std::string(64, 'a')}};
  write_phase_receipt(dir.path(), record);
  const fs::path path = dir / "combined-draw.json";
  // Pins the exact bytes: two spaces of indent and one line break at the end.
  EXPECT_EQ(test::slurp(path), record.dump(2) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_phase_receipt(dir.path(), "draw"), record);
  // Never written twice, so a later phase reads what the earlier one proved.
  EXPECT_NE(test::outcome_of([&] {
              // This record lacks the digest, so the read after it can tell whether the first
              // receipt was kept or overwritten.
              write_phase_receipt(dir.path(), {{"ok", true}, {"phase", "draw"}});
            }),
            test::Outcome{});
  EXPECT_EQ(read_phase_receipt(dir.path(), "draw"), record);
  // A failed phase, or one that is not a phase, writes nothing.
  for (const Json& refused : {Json{{"ok", false}, {"phase", "queued-restart"}}, Json{{"ok", true}, {"phase", "other"}},
                              Json{{"ok", 1}, {"phase", "queued-restart"}}, Json{{"phase", "queued-restart"}}}) {
    // The ok member has to be the boolean true: the number 1 is refused, and so is a record
    // without it.
    EXPECT_EQ(test::outcome_of([&] { write_phase_receipt(dir.path(), refused); }).kind, "ValueError") << refused;
  }
  EXPECT_FALSE(fs::exists(dir / "combined-queued-restart.json"));
  // A planted link is neither written through nor read.
  test::spit(dir / "elsewhere.json", "{}");
  // The link carries the receipt's own name and leads to a real file, so a write that followed it
  // would change that file and a read that followed it would return an empty object.
  fs::create_symlink(dir / "elsewhere.json", dir / "combined-queued-restart.json");
  EXPECT_NE(test::outcome_of([&] {
              write_phase_receipt(dir.path(), {{"ok", true}, {"phase", "queued-restart"}});
            }),
            test::Outcome{});
  EXPECT_EQ(test::slurp(dir / "elsewhere.json"), "{}");
  // A link is answered as if there were no receipt, not with an exception.
  EXPECT_EQ(read_phase_receipt(dir.path(), "queued-restart"), std::nullopt);
  // A folder its writer may not write to refuses the receipt.
  fs::create_directory(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0555);
  // Runs without privileges because root may write into a folder of mode 0555, and the refusal
  // would then not happen.
  EXPECT_EQ(test::outcome_as_unprivileged([&] {
              write_phase_receipt(dir / "locked", {{"ok", true}, {"phase", "preference-restart"}});
            }).kind,
            "PermissionError");
  EXPECT_FALSE(fs::exists(dir / "locked" / "combined-preference-restart.json"));
}

// The job's status record once it ended ("done" or "failed", with its error).
Json run_job(jobs::JobQueue& queue, const Json& payload) {
  const std::string id = queue.enqueue(payload);
  // Gives the job 60 seconds to end.
  return queue.wait(id, 60.0);
}

TEST(SwappableJobBody, ReplacesTheBodyUnderItsLockAndRestoresItOnEveryPath) {
  // Atomic because the queue runs the body on a thread other than the one that reads the count
  // here.
  std::atomic<int> originals{0};
  SwappableJobBody holder([&](const Json&, jobs::JobContext&) {
    ++originals;
    return Json::object();
  });
  // The queue takes the body once, before any replacement. A later swap still reaches it, so what
  // body() returns must look up the current body at each run. The holder is declared first and so
  // outlives the queue that uses it.
  jobs::JobQueue queue(holder.body());
  const Json run = {
      {"kind", "run"},
      {"graph",
       {{"nodes", {{{"id", "scribble-white"}}, {{"id", "synthetic-source"}}, {{"id", "scribble-connected"}}}}}}};
  EXPECT_EQ(run_job(queue, run)["status"], "done");
  EXPECT_EQ(originals, 1);
  {
    // The returned object must be kept under a name: the original body comes back when it is
    // destroyed, at the end of this block.
    const auto replaced = holder.replace(synthetic_failure_body());
    const Json failed = run_job(queue, run);
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_NE(failed.dump().find("Synthetic local fixture failure"), std::string::npos) << failed;
    // Unchanged, so the original did not run beside its replacement.
    EXPECT_EQ(originals, 1);
  }
  EXPECT_EQ(run_job(queue, run)["status"], "done");
  EXPECT_EQ(originals, 2);
  // A phase that fails while the body is replaced still puts it back.
  EXPECT_EQ(test::outcome_of([&] {
              // The throw leaves the scope early, and unwinding destroys the guard just as a
              // normal exit would.
              const auto replaced = holder.replace(synthetic_failure_body());
              throw RuntimeError("Native Queue did not submit its actual chosen report");
            }).kind,
            "RuntimeError");
  EXPECT_EQ(run_job(queue, run)["status"], "done");
  EXPECT_EQ(originals, 3);
  queue.close();
}

TEST(SwappableJobBody, SwapsWhileOtherThreadsRunTheBodyWithoutARace) {
  std::atomic<int> originals{0};
  SwappableJobBody holder([&](const Json&, jobs::JobContext&) {
    ++originals;
    return Json::object();
  });
  jobs::JobQueue queue(holder.body());
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      // The guard dies at the end of each round, so the loop alternates between replacing the body
      // and restoring it while jobs run.
      const auto replaced = holder.replace([](const Json&, jobs::JobContext&) { return Json{{"swapped", true}}; });
      std::this_thread::yield();
    }
  });
  // A job may meet either body. Both return an object, so each job must end as done, whichever it
  // met; how many met the original is left open.
  for (int index = 0; index < 50; ++index) {
    const Json done = run_job(queue, Json::object());
    EXPECT_EQ(done["status"], "done") << done;
  }
  stop = true;
  // The join comes before the count is read. After it no replacement is in force, so the next job
  // must run the original and raise the count by exactly one.
  swapper.join();
  const int before = originals;
  EXPECT_EQ(run_job(queue, Json::object())["status"], "done");
  EXPECT_EQ(originals, before + 1);
  queue.close();
}

TEST(SyntheticFailureBody, FailsTheSeededRunLocallyAndAnythingElseAsUnexpected) {
  const Json seeded = {
      {"nodes", {{{"id", "scribble-white"}}, {{"id", "synthetic-source"}}, {{"id", "scribble-connected"}}}}};
  // Holds the three expected nodes and one more, so finding the expected ids is not enough.
  Json extra = seeded;
  extra["nodes"].push_back({{"id", "other"}});
  // Still three nodes, but with one id repeated and the source gone, so a count of three is not
  // enough either.
  Json twice = seeded;
  twice["nodes"][1]["id"] = "scribble-white";
  // Just the run of the seeded graph gets the local failure. Another kind, no kind, other nodes,
  // an object in place of the node list and a payload that is no object are all reported as
  // unexpected.
  const struct {
    Json payload;
    test::Outcome outcome;
  } cases[] = {
      {{{"kind", "run"}, {"graph", seeded}}, {"OSError", "Synthetic local fixture failure"}},
      {{{"kind", "preview"}, {"graph", seeded}}, {"RuntimeError", "Unexpected combined-fixture execution"}},
      {{{"graph", seeded}}, {"RuntimeError", "Unexpected combined-fixture execution"}},
      {{{"kind", "run"}, {"graph", extra}}, {"RuntimeError", "Unexpected combined-fixture execution"}},
      {{{"kind", "run"}, {"graph", twice}}, {"RuntimeError", "Unexpected combined-fixture execution"}},
      {{{"kind", "run"}, {"graph", {{"nodes", Json::object()}}}},
       {"RuntimeError", "Unexpected combined-fixture execution"}},
      {Json::array(), {"RuntimeError", "Unexpected combined-fixture execution"}},
  };
  // The failure body is installed from the start here, with no replacement, so each job below
  // meets it directly.
  SwappableJobBody holder(synthetic_failure_body());
  jobs::JobQueue queue(holder.body());
  for (const auto& item : cases) {
    const Json done = run_job(queue, item.payload);
    EXPECT_EQ(done["status"], "failed") << item.payload;
    // Searches the whole record as text, so the test does not depend on which member carries the
    // error.
    EXPECT_NE(done.dump().find(item.outcome.message), std::string::npos) << done;
  }
  queue.close();
}

}  // namespace
}  // namespace tessary::qualification
