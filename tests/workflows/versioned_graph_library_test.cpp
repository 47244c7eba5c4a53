// The version history: texts and digests, saves and their rows, autosave,
// milestones, restores, deletion, old and foreign databases, crashes, a
// refusing disk and two processes at once.
#include "workflows/versioned_graph_library.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "graph/graph_payload.hpp"
#include "image_io/image_ownership.hpp"
#include "support/test_support.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

// Sixty-four lowercase hex digits, the shape the ownership walk accepts as an image hash. The
// value is no real digest, so a test can look for it by content alone.
const std::string SHA = std::string(64, 'b');

// Runs one statement on the database and returns the first column of each
// row as text.
std::vector<std::string> query(const fs::path& database, const std::string& sql) {
  // sqlite3_open creates a missing file once something is written, and ForeignAndOlderDatabases
  // relies on this to build its databases from nothing.
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, so it is closed on this path too.
    // Closing a null handle does nothing.
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << database;
    return out;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    // A failed prepare leaves `statement` null: the loop below is skipped, finalizing null does
    // nothing, and the caller gets an empty result beside the reported failure.
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  // An UPDATE, INSERT or CREATE does its work in the first step and yields no row, so the same
  // helper both changes the database and reads it. Only the first statement of `sql` is compiled,
  // which is why callers set `user_version` in a call of its own.
  while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement, 0);
    // A NULL column becomes the text "NULL", which the parent checks compare against. The text is
    // copied here because SQLite's pointer only lasts until the next step.
    out.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

// Fixture giving each test its own directory, a clock that moves only through `advance`, and
// workflow ids counted up from "w1". The library reads clock and counter through lambdas holding
// `this`, so changes to `now` take effect on its next call.
class HistoryTest : public ::testing::Test {
 protected:
  // Builds one more library over the same directory. It shares the fixture's clock and id counter,
  // so two libraries in one process draw different ids.
  VersionedGraphLibrary make() {
    return VersionedGraphLibrary(
        root, [this] { return now; }, [this] { return "w" + std::to_string(++ids); });
  }
  // A document as the autosave route hands it over, parsed beside its JSON.
  static ParsedWorkflow parsed(const Json& document) { return parsed_workflow(document); }
  // With an empty `id` the member is left out altogether rather than stored as "", because a
  // document without an id is saved as a new workflow.
  static Json graph(const std::string& name, const std::string& id = "") {
    Json out{{"name", name}, {"nodes", Json::array({Json{{"id", "n1"}, {"type", "load"}}})}, {"edges", Json::array()}};
    if (!id.empty()) out["id"] = id;
    return out;
  }
  // Rows come oldest first, so index 0 is the first version and `back()` the newest. `versions()`
  // answers the other way round, newest first.
  std::vector<std::string> rows(const std::string& column, const std::string& workflow) {
    return query(root / ".versions.sqlite",
                 "SELECT " + column + " FROM versions WHERE workflow_id = '" + workflow + "' ORDER BY sequence");
  }
  // A negative duration turns the clock back, which the first save test uses to put it behind the
  // stored time.
  void advance(std::chrono::milliseconds by) { now += by; }

  test::TempDir temp{"history"};
  fs::path root = temp / "graphs";
  // The milliseconds matter: a save that may not reuse this time shows up as .418 in the expected
  // text.
  core::TimePoint now = core::parse_iso_time("2025-03-04T09:15:02.417Z");
  int ids = 0;
  // Declared last because members are initialised in order and `make()` reads `root`. Constructing
  // it leaves the disk alone; the ownership test checks that `root` does not exist before the
  // first save.
  VersionedGraphLibrary history = make();
};

TEST(HistoryTexts, FixedGraphGivesFixedTextsAndDigests) {
  // The `note` value has the form of a hash but sits under another key, so it must stay out of the
  // hashes. The two paths and the nested image give the sorting something to reorder.
  const Json graph = Json::parse(
      R"({"name": "Ünïcode", "saved_at": "x", "_save_revision": 3, "b": [1, 2.5, 1e20],
          "nodes": [{"params": {"path": "/m/b.png", "image": {"content_sha256": ")" +
      SHA + R"(", "path": "/m/a.png"}, "note": ")" + std::string(64, 'c') + R"("}}], "edges": []})");
  const std::string content = content_text(graph);
  // Content text has its keys sorted at each level, no spaces, and neither `saved_at` nor
  // `_save_revision`. Non-ASCII letters stay as they are, and 1e20 is written as 1e+20. Digests
  // are taken over these exact bytes, so a change of formatting would make stored digests stop
  // matching.
  EXPECT_EQ(content,
            R"({"b":[1,2.5,1e+20],"edges":[],"name":"Ünïcode","nodes":[{"params":{"image":{"content_sha256":")" + SHA +
                R"(","path":"/m/a.png"},"note":")" + std::string(64, 'c') + R"(","path":"/m/b.png"}}]})");
  EXPECT_EQ(content_digest(graph), core::sha256_hex(content));
  // `saved_at` and the client's revision never count.
  Json other = graph;
  other["saved_at"] = "y";
  other.erase("_save_revision");
  EXPECT_EQ(content_digest(other), content_digest(graph));
  // The snapshot is the text to restore from, so it keeps the document's member order and
  // `saved_at` and drops only the client's revision.
  const std::string snapshot = snapshot_text(graph);
  // rfind with position 0 can match only at the start, so this is a prefix test. The prefix also
  // fixes the separators: a space after each colon and comma, unlike the content text.
  EXPECT_EQ(snapshot.rfind(R"({"name": "Ünïcode", "saved_at": "x", "b": [1, 2.5, 1e+20], )", 0), 0u) << snapshot;
  EXPECT_EQ(snapshot.find("_save_revision"), std::string::npos);
  EXPECT_EQ(hashes_text(graph), "[\"" + SHA + "\"]");
  EXPECT_EQ(image_io::referenced_image_hashes(graph), std::set<std::string>{SHA});
  // The two lists are joined by a NUL byte before hashing, so the boundary between them counts.
  // The explicit length 5 (2 + 1 + 2) is needed because a string built from the bare literal would
  // end at the NUL.
  EXPECT_EQ(ownership_digest("[]", "[]"), core::sha256_hex(std::string("[]\0[]", 5)));
  // Path lists escape non-ASCII characters, where the content text keeps them. The stored
  // ownership digest covers this text, so the two styles are not interchangeable.
  Json unicode_path{{"path", "/m/é.png"}};
  EXPECT_EQ(paths_text(unicode_path), "[\"/m/\\u00e9.png\"]");

  // The ownership walk goes 100,000 levels deep without recursion.
  Json deep{{"content_sha256", SHA}};
  for (int i = 0; i < 100000; ++i) {
    // Each round wraps the document in one more array. Moving it in keeps the round cheap; a copy
    // would walk the whole nesting each time.
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  // With 64 KiB of stack for 100,000 levels there is less than one byte per level, so a walk that
  // called itself for each level could not finish.
  test::run_with_stack(64 * 1024, [&] { EXPECT_EQ(image_io::referenced_image_hashes(deep).size(), 1u); });
}

TEST(HistoryTexts, OwnershipWalkOverDecodedValuesCountsMappingsAndRecordsOnly) {
  const std::string other = std::string(64, 'c');
  core::Mapping mapping;
  // The one member of this mapping that counts: the key is `content_sha256` and the value is 64
  // lowercase hex digits.
  mapping.set("content_sha256", SHA);
  mapping.set("prompt", other);                                                     // another key: ignored
  mapping.set("upper", core::Mapping{{{"content_sha256", std::string(64, 'A')}}});  // not lowercase
  // A record's fields are read like mapping members: the 'd' hash counts through its key, while
  // `path` holds a hash-shaped text that must be ignored.
  core::Record record{"ImageResult", {{"content_sha256", std::string(64, 'd')}, {"path", other}}};
  // One hash lies in a record inside a tuple, one in a plain mapping and one in a frozen
  // dictionary, so the walk has to enter each kind of container to find all three.
  core::Value deep = core::List{core::Tuple{{core::Value(record)}}, core::Value(mapping),
                                core::FrozenDict(core::Pairs{{"content_sha256", std::string(64, 'e')}})};
  // Values are only built this deep in code (the readers refuse deeper
  // input long before): deep enough to cross every limit.
  for (std::size_t i = 0; i < 4 * core::MAX_VALUE_DEPTH; ++i) {
    core::List outer;
    outer.push_back(std::move(deep));
    deep = core::Value(std::move(outer));
  }
  test::run_with_stack(64 * 1024, [&] {
    // SHA, 'd' and 'e' are found. The 'c' text sits under other keys and the 'A' hash is
    // uppercase, so neither appears.
    EXPECT_EQ(image_io::referenced_image_hashes(deep),
              (std::set<std::string>{SHA, std::string(64, 'd'), std::string(64, 'e')}));
  });
}

TEST(HistoryTexts, CredentialMembersAreRefusedUnlessEmpty) {
  // Each pair holds the parameters of one node and whether saving accepts them. An empty string,
  // zero, null or false carries no secret and passes. A longer name ending in `api_key` is
  // refused, as is a member nested in an array. `provider_keys` is refused with an object,
  // `api_keys` with plain text is not, and words inside a prompt's value do not count.
  const std::vector<std::pair<Json, bool>> cases = {
      {Json{{"api_key", ""}}, true},
      {Json{{"password", 0}}, true},
      {Json{{"Credentials", nullptr}}, true},
      {Json{{"access_token", false}}, true},
      {Json{{"openai_api_key", "sk"}}, false},
      {Json{{"x", Json::array({Json{{"Authorization", "b"}}})}}, false},
      {Json{{"provider_keys", Json{{"a", 1}}}}, false},
      {Json{{"api_keys", "text"}}, true},
      {Json{{"prompt", "my password is"}}, true},
  };
  for (const auto& [params, accepted] : cases) {
    Json graph{{"nodes", Json::array({Json{{"params", params}}})}};
    // `message_of` gives an empty text when nothing is thrown, so an empty message means the
    // parameters were accepted.
    EXPECT_EQ(test::message_of<ValueError>([&] { validate_credentials(graph); }).empty(), accepted) << params.dump();
  }
  EXPECT_EQ(test::message_of<ValueError>([&] {
              // The check covers the whole document: a credential at the top level is refused just
              // like one in a node's parameters.
              validate_credentials(Json{{"refresh_token", "t"}});
            }),
            "Remove credential fields before saving this workflow. Keep keys in Settings.");
}

TEST_F(HistoryTest, SavesRecordOneRowPerContentAndKeepSavedAtIncreasing) {
  const Json first = history.save(parsed(graph("Portrait")));
  const std::string a = first["id"];
  // History holds whole workflow documents, so the database and its lock file are readable and
  // writable by their owner alone.
  EXPECT_EQ(test::mode_of(root / ".versions.sqlite"), 0600u);
  EXPECT_EQ(test::mode_of(root / ".versions.lock"), 0600u);
  EXPECT_EQ(query(root / ".versions.sqlite", "PRAGMA user_version"), std::vector<std::string>{"2"});
  EXPECT_EQ(rows("kind", a), std::vector<std::string>{"save"});

  // Same content: no new row, but the file is written with a later time even
  // when the clock runs behind.
  advance(std::chrono::milliseconds(-5000));
  HistorySaveOptions expected;
  // `expected` is the `saved_at` the client last saw. The save goes ahead only while the stored
  // file still carries that time.
  expected.expected = first["saved_at"].get<std::string>();
  const Json second = history.save(parsed(first), expected);
  // The clock now reads 09:14:57.417, before the stored 09:15:02.417. The save therefore takes the
  // stored time plus one millisecond, .418, so that each save of a workflow has a time of its own
  // for `expected` to match.
  EXPECT_EQ(second["saved_at"], "2025-03-04T09:15:02.418Z");
  EXPECT_EQ(rows("kind", a).size(), 1u);
  // An outdated `expected` is refused and changes nothing.
  test::expect_error<HistoryConflict>([&] { history.save(parsed(first), expected); },
                                      "This workflow was saved elsewhere. Reopen it or save a separate copy.");
  HistorySaveOptions needs_revision;
  // With `require_revision` a save that brings no `expected` is refused, instead of overwriting a
  // state the client never named.
  needs_revision.require_revision = true;
  test::expect_error<HistoryConflict>(
      [&] { history.save(parsed(first), needs_revision); },
      "This workspace has no saved revision. Reopen the saved workflow or use Save As to keep both states.");

  // Another name makes a new workflow whose first row has no parent; a case
  // change of the own name meets the old workflow as another owner.
  advance(std::chrono::hours(1));
  // The copy still carries the id of the first workflow. The changed name alone makes the save
  // draw a new id and leave the old workflow's rows as they are.
  Json renamed = second;
  renamed["name"] = "Portrait 2";
  const std::string b = history.save(parsed(renamed))["id"];
  EXPECT_NE(b, a);
  EXPECT_EQ(rows("parent_id", b), std::vector<std::string>{"NULL"});
  EXPECT_EQ(rows("kind", a).size(), 1u);
  Json lower = second;
  // Names are compared without regard to case when looking for a conflict, but the change from
  // "Portrait" still counts as a rename. The document would become a new workflow, and the old one
  // already holds that name.
  lower["name"] = "portrait";
  test::expect_error<GraphNameConflictError>([&] { history.save(parsed(lower)); },
                                             "A workflow named \"portrait\" already exists");
  // A refused save must leave no pending row, or the next open would try to reconcile a save that
  // never happened.
  EXPECT_TRUE(query(root / ".versions.sqlite", "SELECT workflow_id FROM pending").empty());

  // Changed content adds a child row.
  Json changed = history.load(a);
  changed["nodes"].push_back(Json{{"id", "n2"}, {"type", "load"}});
  history.save(parsed(changed));
  // This local hides the fixture's id counter of the same name for the rest of the test.
  const auto ids = rows("version_id", a);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(rows("parent_id", a)[1], ids[0]);
}

TEST_F(HistoryTest, FileOlderThanHistoryGetsABaselineRow) {
  GraphLibrary plain(root, [this] { return now; });
  // The plain library writes the file without touching the history, which leaves a workflow with a
  // file and no rows.
  plain.save(graph("Old", "old"));
  Json changed = graph("Old", "old");
  changed["nodes"] = Json::array();
  history.save(parsed(changed));
  // The history save first records the existing file as a row, then the new content as its child.
  // Without the first row the old state would be lost once the file is replaced.
  EXPECT_EQ(rows("kind", "old"), (std::vector<std::string>{"save", "save"}));
  EXPECT_EQ(rows("parent_id", "old")[1], rows("version_id", "old")[0]);
}

TEST_F(HistoryTest, AutosaveCapturesWithoutWritingTheFile) {
  // Autosave continues an existing named save, so an id without a file is refused like a changed
  // one. It does not create the workflow.
  test::expect_error<HistoryConflict>([&] { history.autosave(parsed(graph("New", "nope")), std::string("x")); },
                                      "The named save changed. Reopen it before automatic saving resumes.");
  const Json saved = history.save(parsed(graph("Draft")));
  const std::string id = saved["id"];
  const std::string file = test::slurp(root / (id + ".json"));
  const std::string at = saved["saved_at"];
  // The content equals the newest row, so nothing is added and the answer names the row that
  // already holds it.
  Json unchanged = history.autosave(parsed(saved), at);
  EXPECT_EQ(unchanged["captured"], false);
  EXPECT_EQ(unchanged["version_id"], rows("version_id", id)[0]);

  Json edited = saved;
  edited["nodes"].push_back(Json{{"id", "n9"}, {"type", "load"}});
  const Json captured = history.autosave(parsed(edited), at);
  EXPECT_EQ(captured["captured"], true);
  EXPECT_EQ(rows("kind", id), (std::vector<std::string>{"save", "auto"}));
  // The unsaved edit now lives only in the history. The named file keeps its bytes, and so its
  // `saved_at`, which is why `at` stays valid for further autosaves.
  EXPECT_EQ(test::slurp(root / (id + ".json")), file);
  test::expect_error<HistoryConflict>(
      [&] { history.autosave(parsed(edited), std::string("2000-01-01T00:00:00.000Z")); },
      "The named save changed. Reopen it before automatic saving resumes.");
  // The named save of the captured content turns the "auto" row into "save".
  history.save(parsed(edited));
  // Still two rows: saving content that an autosave already captured promotes that row instead of
  // storing the content twice.
  EXPECT_EQ(rows("kind", id), (std::vector<std::string>{"save", "save"}));

  // Off: nothing recorded, not even a baseline.
  history.set_settings(Json{{"autosave_minutes", 0}, {"milestone_hours", 2}});
  GraphLibrary(root, [this] { return now; }).save(graph("Plain", "plain"));
  // With zero minutes the answer has no `version_id`, since no row was looked up or made. The time
  // passed matches the file, so the setting is the only reason for not capturing.
  EXPECT_EQ(history.autosave(parsed(history.load("plain")), history.load("plain")["saved_at"].get<std::string>()),
            (Json{{"captured", false}}));
  EXPECT_TRUE(rows("kind", "plain").empty());
}

TEST_F(HistoryTest, AutosaveReadsIdAndNameFromTheDocumentNotFromAReadersDefaults) {
  // A reader names a graph without an id "untitled" and one without a name
  // "Untitled": neither may reach the workflow of that id.
  GraphLibrary(root, [this] { return now; }).save(graph("Untitled", "untitled"));
  // The right `saved_at` is passed on purpose, so that only the check of id or name can refuse the
  // two calls below.
  const std::string at = history.load("untitled")["saved_at"];
  test::expect_error<ValueError>([&] { history.autosave(parsed(graph("Untitled")), at); },
                                 "Graph identifier contains unsafe characters");
  Json nameless = graph("Untitled", "untitled");
  nameless.erase("name");
  test::expect_error<TypeError>([&] { history.autosave(parsed(nameless), at); }, "Graph name must be text");
  // The refused calls left no row behind, not even a baseline for the file that the plain library
  // wrote.
  EXPECT_EQ(history.versions("untitled")["versions"], Json::array());
}

TEST_F(HistoryTest, SaveReadsIdAndNameFromTheDocumentNotFromAReadersDefaults) {
  // A reader names a graph without an id "untitled" and one without a name
  // "Untitled": a named save takes neither for the document's.
  history.save(parsed(graph("Untitled", "untitled")));
  // File and version ids are taken before the refused saves, to show afterwards that neither the
  // document nor its history moved.
  const std::string file = test::slurp(root / "untitled.json");
  const auto versions = rows("version_id", "untitled");
  // Without an id the save makes a new workflow, so the name is taken.
  test::expect_error<GraphNameConflictError>([&] { history.save(parsed(graph("Untitled"))); },
                                             "A workflow named \"Untitled\" already exists");
  Json nameless = graph("Changed", "untitled");
  // The id points at the stored workflow and only the name is missing. If "Untitled" were filled
  // in, this would pass as an ordinary save and replace the file.
  nameless.erase("name");
  test::expect_error<TypeError>([&] { history.save(parsed(nameless)); }, "Graph name must be text");
  EXPECT_EQ(test::slurp(root / "untitled.json"), file);
  EXPECT_EQ(rows("version_id", "untitled"), versions);
  // A free name without an id gets a generated id, never the reader's default.
  EXPECT_NE(history.save(parsed(graph("Other")))["id"], "untitled");
}

TEST_F(HistoryTest, SettingsAndMilestonesFollowTheClock) {
  EXPECT_EQ(history.settings(), (Json{{"autosave_minutes", 10}, {"milestone_hours", 2.0}}));
  // Both members are required and no others. A boolean is not taken as a number, the range ends at
  // 1000000, and minutes must be whole. Hours may be fractions, as the 0.5 further down shows.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"autosave_minutes", 1}}, "Provide both saving intervals"},
      {Json{{"autosave_minutes", 1}, {"milestone_hours", 1}, {"x", 1}}, "Provide both saving intervals"},
      {Json{{"autosave_minutes", true}, {"milestone_hours", 1}},
       "Choose a finite interval between zero (Off) and 1000000"},
      {Json{{"autosave_minutes", -1}, {"milestone_hours", 1}},
       "Choose a finite interval between zero (Off) and 1000000"},
      {Json{{"autosave_minutes", 1}, {"milestone_hours", 1000001}},
       "Choose a finite interval between zero (Off) and 1000000"},
      {Json{{"autosave_minutes", 1.5}, {"milestone_hours", 1}}, "Autosave minutes must be a whole number"},
  };
  for (const auto& [values, message] : refused)
    test::expect_error<ValueError>([&] { history.set_settings(values); }, message);

  const std::string id = history.save(parsed(graph("Timed")))["id"];
  const Json before = history.versions(id);
  ASSERT_FALSE(before["candidate"].is_null());
  // The candidate is the version waiting to become a milestone. Its deadline is the time of the
  // save plus the default two hours: 2 x 3600 = 7200 seconds.
  EXPECT_DOUBLE_EQ(before["candidate"]["deadline"].get<double>(), core::epoch_seconds(now) + 7200.0);
  advance(std::chrono::hours(2));
  // Asking for the versions settles what has fallen due. The clock stands exactly on the deadline,
  // so reaching it is enough and it need not be passed.
  const Json after = history.versions(id);
  EXPECT_TRUE(after["candidate"].is_null());
  EXPECT_EQ(after["versions"][0]["milestone"], "Automatic Milestone");

  // A hand-named version keeps its name; shorter hours move the deadline.
  Json changed = history.load(id);
  // New content gives a new row and with it a new candidate, since the previous one has already
  // become a milestone.
  changed["nodes"] = Json::array();
  history.save(parsed(changed));
  const std::string newest = history.versions(id)["versions"][0]["version_id"];
  // Spaces around the name are trimmed, so "Final" is what gets stored. Three hours later the
  // deadline has passed, and the given name must not be replaced by the automatic one.
  history.name_milestone(id, newest, Json("  Final  "));
  advance(std::chrono::hours(3));
  EXPECT_EQ(history.versions(id)["versions"][0]["milestone"], "Final");
  // A name of spaces is empty after trimming and is refused.
  test::expect_error<ValueError>([&] { history.name_milestone(id, newest, Json(" ")); },
                                 "Enter a milestone name of at most 200 characters");
  // Control characters are refused by naming and by a save alike, and the
  // refused save records nothing.
  const std::string control = "A milestone name cannot contain control characters";
  test::expect_error<ValueError>([&] { history.name_milestone(id, newest, Json(std::string(1, '\0'))); }, control);
  EXPECT_EQ(history.versions(id)["versions"][0]["milestone"], "Final");
  const std::size_t rows_before = history.versions(id)["versions"].size();
  Json with_control = changed;
  with_control["nodes"].push_back(Json{{"id", "refused"}, {"type", "load"}});
  HistorySaveOptions control_milestone;
  // The escape ends before the "t", which is no hex digit, so the name holds one control character
  // in its middle, where trimming cannot remove it.
  control_milestone.milestone = "Take\x01two";
  test::expect_error<ValueError>([&] { history.save(parsed(with_control), control_milestone); }, control);
  // The refused document had new content, so a row written ahead of the name check would show up
  // in this count.
  EXPECT_EQ(history.versions(id)["versions"].size(), rows_before);
  changed["nodes"].push_back(Json{{"id", "z"}, {"type", "load"}});
  history.save(parsed(changed));
  history.set_settings(Json{{"autosave_minutes", 5}, {"milestone_hours", 0.5}});
  // The waiting candidate follows the new setting at once. The clock has not moved since its save,
  // so the deadline is now plus 0.5 x 3600 = 1800 seconds.
  EXPECT_DOUBLE_EQ(history.versions(id)["candidate"]["deadline"].get<double>(), core::epoch_seconds(now) + 1800.0);
  history.set_settings(Json{{"autosave_minutes", 5}, {"milestone_hours", 0}});
  // Zero hours turns automatic milestones off, and a candidate that was already waiting goes as
  // well.
  EXPECT_TRUE(history.versions(id)["candidate"].is_null());
}

// A workflow saved twice, the first version to restore, the head, and
// unsaved work on screen.
struct RestoreScene {
  Json v1;
  std::string id;
  std::string first_version;
  // The content digest of the published file, which a restore must name to show it was reviewed
  // against the current state. Optional because a deleted or damaged workflow has no head.
  std::optional<std::string> head;
  Json on_screen;
};

// Builds the scene through the library it is given, so both saves use the calling test's clock. It
// expects a history in which the name of `first` is still free.
RestoreScene restore_scene(VersionedGraphLibrary& history, const Json& first) {
  RestoreScene scene;
  scene.v1 = history.save(parsed_workflow(first));
  scene.id = scene.v1["id"];
  // Must be read before the second save: the list is newest first, and index 0 is the first
  // version only while it is the sole row.
  scene.first_version = history.versions(scene.id)["versions"][0]["version_id"];
  Json v2 = scene.v1;
  v2["nodes"] = Json::array();
  history.save(parsed_workflow(v2));
  scene.head = history.versions(scene.id)["head"].get<std::string>();
  scene.on_screen = history.load(scene.id);
  // This node exists in memory only, so its content matches no row and a restore has to preserve
  // it.
  scene.on_screen["nodes"].push_back(Json{{"id", "unsaved"}});
  return scene;
}

TEST_F(HistoryTest, RestoreTokensCommitOnceAndExpire) {
  const auto [v1, id, first_version, head, on_screen] = restore_scene(history, graph("Story"));
  test::expect_error<HistoryConflict>(
      [&] { history.prepare_restore(id, first_version, std::string(64, '0'), std::nullopt, 1); },
      "The saved workflow changed. Review the version again.");
  // Preparing records the work on screen before handing out the token, and ties the token to
  // workspace revision 7. The restore itself waits for the commit.
  const std::string token = history.prepare_restore(id, first_version, head, on_screen, 7);
  EXPECT_EQ(rows("kind", id), (std::vector<std::string>{"save", "save", "before_restore"}));
  // Revision 8 means the screen changed after it was preserved, so publishing now could lose that
  // work. The refusal does not use up the token: the commit with 7 below still succeeds.
  test::expect_error<HistoryConflict>([&] { history.commit_restore(id, first_version, token, 8); },
                                      "The workspace changed after preservation. Review this version again.");
  advance(std::chrono::seconds(1));
  const Json restored = history.commit_restore(id, first_version, token, 7);
  // Digests are compared, not documents, because the restored file gets a new `saved_at`.
  EXPECT_EQ(content_digest(restored), content_digest(v1));
  const auto after_first = rows("kind", id);
  EXPECT_EQ(after_first.back(), "restore");
  // Repeating a commit with the same token, as a client does after a lost answer, returns the same
  // document and adds no row.
  EXPECT_EQ(history.commit_restore(id, first_version, token, 7), restored);
  EXPECT_EQ(rows("kind", id), after_first);

  // The digest of the restored document serves as the head here, since that is what the file now
  // holds.
  const std::string late = history.prepare_restore(id, first_version, content_digest(restored), std::nullopt, 1);
  // One second more than five minutes, which is past the life of a restore token.
  advance(std::chrono::seconds(301));
  test::expect_error<HistoryConflict>([&] { history.commit_restore(id, first_version, late, 1); },
                                      "Restore review expired. Review this version again.");
}

TEST_F(HistoryTest, OneCallRestoreKeepsTheWorkOnScreenBeforePublishing) {
  const auto [v1, id, first_version, head, on_screen] = restore_scene(history, graph("Story"));
  // The same unsaved work under another id. Preserving it here would file it in the wrong
  // workflow's history.
  Json elsewhere = on_screen;
  elsewhere["id"] = "another";

  test::expect_error<HistoryConflict>([&] { history.restore(id, first_version, std::string(64, '0'), on_screen); },
                                      "The saved workflow changed. Review this version again before restoring.");
  test::expect_error<HistoryConflict>([&] { history.restore(id, first_version, head, elsewhere); },
                                      "The current workspace belongs to another workflow.");
  // Both refusals come before anything is written: neither left a `before_restore` row.
  EXPECT_EQ(rows("kind", id), (std::vector<std::string>{"save", "save"}));

  const Json restored = history.restore(id, first_version, head, on_screen);
  EXPECT_EQ(content_digest(restored), content_digest(v1));
  EXPECT_EQ(content_digest(history.load(id)), content_digest(v1));
  // The order matters: the work on screen is recorded before the old version is published, so a
  // failure in between cannot lose it.
  EXPECT_EQ(rows("kind", id), (std::vector<std::string>{"save", "save", "before_restore", "restore"}));

  // A publish that fails (the deleted workflow's name now belongs to another)
  // still keeps the work on screen.
  ASSERT_TRUE(history.remove(id));
  // Deleting freed the name "Story", and this new workflow takes it, so publishing the old one
  // again must fail.
  history.save(parsed(graph("Story")));
  const std::size_t kept = rows("kind", id).size();
  EXPECT_FALSE(test::message_of<GraphNameConflictError>([&] {
                 history.restore(id, first_version, std::nullopt, on_screen);
               }).empty());
  // Exactly one row more: the preserved work stays although the restore failed, and there is no
  // `restore` row for a document that was never published.
  EXPECT_EQ(rows("kind", id).size(), kept + 1);
  EXPECT_EQ(rows("kind", id).back(), "before_restore");
  EXPECT_FALSE(history.has_current_artifact(id));
}

TEST_F(HistoryTest, DeleteKeepsRowsAndTheWorkflowStaysRestorable) {
  const Json saved = history.save(parsed(graph("Gone")));
  const std::string id = saved["id"];
  EXPECT_TRUE(history.remove(id));
  EXPECT_FALSE(history.has_current_artifact(id));
  const Json state = history.versions(id);
  // No file means no head, and the restore below passes an empty head to match.
  EXPECT_TRUE(state["head"].is_null());
  EXPECT_EQ(state["versions"].size(), 1u);
  // The list names a workflow that exists only in its history, with the name and time of its last
  // save, so a user can still find it.
  EXPECT_EQ(history.history_workflows(),
            (std::vector<Json>{Json{{"id", id}, {"name", "Gone"}, {"saved_at", "2025-03-04T09:15:02.417Z"}}}));
  const std::string version = state["versions"][0]["version_id"];
  const std::string token = history.prepare_restore(id, version, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(history.commit_restore(id, version, token, 0)["name"], "Gone");
  EXPECT_TRUE(history.has_current_artifact(id));
  test::expect_error<GraphNotFoundError>([&] { history.snapshot(id, "nope"); }, "Version does not exist");
}

// A workflow whose file was damaged (a truncated write by another program)
// shows its versions, can have one restored over it, or can be deleted; any
// other save of it still fails with the file's message.
TEST_F(HistoryTest, ADamagedWorkflowIsRestoredOrDeletedFromItsHistory) {
  const Json saved = history.save(parsed(graph("Damaged")));
  const std::string id = saved["id"];
  const fs::path file = root / (id + ".json");
  const std::string whole = test::slurp(file);
  // Half of the text is no longer valid JSON, which is what a write cut short leaves behind.
  test::spit(file, whole.substr(0, whole.size() / 2));

  const Json state = history.versions(id);
  // A damaged file has no readable content to digest, so the head is null as for a deleted
  // workflow. The `damaged` member tells the two apart.
  EXPECT_TRUE(state["head"].is_null());
  EXPECT_EQ(state["damaged"], "Stored graph contains invalid JSON");
  const std::string version = state["versions"].back()["version_id"];
  Json again = saved;
  again["nodes"] = Json::array();
  test::expect_error<ValueError>([&] { history.save(parsed(again)); }, "Stored graph contains invalid JSON");

  // The empty head matches the null one reported above, which is what lets a restore replace a
  // file that ordinary saves refuse to touch.
  const std::string token = history.prepare_restore(id, version, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(content_digest(history.commit_restore(id, version, token, 0)), content_digest(saved));
  EXPECT_EQ(content_digest(history.load(id)), content_digest(saved));
  EXPECT_FALSE(history.versions(id).contains("damaged"));

  // Deleted while damaged: the file goes, the history keeps what it had.
  test::spit(file, "{");
  const std::size_t rows_before = rows("kind", id).size();
  EXPECT_TRUE(history.remove(id));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(rows("kind", id).size(), rows_before);
}

TEST_F(HistoryTest, CleanupKeepsTheLatestAndCurrentSavesAndChecksItsReview) {
  Json document = history.save(parsed(graph("Clean")));
  const std::string id = document["id"];
  for (int i = 0; i < 3; ++i) {
    document["nodes"].push_back(Json{{"id", "x" + std::to_string(i)}, {"type", "load"}});
    // The saved document replaces the local one, so each round builds on the last. With the first
    // save this makes four named rows.
    document = history.save(parsed(document));
  }
  // An autosave after the named save: the newest row is not the current one.
  document["nodes"].push_back(Json{{"id", "auto"}, {"type", "load"}});
  history.autosave(parsed(document), document["saved_at"].get<std::string>());
  const auto ids = rows("version_id", id);  // oldest first
  ASSERT_EQ(ids.size(), 5u);
  // ids[4] is the autosave and newest row, ids[3] the last named save, whose content the file
  // holds. Either one on its own is enough to refuse the selection.
  for (const std::string& kept : {ids[4], ids[3]}) {
    test::expect_error<HistoryConflict>([&] { history.cleanup_selection(id, Json::array({kept})); },
                                        "Keep the latest save and current named save. Select older versions instead.");
  }
  // An empty list, a repeated id and a value that is no list are refused as malformed. An unknown
  // id below is reported as changed history instead, since the row may have been removed
  // meanwhile.
  for (const Json& bad : {Json::array(), Json::array({ids[0], ids[0]}), Json("x")})
    test::expect_error<ValueError>([&] { history.cleanup_selection(id, bad); },
                                   "Select distinct saved versions to review");
  test::expect_error<HistoryConflict>([&] { history.cleanup_selection(id, Json::array({"unknown"})); },
                                      "History changed. Review the selected saves again.");
  // Without a signature and the final `true` the call only reviews: it reports that 5 - 2 = 3 rows
  // would stay and removes nothing.
  const Json review = history.cleanup_selection(id, Json::array({ids[0], ids[1]}));
  EXPECT_EQ(review["retained_versions"], 3);
  EXPECT_EQ(review["versions"].size(), 2u);
  EXPECT_EQ(rows("version_id", id).size(), 5u);
  // A change after the review is caught by the signature.
  document["nodes"].push_back(Json{{"id", "late"}, {"type", "load"}});
  // This adds a sixth row that was not there at the review. The selected rows are the same, so the
  // signature has to cover more than the selection.
  history.autosave(parsed(document), history.load(id)["saved_at"].get<std::string>());
  test::expect_error<HistoryConflict>(
      [&] {
        history.cleanup_selection(id, Json::array({ids[0], ids[1]}), review["signature"].get<std::string>(), true);
      },
      "History changed since review. Review cleanup again.");
  const Json again = history.cleanup_selection(id, Json::array({ids[0], ids[1]}));
  history.cleanup_selection(id, Json::array({ids[0], ids[1]}), again["signature"].get<std::string>(), true);
  // Six rows less two leaves four. The late autosave came after `ids` was read, so its id is taken
  // from the database.
  EXPECT_EQ(rows("version_id", id), (std::vector<std::string>{ids[2], ids[3], ids[4], rows("version_id", id).back()}));
}

TEST_F(HistoryTest, OwnershipVerifiesEveryRow) {
  EXPECT_EQ(history.ownership(), (std::pair<std::set<std::string>, std::set<std::string>>{}));
  EXPECT_FALSE(fs::exists(root));  // nothing created without a database
  Json with_media = graph("Media");
  // The path and the hash sit together in a node's parameters, where the ownership walk collects
  // both.
  with_media["nodes"][0]["params"] = Json{{"image", Json{{"path", "/m/a.png"}, {"content_sha256", SHA}}}};
  const std::string id = history.save(parsed(with_media))["id"];
  const auto [paths, hashes] = history.ownership();
  EXPECT_EQ(hashes, std::set<std::string>{SHA});
  EXPECT_EQ(paths.count("/m/a.png"), 1u);
  // The versions passed in are left out of the answer, which tells what would still be owned
  // without them. The only row is excluded, so no hash remains.
  EXPECT_TRUE(history.ownership({rows("version_id", id)[0]}).second.empty());
  // Only the list changes, so it no longer agrees with the stored `ownership_digest`. An error is
  // the required answer: a shortened list would make media that is still in use look unowned.
  query(root / ".versions.sqlite", "UPDATE versions SET paths = '[\"/other\"]'");
  test::expect_error<HistoryUnavailable>([&] { history.ownership(); },
                                         "Version media ownership is damaged. Cleanup is paused.");
  query(root / ".versions.sqlite", "UPDATE versions SET snapshot = '{}'");
  // The changed snapshot no longer matches the row's digest, so it is refused instead of being
  // handed out for a restore.
  test::expect_error<HistoryUnavailable>([&] { history.snapshot(id, rows("version_id", id)[0]); },
                                         "This version is damaged. The current workflow was preserved.");
}

TEST_F(HistoryTest, ForeignAndOlderDatabases) {
  // No library call has created the directory yet, and SQLite does not create missing directories.
  fs::create_directories(root);
  const fs::path db = root / ".versions.sqlite";
  // A newer format is refused and left exactly as it was.
  query(db, "PRAGMA user_version = 3");
  // The whole file is compared, so even a changed header or an added table would show up as a
  // write to a format this code does not know.
  const std::string bytes = test::slurp(db);
  test::expect_error<HistoryUnavailable>([&] { history.settings(); }, "Workflow history uses an unsupported format");
  EXPECT_EQ(test::slurp(db), bytes);
  fs::remove(db);

  // Version 1 lacking a column with a neutral default: added, stamped 2.
  query(db,
        "CREATE TABLE versions (sequence INTEGER PRIMARY KEY AUTOINCREMENT, version_id TEXT UNIQUE NOT NULL, "
        "workflow_id TEXT NOT NULL, parent_id TEXT, digest TEXT NOT NULL, created_at TEXT NOT NULL, kind TEXT "
        "NOT NULL, milestone TEXT NOT NULL DEFAULT '', snapshot TEXT NOT NULL, paths TEXT NOT NULL, hashes TEXT "
        "NOT NULL, ownership_digest TEXT NOT NULL)");
  query(db, "PRAGMA user_version = 1");
  history.save(parsed(graph("Upgraded")));
  EXPECT_EQ(query(db, "PRAGMA user_version"), std::vector<std::string>{"2"});
  // The table above has no `workflow_name`. The upgrade adds it, and the save that follows fills
  // it in.
  EXPECT_EQ(query(db, "SELECT workflow_name FROM versions"), std::vector<std::string>{"Upgraded"});
  fs::remove(db);

  // Lacking a column that cannot be made up: refused, not restamped.
  query(db, "CREATE TABLE versions (sequence INTEGER PRIMARY KEY, version_id TEXT)");
  query(db, "PRAGMA user_version = 1");
  // The table lacks `digest`, `snapshot` and others whose contents no default could supply, so the
  // upgrade is refused.
  test::expect_error<HistoryUnavailable>([&] { history.settings(); }, "Workflow history uses an unsupported format");
  EXPECT_EQ(query(db, "PRAGMA user_version"), std::vector<std::string>{"1"});
  // The refusal leaves no half-made upgrade behind: no `pending` table has been added to the old
  // database.
  EXPECT_TRUE(query(db, "SELECT name FROM sqlite_master WHERE name = 'pending'").empty());

  // A link in the database's place.
  fs::remove(db);
  // The link's target does not exist. Opening through the link would create it, so the missing
  // file checked below shows the link was not followed.
  fs::create_symlink(temp / "elsewhere.sqlite", db);
  test::expect_error<ValueError>([&] { history.settings(); }, "Graph files cannot be symbolic links");
  EXPECT_FALSE(fs::exists(temp / "elsewhere.sqlite"));
}

TEST_F(HistoryTest, PendingSavesAreReconciledAndAnUnreadableFileOnlyDelaysItsOwn) {
  const std::string id = history.save(parsed(graph("Crash")))["id"];
  // A save that published and then died before its record.
  Json published = history.load(id);
  published["nodes"] = Json::array();
  // A pending row holds the workflow id, the document, the milestone name and the kind: what is
  // needed to write the version later.
  query(root / ".versions.sqlite",
        "INSERT INTO pending VALUES ('" + id + "', '" + core::to_compact_json(published) + "', 'Kept', 'save')");
  // Publishes one second later than the pending copy, so the two differ in `saved_at`. The row is
  // still matched to the file, because that time does not count as content.
  GraphLibrary(root, [this] { return now + std::chrono::seconds(1); }).save(published);
  // A save that died before publishing, and one whose file cannot be read.
  query(root / ".versions.sqlite", "INSERT INTO pending VALUES ('never', '{}', '', 'save')");
  test::spit(root / "broken.json", "{");
  query(root / ".versions.sqlite", "INSERT INTO pending VALUES ('broken', '{}', '', 'save')");

  // Any opening call reconciles what is pending. It has to succeed although one file cannot be
  // read, or a single broken workflow would lock the whole history.
  EXPECT_EQ(history.settings()["autosave_minutes"], 10);
  EXPECT_EQ(rows("milestone", id), (std::vector<std::string>{"", "Kept"}));
  // The finished save got its row and the one without a file was dropped. The unreadable one keeps
  // waiting, since nobody can tell yet whether it was published.
  EXPECT_EQ(query(root / ".versions.sqlite", "SELECT workflow_id FROM pending"), std::vector<std::string>{"broken"});
  EXPECT_TRUE(rows("kind", "never").empty());
}

TEST_F(HistoryTest, ARecordFailingAfterThePublishAnswersTheDocumentAndWaits) {
  const Json first = history.save(parsed(graph("Late")));
  const std::string id = first["id"];
  // The trigger refuses only the row with this milestone. The pending row and the file still go
  // through, so the failure falls exactly between publish and record.
  query(root / ".versions.sqlite",
        "CREATE TRIGGER refuse BEFORE INSERT ON versions WHEN NEW.milestone = 'Late row' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  Json changed = first;
  changed["nodes"] = Json::array();
  HistorySaveOptions options;
  options.milestone = "Late row";
  // The file is already replaced, so the save returns the document instead of throwing. An error
  // would tell the client that nothing was saved.
  const Json published = history.save(parsed(changed), options);
  EXPECT_EQ(history.load(id), published);
  EXPECT_EQ(rows("kind", id).size(), 1u);
  EXPECT_EQ(query(root / ".versions.sqlite", "SELECT workflow_id FROM pending"), std::vector<std::string>{id});
  query(root / ".versions.sqlite", "DROP TRIGGER refuse");
  // With the trigger gone, the next open turns the pending row into a version and keeps the
  // milestone name that was asked for.
  history.settings();
  EXPECT_EQ(rows("milestone", id), (std::vector<std::string>{"", "Late row"}));
  EXPECT_EQ(rows("digest", id).back(), content_digest(published));
}

TEST_F(HistoryTest, CrashesAnywhereInASaveKeepTheDatabaseAndFileWhole) {
  const Json saved = history.save(parsed(graph("Whole")));
  const std::string id = saved["id"];
  const auto check_whole = [&](const std::string& when) {
    EXPECT_EQ(query(root / ".versions.sqlite", "PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << when;
    // The file is the old document or a new one, whole, and after the next
    // open every published file has its row.
    const Json current = history.load(id);
    history.settings();
    EXPECT_EQ(rows("digest", id).back(), content_digest(current)) << when;
  };
  // Killed inside the first write of the save (the pending row's commit).
  Json changed = saved;
  changed["nodes"].push_back(Json{{"id", "first"}, {"type", "load"}, {"pad", std::string(5000, 'p')}});
  {
    // Uses a second library for the save that gets killed, so `history` is free to check the
    // result afterwards.
    test::WriterInsideWrite writer([&] { make().save(parsed(changed)); });
    ASSERT_TRUE(writer.inside_write());
    writer.kill();
  }
  // The pending row is committed before the file is published, so a kill at this point leaves the
  // old document in place.
  EXPECT_EQ(history.load(id)["saved_at"], saved["saved_at"]);
  check_whole("inside the first write");
  // Killed at moments spread over the whole save: inside the file write,
  // between the publish and the record, inside the last commit.
  for (int delay_us = 0; delay_us < 20000; delay_us += 1000) {
    const pid_t child = ::fork();
    if (child == 0) {
      VersionedGraphLibrary own(root);
      // The loop has no end: the child leaves it only by being killed, so it never returns into
      // the parent's test run.
      for (int i = 0;; ++i) {
        Json next = own.load(id);
        // The large pad changes the content in each round and makes the writes longer, which gives
        // the kill more chances to land inside one.
        next["nodes"].push_back(
            Json{{"id", "n" + std::to_string(i)}, {"type", "load"}, {"pad", std::string(20000, 'q')}});
        own.save(parsed_workflow(next));
      }
    }
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    check_whole("killed after " + std::to_string(delay_us) + " us");
  }
}

TEST_F(HistoryTest, RefusingDiskChangesNeitherFileNorRows) {
  const Json saved = history.save(parsed(graph("Full")));
  const std::string id = saved["id"];
  const std::string file = test::slurp(root / (id + ".json"));
  Json big = saved;
  // 300,000 bytes against a limit of 200,000 per file: the document cannot be stored whole,
  // whichever file it reaches first.
  big["pad"] = std::string(300000, 'q');
  const test::Outcome outcome = test::outcome_with_file_size_limit(200000, [&] { make().save(parsed(big)); });
  EXPECT_FALSE(outcome.kind.empty()) << outcome;
  EXPECT_EQ(test::slurp(root / (id + ".json")), file);
  // Listing the versions opens the history again, so the count also shows that no leftover of the
  // failed save is turned into a row.
  EXPECT_EQ(history.versions(id)["versions"].size(), 1u);
  EXPECT_EQ(query(root / ".versions.sqlite", "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(HistoryTest, TwoProcessesSavingAtOnceKeepBothRows) {
  history.settings();  // the database exists before the race
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The result leaves the child as its exit status. `_exit` skips the destructors of the
      // copied fixture and the tests still to come, which belong to the parent.
      int status = 0;
      try {
        VersionedGraphLibrary own(root);
        for (int i = 0; i < 5; ++i)
          own.save(parsed_workflow(graph("P" + std::to_string(child) + "-" + std::to_string(i))));
      } catch (...) {
        // An exception must not escape here, or the child would go on inside the parent's test
        // run.
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Two children with five saves each. The names differ by child and number, so no save can fail
  // over a name and each one must have its row.
  EXPECT_EQ(query(root / ".versions.sqlite", "SELECT count(*) FROM versions"), std::vector<std::string>{"10"});
  EXPECT_EQ(history.summaries().size(), 10u);
}

// Saves of many workflows as one operation check each name against the
// Library as examined at their start (legacy graphs own their names too) and
// the saves before them: a name taken stops them there, the ones before it
// published with their versions and nothing left pending. Another save
// waits for the lock until the last of them landed.
TEST_F(HistoryTest, SavesOfManyCheckNamesOnceAndKeepOtherSavesOut) {
  history.save(parsed(graph("Portrait")));
  // A file written by hand, with no id inside and a space in its name. Its "Sketch" must still
  // block the name for others.
  test::spit(root / "old sketch.json", R"({"name": "Sketch", "nodes": []})");
  struct Case {
    std::vector<std::string> names;
    std::size_t published;
    std::string refused;  // the name refused, empty when all were saved
  };
  // " a1 " is trimmed and then equals "A1" without regard to case, so one workflow is published
  // and the message shows the trimmed name. "SKETCH" meets the legacy file after B1 has landed,
  // and B2 is never tried.
  const std::vector<Case> cases = {
      {{"A1", " a1 "}, 1, "a1"},
      {{"portrait"}, 0, "portrait"},
      {{"B1", "SKETCH", "B2"}, 1, "SKETCH"},
      {{"C1", "C2"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.front());
    std::vector<ParsedWorkflow> workflows;
    for (const std::string& name : c.names) workflows.push_back(parsed(graph(name)));
    std::vector<std::string> heard;
    const auto save = [&] {
      // The callback hears each document once it is published, so `heard` shows how far the
      // operation came even when it ends in an exception.
      history.save_all(workflows, [&](const Json& document) { heard.push_back(document["id"]); });
    };
    EXPECT_EQ(test::message_of<GraphNameConflictError>(save),
              c.refused.empty() ? "" : "A workflow named \"" + c.refused + "\" already exists");
    ASSERT_EQ(heard.size(), c.published);
    for (std::size_t i = 0; i < heard.size(); ++i) {
      EXPECT_EQ(history.load(heard[i])["name"], c.names[i]);
      EXPECT_EQ(rows("kind", heard[i]), std::vector<std::string>{"save"});
    }
    EXPECT_TRUE(query(root / ".versions.sqlite", "SELECT workflow_id FROM pending").empty());
  }
  // Five saves have landed in all: Portrait, A1, B1, C1 and C2.
  EXPECT_EQ(history.list().size(), 5u);

  VersionedGraphLibrary other = make();
  std::thread racer;
  // The starting text differs from an empty message, so a racer that never ran cannot be mistaken
  // for one whose save succeeded.
  std::string raced = "not raced";
  const auto saved = history.save_all({parsed(graph("D1", "d-1")), parsed(graph("D2", "d-2"))}, [&](const Json&) {
    // The callback also runs for D2. The racer is already started by then, and assigning to a
    // joinable thread would end the program.
    if (racer.joinable()) return;
    racer = std::thread(
        [&] { raced = test::message_of<GraphNameConflictError>([&] { other.save(parsed(graph("D2", "d-3"))); }); });
    // Gives the racer time to reach the lock while D2 is still unsaved. If the lock were released
    // between the two saves, the racer would take the name first and `save_all` would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  // Joining comes first, because `raced` may be read only after the thread has finished writing
  // it.
  racer.join();
  EXPECT_EQ(saved.size(), 2u);
  EXPECT_EQ(raced, "A workflow named \"D2\" already exists");
}

// Users wait ten seconds for another process's lock; the test waits a fifth
// of a second for the same refusal.
TEST_F(HistoryTest, LockWaitEndsAfterItsLimit) {
  EXPECT_EQ(history.lock_wait(), std::chrono::seconds(10));
  // Creates the lock file, which the `open` below expects to exist.
  history.settings();
  const int fd = ::open((root / ".versions.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so a lock held through this descriptor blocks the
  // library even within the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  history.set_lock_wait(std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  test::expect_error<HistoryUnavailable>([&] { history.settings(); },
                                         "Workflow history is busy. Try again in a moment.");
  // The elapsed time shows that the library waited its limit out and did not give up at the first
  // try.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  ::close(fd);
  // Closing the only descriptor released the lock, and the same library works again: the timeout
  // left nothing behind.
  EXPECT_EQ(history.settings()["milestone_hours"], 2.0);
}

}  // namespace
}  // namespace tessary::workflows
