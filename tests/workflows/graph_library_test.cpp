// The workflow files: exact bytes, names and ids, renames and conflicts,
// legacy imports, links, limits and saves the disk refuses.
#include "workflows/graph_library.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/json_text.hpp"
#include "support/test_support.hpp"

namespace tessary::workflows {
namespace {
namespace fs = std::filesystem;
using core::Json;

// json_equal returns just a bool, so both documents are dumped into the failure text to show what
// differs.
void expect_json(const Json& actual, const Json& expected) {
  EXPECT_TRUE(core::json_equal(actual, expected)) << actual.dump() << " != " << expected.dump();
}

class GraphLibraryTest : public ::testing::Test {
 protected:
  // The clock and id maker capture the fixture, so a library made here must not outlive it.
  // Libraries made in one test share now and ids: a second one continues the count (id2 after id1)
  // and cannot hand out an id the first already used.
  GraphLibrary make(std::size_t limit = MAX_GRAPH_BYTES) {
    return GraphLibrary(root, [this] { return now; }, [this] { return "id" + std::to_string(++ids); }, limit);
  }
  // The smallest document save accepts: a name and the two arrays. It carries no id, so save takes
  // one from the counter unless the test supplies it.
  static Json graph(const std::string& name) {
    return Json{{"name", name}, {"nodes", Json::array()}, {"edges", Json::array()}};
  }
  // Time stands still between calls, so two saves without a tick carry the same saved_at. One tick
  // takes 09:15:02.417 to 09:15:03.917.
  void tick() { now += std::chrono::milliseconds(1500); }

  test::TempDir temp{"graphs"};
  // Nothing creates this folder up front. The first save has to, and tests that place files by
  // hand before any save must create it themselves.
  fs::path root = temp / "profile" / "graphs";
  core::TimePoint now = core::parse_iso_time("2025-03-04T09:15:02.417Z");
  int ids = 0;
  // Must stay the last member: members are initialised in declaration order, and make() reads root
  // at once, which in turn is built from temp.
  GraphLibrary library = make();
};

TEST_F(GraphLibraryTest, WritesSortedIndentedUtf8WithOwnerOnlyModes) {
  // Keys arrive out of order at each depth (zeta first, b before a, type before id) and come back
  // sorted, while the array [true, null, 2.5] keeps its order. The blanks around the name are
  // there to be trimmed.
  Json input = Json::parse(R"({"zeta": {"b": 1, "a": [true, null, 2.5]}, "nodes": [{"type": "x", "id": "n"}],
                               "edges": [], "name": "  Straße ✓  ", "schema_version": 1})");
  const Json stored = library.save(input);
  EXPECT_EQ(stored["id"], "id1");
  EXPECT_EQ(stored["name"], "Straße ✓");
  const std::string expected =
      "{\n  \"edges\": [],\n  \"id\": \"id1\",\n  \"name\": \"Straße ✓\",\n  \"nodes\": [\n    {\n"
      "      \"id\": \"n\",\n      \"type\": \"x\"\n    }\n  ],\n  \"saved_at\": \"2025-03-04T09:15:02.417Z\",\n"
      "  \"schema_version\": 1,\n  \"zeta\": {\n    \"a\": [\n      true,\n      null,\n      2.5\n    ],\n"
      "    \"b\": 1\n  }\n}\n";
  EXPECT_EQ(test::slurp(root / "id1.json"), expected);
  EXPECT_EQ(test::mode_of(root / "id1.json"), 0600u);
  EXPECT_EQ(test::mode_of(root), 0700u);
  // A single entry also shows that the save left no temporary file behind.
  EXPECT_EQ(test::entry_names(root), std::vector<std::string>{"id1.json"});
  EXPECT_TRUE(core::json_equal(library.load("id1"), stored));
  // A read puts a loosened mode back to owner-only.
  ::chmod((root / "id1.json").c_str(), 0644);
  // The result is dropped on purpose; the call is made for its effect on the file mode.
  library.load("id1");
  EXPECT_EQ(test::mode_of(root / "id1.json"), 0600u);
}

TEST_F(GraphLibraryTest, NameAndIdRules) {
  // Trimming comes before the length check, so three blanks fail as an empty name. 201 letters is
  // one over the limit, and DEL (0x7f) counts as a control character just as the tab does.
  const std::vector<std::pair<Json, std::string>> names = {
      {Json(""), "Graph name must contain one through two hundred characters"},
      {Json("   "), "Graph name must contain one through two hundred characters"},
      {Json(std::string(201, 'a')), "Graph name must contain one through two hundred characters"},
      {Json(".."), "Graph name contains unsafe path characters"},
      {Json("a/b"), "Graph name contains unsafe path characters"},
      {Json("a\\b"), "Graph name contains unsafe path characters"},
      {Json("tab\there"), "Graph name cannot contain control characters"},
      {Json("del\x7f"), "Graph name cannot contain control characters"},
  };
  for (const auto& [name, message] : names) {
    Json input = graph("x");
    input["name"] = name;
    test::expect_error<ValueError>([&] { library.save(input); }, message);
  }
  // A number is not turned into text. It raises TypeError, while a text name that breaks a rule
  // raises ValueError.
  Json numbered = graph("x");
  numbered["name"] = 5;
  test::expect_error<TypeError>([&] { library.save(numbered); }, "Graph name must be text");
  // 200 characters (not bytes) with blanks around are stored trimmed.
  std::string long_name;
  // Each é takes two bytes in UTF-8, so the name is 400 bytes long and would fail a limit counted
  // in bytes.
  for (int i = 0; i < 200; ++i) long_name += "é";
  EXPECT_EQ(library.save(graph("  " + long_name + " "))["name"], long_name);

  // The same check guards save and load, so "../x" is refused as an identifier instead of being
  // looked up as a path. An empty graph_id counts as given and is refused, not replaced by a fresh
  // id. 81 letters is one over the limit, and _ or - may not come first.
  for (const std::string& id : std::vector<std::string>{"", "_a", "-a", "a.b", "a/b", "../x", std::string(81, 'a'), "a b"}) {
    GraphSaveOptions options;
    options.graph_id = id;
    test::expect_error<ValueError>([&] { library.save(graph("y"), options); },
                                   "Graph identifier contains unsafe characters");
    test::expect_error<ValueError>([&] { library.load(id); }, "Graph identifier contains unsafe characters");
  }
  GraphSaveOptions longest;
  // One letter and 79 hyphens make 80 characters, the longest id accepted. A hyphen is fine
  // anywhere after the first character.
  longest.graph_id = "A" + std::string(79, '-');
  EXPECT_EQ(library.save(graph("longest"), longest)["id"], *longest.graph_id);
  // The save above brought its own graph_id, so it must not have drawn an id from the counter.
  EXPECT_FALSE(fs::exists(root / "id2.json"));
}

TEST_F(GraphLibraryTest, RenamesMakeNewWorkflowsAndNamesConflictIgnoringCase) {
  const std::string a = library.save(graph("Portrait"))["id"];
  const std::string first_saved = library.load(a)["saved_at"];
  // Without this step the overwrite would carry the same saved_at as the first save, and the check
  // that the stamp changed would fail.
  tick();
  Json again = graph("Portrait");
  again["id"] = a;
  EXPECT_EQ(library.save(again)["id"], a);  // same name: overwritten
  EXPECT_NE(library.load(a)["saved_at"], first_saved);

  Json renamed = graph("Portrait 2");
  // The document carries a's id but a different name. Save then treats it as a new workflow: it
  // gets the fresh id b, and the file of a keeps its name.
  renamed["id"] = a;
  const std::string b = library.save(renamed)["id"];
  EXPECT_NE(b, a);
  EXPECT_EQ(library.load(a)["name"], "Portrait");

  Json other = graph("PORTRAIT");
  // The id differs from a's, so this is another workflow claiming a name that a holds apart from
  // case. The message quotes the spelling that was asked for, not the stored one.
  other["id"] = "other";
  test::expect_error<GraphNameConflictError>([&] { library.save(other); },
                                             "A workflow named \"PORTRAIT\" already exists");
  EXPECT_FALSE(fs::exists(root / "other.json"));

  // The id's own case change is a new workflow with the plain class; the
  // version history asks to keep the id and is refused before any write.
  Json lower = graph("portrait");
  // The name differs from a's in case alone. Since the document carries a's own id, a does not
  // count as a conflict, unlike for "other" above, but the exact name has changed, so the save
  // still needs a new id.
  lower["id"] = a;
  GraphSaveOptions keep;
  keep.keep_id = true;
  const auto before = test::entry_names(root);
  test::expect_error<GraphLibraryError>([&] { library.save(lower, keep); }, "Workflow identity changed during save");
  // The list of entries would reveal a new workflow or a leftover temporary file.
  EXPECT_EQ(test::entry_names(root), before);
  // The same document without keep_id goes through and gets a new id, so two workflows may now
  // differ in name by case alone.
  EXPECT_NE(library.save(lower)["id"], a);
}

TEST_F(GraphLibraryTest, ListingsSortByFoldedNameThenId) {
  // The ids are chosen so that id order and name order disagree. Folded, the names sort as alpha
  // (b), beta (c), beta 2 (a), ärger (d). Without folding, the capital B would put "Beta 2" ahead
  // of "alpha".
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"c", "beta"}, {"a", "Beta 2"}, {"b", "alpha"}, {"d", "ÄRGER"}}) {
    GraphSaveOptions options;
    options.graph_id = id;
    library.save(graph(name), options);
  }
  std::vector<std::string> order;
  for (const GraphSummary& row : library.list()) order.push_back(row.graph_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a", "d"}));
  std::vector<std::string> files;
  // Unlike list(), artifacts() returns whole documents ordered by id, whatever their names are.
  for (const Json& document : library.artifacts()) files.push_back(document["id"]);
  EXPECT_EQ(files, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(GraphLibraryTest, SummaryKindsAndCovers) {
  const std::string sha(64, 'a');
  // An object plan gives "replay" when its schema_version is absent, null or a number below 2, so
  // 0 and 1.7 both pass. The number 2, the text "1" and a plan that is an array give "node".
  const std::vector<std::tuple<Json, std::string>> plans = {
      {Json::object(), "replay"},           {Json{{"schema_version", nullptr}}, "replay"},
      {Json{{"schema_version", 0}}, "replay"}, {Json{{"schema_version", 1.7}}, "replay"},
      {Json{{"schema_version", 2}}, "node"},   {Json{{"schema_version", "1"}}, "node"},
      {Json::array(), "node"},
  };
  for (const auto& [plan, kind] : plans) {
    Json document = graph("g");
    // graph_summary is called directly on a document that was never saved, so nothing fills in the
    // id and the test has to set it.
    document["id"] = "g";
    document["replay_plan"] = plan;
    EXPECT_EQ(graph_summary(document).kind, kind) << plan.dump();
  }
  Json with_cover = graph("covered");
  // Save reduces the cover to the members it knows: extra is dropped, while path and
  // content_sha256 stay.
  with_cover["cover"] = Json{{"path", "/x/a.png"}, {"content_sha256", sha}, {"extra", 1}};
  const Json saved = library.save(with_cover);
  expect_json(saved["cover"], Json{{"path", "/x/a.png"}, {"content_sha256", sha}});
  Json bad_cover = graph("bad");
  bad_cover["cover"] = Json{{"path", "https://x/a.png"}};
  test::expect_error<ValueError>([&] { library.save(bad_cover); }, "Cover requires an existing local image");
  // A damaged stored cover hides the cover, never the workflow.
  std::string text = test::slurp(root / "id1.json");
  // Both texts are eight characters long, so the edit swaps the path without changing the file
  // size or breaking the JSON around it.
  text.replace(text.find("/x/a.png"), 8, "data:xx1");
  test::spit(root / "id1.json", text);
  const auto rows = library.summaries();
  ASSERT_EQ(rows.size(), 1u);
  // The row has no cover key at all, rather than a null one. The kind is "node" because the
  // document has no replay_plan.
  EXPECT_EQ(rows[0], (Json{{"edge_count", 0}, {"id", "id1"}, {"kind", "node"}, {"name", "covered"},
                           {"node_count", 0}, {"saved_at", "2025-03-04T09:15:02.417Z"}}));
}

TEST_F(GraphLibraryTest, JsonOnlyCopyNamesThePathOfTheBadValue) {
  Json input = graph("x");
  // Three empty nodes push the bad one to index 3, so the message has to name the right element.
  // The check matters because nlohmann writes NaN as null, which would silently change the value.
  input["nodes"] = Json::array({Json::object(), Json::object(), Json::object(),
                                Json{{"params", Json{{"strength", std::nan("")}}}}});
  test::expect_error<ValueError>([&] { library.save(input); }, "graph.nodes[3].params.strength contains a nonfinite number");
  // nlohmann can hold binary data in memory, but JSON text has no form for it, so the copy refuses
  // it by path.
  input["nodes"] = Json::array({Json{{"blob", Json::binary({1, 2})}}});
  test::expect_error<ValueError>([&] { library.save(input); }, "graph.nodes[0].blob contains a value that is not JSON");
  test::expect_error<ValueError>([&] { library.save(Json::array()); }, "Graph artifact must be a JSON object");
  test::expect_error<ValueError>([&] { library.save(Json{{"name", "x"}, {"nodes", Json::array()}}); },
                                 "Graph artifact requires node and edge arrays");

  // 100,000 levels are refused with a message, not a crash; what the copy
  // accepts reads back.
  Json deep = Json::array();
  // Built from the inside out by moving. Copying an array copies its children recursively, so a
  // copy at this depth could exhaust the stack in the test itself, before save is reached.
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  Json too_deep = graph("deep");
  too_deep["ui"] = std::move(deep);
  EXPECT_NE(test::message_of<ValueError>([&] { library.save(too_deep); }).find("is nested too deeply"),
            std::string::npos);
  Json accepted = Json::array();
  // One array wrapped 997 times gives 998 nested arrays, and the document object around them makes
  // 999 levels. The copy made by save and the parser used by load must both accept this depth, or
  // a workflow could be stored and never read again.
  for (int i = 0; i < 997; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(accepted));
    accepted = std::move(outer);
  }
  Json nested = graph("nested");
  nested["ui"] = std::move(accepted);
  const std::string id = library.save(nested)["id"];
  EXPECT_TRUE(core::json_equal(library.load(id)["ui"], nested["ui"]));
}

TEST_F(GraphLibraryTest, SizeLimitIsExactAndFailedSavesLeaveThePreviousFile) {
  // The encoded document at exactly the limit is stored; one byte more is not.
  Json input = graph("big");
  input["id"] = "big";
  input["pad"] = "";
  // Measures the file with an empty pad. The id and saved_at have to be spelled out because save
  // adds the stamp before writing, and leaving it out would make base too small. Each x then adds
  // exactly one byte, so MAX_GRAPH_BYTES - base of them fill the file to the limit.
  const std::size_t base = library.encode(Json{{"edges", Json::array()}, {"id", "big"}, {"name", "big"},
                                               {"nodes", Json::array()}, {"pad", ""},
                                               {"saved_at", "2025-03-04T09:15:02.417Z"}})
                               .size();
  input["pad"] = std::string(MAX_GRAPH_BYTES - base, 'x');
  library.save(input);
  EXPECT_EQ(fs::file_size(root / "big.json"), MAX_GRAPH_BYTES);
  EXPECT_EQ(library.load("big")["pad"].get_ref<const std::string&>().size(), MAX_GRAPH_BYTES - base);
  input["pad"] = std::string(MAX_GRAPH_BYTES - base + 1, 'x');
  test::expect_error<ValueError>([&] { library.save(input); }, "Graph artifact exceeds the size limit");
  // A file grown past the limit by hand is refused on read.
  test::spit(root / "big.json", test::slurp(root / "big.json") + " ");
  // The appended blank is legal JSON whitespace, so the size alone can cause this refusal. Landing
  // exactly one byte over also relies on the refused save above having left the full-size file in
  // place.
  test::expect_error<ValueError>([&] { library.load("big"); }, "Stored graph exceeds the size limit");

  // 1023 is one below the smallest limit, and the constructor itself refuses it, so no library
  // with such a limit comes to exist.
  test::expect_error<ValueError>([&] { make(1023); }, "Graph size limit must be at least one thousand twenty four bytes");

  // A disk that refuses the write: the save fails, the file stays and no
  // temporary file is left.
  fs::remove(root / "big.json");
  Json small = graph("small");
  small["id"] = "small";
  library.save(small);
  const std::string before = test::slurp(root / "small.json");
  // 100,000 characters pass the library's own limit but not the 50,000 bytes allowed for the write
  // below. The failure therefore comes from the system, as OSError, and not from the size check as
  // ValueError.
  small["pad"] = std::string(100000, 'y');
  const test::Outcome outcome = test::outcome_with_file_size_limit(50000, [&] { library.save(small); });
  EXPECT_EQ(outcome.kind, "OSError") << outcome;
  EXPECT_EQ(test::slurp(root / "small.json"), before);
  EXPECT_EQ(test::entry_names(root), std::vector<std::string>{"small.json"});
}

// Every damaged form a current file can take: what its load says, and that
// the listings name it while every other workflow stays listed and savable.
TEST_F(GraphLibraryTest, ADamagedFileIsNamedAndLocksNoOtherWorkflowOut) {
  const std::string good = library.save(graph("good"))["id"];
  // Each case breaks one thing, and the second member is the reason expected from load, artifacts
  // and the listing alike. The third text is cut off in the middle of a key, as a partial write
  // would leave it. The last shows that the name rules of save also apply when a file is read.
  const std::vector<std::pair<std::string, std::string>> files = {
      {R"({"id": "other", "name": "x", "saved_at": "2025-01-01T00:00:00Z", "nodes": [], "edges": []})",
       "Stored graph identifier does not match its filename"},
      {"{not json", "Stored graph contains invalid JSON"},
      {R"({"id": "bad", "name": "x", "saved_at": "2025-01-01T00:00:00Z", "nod)", "Stored graph contains invalid JSON"},
      {"[]", "Stored graph must be a JSON object"},
      {R"({"id": "bad", "name": "x", "nodes": [], "edges": []})", "Stored graph has no saved timestamp"},
      {R"({"id": "bad", "name": "x", "saved_at": "yesterday", "nodes": [], "edges": []})",
       "Stored graph has an invalid saved timestamp"},
      {R"({"id": "bad", "name": "x", "saved_at": "2025-01-01T00:00:00", "nodes": [], "edges": []})",
       "Stored graph saved timestamp must include a timezone"},
      {R"({"id": "bad", "name": "x", "saved_at": "2025-01-01T00:00:00Z", "nodes": {}, "edges": []})",
       "Stored graph requires node and edge arrays"},
      {R"({"id": "bad", "name": " ", "saved_at": "2025-01-01T00:00:00Z", "nodes": [], "edges": []})",
       "Graph name must contain one through two hundred characters"},
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The blanks bring case i to 1000 + i bytes, from 1000 for the first to 1008 for the ninth,
    // and JSON ignores them. A text longer than that would make the unsigned subtraction wrap to a
    // huge count, so new cases must stay shorter than 1000 bytes.
    const auto& [text, message] = files[i];
    SCOPED_TRACE(message);
    // Each case its own size, so a rewrite in place is a new version however
    // coarse the file times are.
    test::spit(root / "bad.json", text + std::string(1000 + i - text.size(), ' '));
    test::expect_error<ValueError>([&] { library.load("bad"); }, message);
    // The storage planner's view must know every workflow, so it still fails.
    test::expect_error<ValueError>([&] { library.artifacts(); }, message);
    // listing() is the view that does not throw: readable workflows go to summaries, and the rest
    // go to damaged with the same reason load gives.
    const GraphListing listing = library.listing();
    ASSERT_EQ(listing.summaries.size(), 1u);
    EXPECT_EQ(listing.summaries[0]["id"], good);
    ASSERT_EQ(listing.damaged.size(), 1u);
    EXPECT_EQ(listing.damaged[0].graph_id, "bad");
    EXPECT_EQ(listing.damaged[0].reason, message);
    EXPECT_EQ(library.list().size(), 1u);
    // summaries() and list() leave the damaged entry out without reporting it; a caller who has to
    // show it needs listing().
    EXPECT_EQ(library.summaries(), listing.summaries);
    // The name check skips the damaged file and still sees the readable one.
    const std::string saved = library.save(graph("new " + std::to_string(i)))["id"];
    // Taken away again so that the next round once more finds exactly one readable workflow.
    EXPECT_TRUE(library.remove(saved));
    test::expect_error<GraphNameConflictError>([&] { library.save(graph("GOOD")); },
                                               "A workflow named \"GOOD\" already exists");
  }
  // Removing the damaged file is how it is cleared.
  EXPECT_TRUE(library.remove("bad"));
  EXPECT_TRUE(library.listing().damaged.empty());
  // With the damaged file gone, artifacts() stops throwing and returns the one good workflow.
  EXPECT_EQ(library.artifacts().size(), 1u);
}

// A link, a FIFO or a folder under a workflow's file name: named without
// being followed or waited on, and never replaced by a save.
TEST_F(GraphLibraryTest, EntriesThatAreNoFileAreNamedWithoutWaiting) {
  library.save(graph("good"));
  // The target is a valid workflow whose id matches the link's name. Following the link would
  // therefore list it as healthy, so its place under damaged can come only from refusing the link.
  test::spit(temp / "target.json",
             R"({"id": "link", "name": "x", "saved_at": "2025-01-01T00:00:00Z", "nodes": [], "edges": []})");
  fs::create_symlink(temp / "target.json", root / "link.json");
  ASSERT_EQ(::mkfifo((root / "fifo.json").c_str(), 0600), 0);
  fs::create_directories(root / "folder.json");
  const GraphListing listing = library.listing();  // a FIFO opened to read would block here
  EXPECT_EQ(listing.summaries.size(), 1u);
  std::vector<std::pair<std::string, std::string>> damaged;
  for (const DamagedGraph& entry : listing.damaged) damaged.emplace_back(entry.graph_id, entry.reason);
  // The entries come in id order. A FIFO and a folder share one reason, while a link has its own.
  EXPECT_EQ(damaged, (std::vector<std::pair<std::string, std::string>>{
                         {"fifo", "Graph path must be a regular file"},
                         {"folder", "Graph path must be a regular file"},
                         {"link", "Graph files cannot be symbolic links"},
                     }));
  // The name check run by a save passes over these entries too, so they do not stop a new workflow
  // from being stored.
  EXPECT_EQ(library.save(graph("x"))["name"], "x");
  for (const std::string id : {"fifo", "folder", "link"}) {
    GraphSaveOptions options;
    options.graph_id = id;
    EXPECT_THROW(library.save(graph(id), options), ValueError) << id;
    EXPECT_THROW(library.load(id), ValueError) << id;
  }
  // On POSIX a rename onto a link replaces the link itself without an error, so the entry has to
  // be checked before a new file is put in its place.
  EXPECT_TRUE(fs::is_symlink(root / "link.json"));
  EXPECT_TRUE(fs::is_directory(root / "folder.json"));
}

// The listings work from what they read before, read again only what
// changed: a rewrite by another program, a loosened mode, a removal.
TEST_F(GraphLibraryTest, ListingsSeeEveryChangeMadeBesideThem) {
  const std::string a = library.save(graph("alpha"))["id"];
  const std::string b = library.save(graph("beta"))["id"];
  // This call makes the library read both files. Without it the list() further down could be a
  // first read and would prove nothing about noticing changes.
  ASSERT_EQ(library.list().size(), 2u);
  // Another library object (another process) renames b and removes a.
  GraphLibrary other = make();
  Json renamed = other.load(b);
  renamed["name"] = "gamma";
  // Written straight to disk, past both library objects, so nothing tells the first one of the
  // change. "gamma" is one letter longer than "beta", so the file size changes as well.
  test::spit(root / (b + ".json"), other.encode(renamed));
  ::chmod((root / (b + ".json")).c_str(), 0644);
  std::vector<std::string> names;
  for (const GraphSummary& row : library.list()) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "gamma"}));
  // Here list() restored the mode, as load does: a listing repairs the permissions of a file it
  // reads again.
  EXPECT_EQ(test::mode_of(root / (b + ".json")), 0600u);
  // The name it left is free, the one it took is owned.
  Json again = graph("beta");
  EXPECT_NO_THROW(library.save(again));
  test::expect_error<GraphNameConflictError>([&] { library.save(graph("Gamma")); },
                                             "A workflow named \"Gamma\" already exists");
  fs::remove(root / (a + ".json"));
  // Two remain: the renamed b and the "beta" just saved. The removed a has to disappear although
  // the library had read it before.
  EXPECT_EQ(library.list().size(), 2u);
  // The name of a removed file is free again, also in another case.
  EXPECT_NO_THROW(library.save(graph("ALPHA")));
}

// Outside changes before, between and after the entries the listings know,
// round after round: each listing answers what a library reading the folder
// for the first time answers.
TEST_F(GraphLibraryTest, ListingsAfterOutsideChangesMatchAFirstRead) {
  // One step of outside changes. The removals are applied before the writes, and expected is the
  // full listing afterwards, not just what changed.
  struct Round {
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::string>> written;  // id, name
    std::vector<std::string> expected;                         // "id:name" by name
  };
  // The second round covers most positions at once. Starting from b, d, f it removes d, puts a
  // before b, e between and g at the end, and renames f in place. The last round empties the
  // folder, so nothing remembered may survive.
  const std::vector<Round> rounds = {
      {{}, {{"b", "B"}, {"d", "D"}, {"f", "F"}}, {"b:B", "d:D", "f:F"}},
      {{"d"}, {{"a", "A"}, {"e", "E"}, {"g", "G"}, {"f", "F2"}}, {"a:A", "b:B", "e:E", "f:F2", "g:G"}},
      {{"a", "g"}, {{"c", "C"}}, {"b:B", "c:C", "e:E", "f:F2"}},
      {{"b", "c", "e", "f"}, {{"h", "H"}}, {"h:H"}},
      {{"h"}, {}, {}},
  };
  const auto rows_of = [](const GraphLibrary& reader) {
    std::vector<std::string> rows;
    for (const GraphSummary& row : reader.list()) rows.push_back(row.graph_id + ":" + row.name);
    return rows;
  };
  const GraphLibrary other = make();
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    for (const std::string& id : rounds[i].removed) fs::remove(root / (id + ".json"));
    for (const auto& [id, name] : rounds[i].written) {
      GraphSaveOptions options;
      options.graph_id = id;
      Json document = graph(name);
      // The id must match the file name, or a file written by hand would be refused on read. The
      // same goes for saved_at: encode does not add it, while save sets its own.
      document["id"] = id;
      document["saved_at"] = "2025-01-01T00:00:00.000Z";
      // Written in place, as another program would, once the folder exists.
      if (fs::exists(root / (id + ".json"))) {
        // Taken once, for f in the second round, the one id written while its file still exists.
        // The others are new at that point and go through save, which also creates the folder in
        // the first round.
        test::spit(root / (id + ".json"), other.encode(document));
      } else {
        other.save(document, options);
      }
    }
    // This library has listed in each round before and works from what it remembers; the one made
    // on the next line starts with nothing. Both are held against a literal, so a mistake they
    // share cannot pass unseen.
    EXPECT_EQ(rows_of(library), rounds[i].expected) << "round " << i;
    EXPECT_EQ(rows_of(make()), rounds[i].expected) << "round " << i;
  }
}

TEST_F(GraphLibraryTest, MissingFolderIsAnEmptyLibrary) {
  // Listing and remove answer empty or false when the folder is missing, while load and artifact
  // throw because they were asked for one particular workflow.
  EXPECT_TRUE(library.summaries().empty());
  EXPECT_TRUE(library.artifacts().empty());
  EXPECT_FALSE(library.remove("a"));
  EXPECT_FALSE(library.has_current_artifact("a"));
  test::expect_error<GraphNotFoundError>([&] { library.load("a"); }, "Graph does not exist: a");
  test::expect_error<GraphNotFoundError>([&] { library.artifact("a"); }, "Graph does not exist: a");
  // None of the calls so far may create the folder; that is left to the first save.
  EXPECT_FALSE(fs::exists(root));
  const std::string id = library.save(graph("x"))["id"];
  EXPECT_TRUE(library.has_current_artifact(id));
  EXPECT_TRUE(library.remove(id));
  // The result tells whether a file was removed, so a repeated removal is an ordinary false and
  // not an error.
  EXPECT_FALSE(library.remove(id));
}

TEST_F(GraphLibraryTest, LinksAreRefusedEverywhere) {
  fs::create_directories(root);
  test::spit(temp / "target.json",
             R"({"id": "a", "name": "x", "saved_at": "2025-01-01T00:00:00Z", "nodes": [], "edges": []})");
  fs::create_symlink(temp / "target.json", root / "a.json");
  GraphSaveOptions as_a;
  as_a.graph_id = "a";
  // Four calls that touch the link must give the same message. remove is among them: it refuses
  // the link rather than deleting it, so a link has to be cleared by hand.
  for (const auto& action : std::vector<std::function<void()>>{[&] { library.load("a"); },
                                                               [&] { library.save(graph("x"), as_a); },
                                                               [&] { library.remove("a"); },
                                                               [&] { library.artifacts(); }}) {
    test::expect_error<ValueError>(action, "Graph files cannot be symbolic links");
  }
  // The calls that must not fail treat the link as absent: list() skips it and
  // has_current_artifact() says no.
  EXPECT_TRUE(library.list().empty());
  EXPECT_FALSE(library.has_current_artifact("a"));
  EXPECT_TRUE(fs::is_symlink(root / "a.json"));
  fs::remove(root / "a.json");

  // A link on the way to the root, and a root that is itself a link.
  fs::create_directories(temp / "real");
  fs::create_symlink(temp / "real", temp / "via");
  fs::create_symlink(temp / "real", temp / "linked-root");
  test::expect_error<ValueError>([&] { GraphLibrary(temp / "linked-root"); },
                                 "Graph library root cannot be a symbolic link");
  GraphLibrary below(temp / "via" / "graphs");  // resolved through the link at construction
  // fs::canonical fails on a path that does not exist, and "graphs" has not been created, so just
  // the existing part is resolved and the last name is appended.
  EXPECT_EQ(below.root(), fs::canonical(temp / "real") / "graphs");

  // A folder where the root should be a folder is refused.
  test::spit(temp / "file-root", "x");
  // Construction accepts a root that is a plain file; the refusal comes with the first save.
  GraphLibrary file_root(temp / "file-root");
  test::expect_error<ValueError>([&] { file_root.save(graph("x")); }, "Graph library root must be a folder");
}

TEST_F(GraphLibraryTest, LegacyFilesAreImportedInMemoryAndNeverChanged) {
  fs::create_directories(root);
  // The sample mixes old and new spellings: pos as an array and position as an object, from/to and
  // source/target, a node without an id, one with a numeric id and an entry that is no object. The
  // empty name is there to trigger the fallback.
  const std::string legacy = R"({"name": "", "nodes": [
      {"id": "v", "type": "export", "pos": [10, 20], "params": {"out_dir": "/o", "pattern": "p", "threads": 4, "keep": 1}},
      {"type": "silence_cut", "position": {"x": 1}, "params": {"min_silence": 0.5, "pad_before": 1, "pad_after": 2,
                                                                "min_keep": 3, "bitexact": true}},
      "skipped",
      {"id": 7, "disabled": true, "overrides": {"o": 1}}],
    "edges": [{"from": "v", "to": "n1", "from_port": "clips"}, {"id": "e", "source": "a", "target": "b",
                                                                  "source_port": "s", "target_port": "t"}]})";
  test::spit(root / "old graph.json", legacy);
  ::chmod((root / "old graph.json").c_str(), 0644);
  struct stat before {};
  ::stat((root / "old graph.json").c_str(), &before);

  // The id is "legacy_" and the first 20 hex digits of a SHA-256 over file name, NUL and content,
  // so renaming or editing the file gives a different id. A file name cannot contain NUL, which
  // keeps name and content apart. '\0' has to be a char here, since appending the literal "\0"
  // would add nothing.
  const std::string id = "legacy_" + core::sha256_hex(std::string("old graph.json") + '\0' + legacy).substr(0, 20);
  const Json imported = library.artifact(id);
  // An empty name falls back to the file name without its extension.
  EXPECT_EQ(imported["name"], "old graph");
  EXPECT_EQ(imported["legacy_source"], "old graph.json");
  EXPECT_EQ(imported["settings"], (Json{{"budget_ceiling", 5.0}}));
  EXPECT_EQ(imported["schema_version"], 1);
  const Json& nodes = imported["nodes"];
  // Four entries give three nodes, because the plain string is dropped.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]["position"], (Json{{"x", 10.0}, {"y", 20.0}}));
  // out_dir and pattern get their new names, threads is dropped, and keep, which has no new name,
  // passes through unchanged.
  expect_json(nodes[0]["params"], Json{{"keep", 1}, {"output_dir", "/o"}, {"filename_pattern", "p"}});
  // The number is the node's index in the legacy list, counted from zero.
  EXPECT_EQ(nodes[1]["id"], "node_1");
  EXPECT_EQ(nodes[1]["position"], (Json{{"x", 1.0}, {"y", 0.0}}));
  expect_json(nodes[1]["params"], Json{{"min_silence_seconds", 0.5}, {"padding_before_seconds", 1},
                                       {"padding_after_seconds", 2}, {"min_kept_seconds", 3}});
  EXPECT_EQ(nodes[2]["id"], "7");
  EXPECT_EQ(nodes[2]["type"], "");
  // A node without a position is placed by its index in the legacy list, dropped entries included:
  // index 3 gives x = 100 + 240 = 340 and y = 120 + 120 = 240. Counting only the nodes kept would
  // give 260 and 200.
  EXPECT_EQ(nodes[2]["position"], (Json{{"x", 100.0 + 80 * 3}, {"y", 120.0 + 40 * 3}}));
  EXPECT_EQ(nodes[2]["disabled"], true);
  EXPECT_EQ(nodes[2]["overrides"], (Json{{"o", 1}}));
  // The old port name "clips" becomes "video", and the missing target port is filled with "video"
  // too. Ports given under the new keys, as on the second edge, are kept.
  expect_json(imported["edges"][0], Json{{"id", "legacy_edge_0"}, {"source", "v"}, {"target", "n1"},
                                         {"source_port", "video"}, {"target_port", "video"}});
  EXPECT_EQ(imported["edges"][1]["source_port"], "s");
  EXPECT_EQ(imported["saved_at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(library.summaries().size(), 1u);
  // An import shows up in summaries() and artifact() but not in list(), load() or remove(), which
  // deal with current files alone.
  EXPECT_TRUE(library.list().empty());
  test::expect_error<GraphNotFoundError>([&] { library.load(id); }, "Graph does not exist: " + id);
  EXPECT_FALSE(library.remove(id));

  // Saving the import makes a current file under its id; it is then listed
  // once, as that file, and the legacy file stays byte for byte.
  library.save(imported);
  const auto rows = library.summaries();
  ASSERT_EQ(rows.size(), 1u);
  // This is the fixture's clock, so the row comes from the file just saved and not from a new
  // import of the legacy one.
  EXPECT_EQ(rows[0]["saved_at"], "2025-03-04T09:15:02.417Z");
  EXPECT_EQ(library.artifacts().size(), 1u);
  EXPECT_EQ(test::slurp(root / "old graph.json"), legacy);
  struct stat after {};
  ::stat((root / "old graph.json").c_str(), &after);
  // The mode is still 0644: the tightening to 0600 that current files get on reading must not
  // reach legacy files.
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // Candidates follow the current files' read rules: links, non-regular
  // entries, oversized and malformed files are skipped silently.
  fs::create_symlink(root / "old graph.json", root / "linked old.json");
  fs::create_directory(root / "a folder.json");
  ::mkfifo((root / "a pipe.json").c_str(), 0600);
  test::spit(root / "no nodes.json", R"({"name": "n"})");
  test::spit(root / "old broken.json", "{");
  // About two thousand bytes: well inside the default limit, so it is listed here, but too big for
  // the 1024-byte library below. It has neither name nor edges, so a nodes array is enough to
  // count as a legacy workflow.
  test::spit(root / "huge old.json", R"({"nodes": [], "pad": ")" + std::string(2000, 'x') + "\"}");
  EXPECT_EQ(library.summaries().size(), 2u);  // the saved import and "huge old"
  fs::path small_root = temp / "tight";
  fs::create_directories(small_root);
  fs::copy_file(root / "huge old.json", small_root / "huge old.json");
  test::spit(small_root / "tiny old.json", R"({"nodes": []})");
  // The same file is skipped under the tight limit, leaving "tiny old". The clock and id maker can
  // be left empty because nothing is saved through this object.
  EXPECT_EQ(GraphLibrary(small_root, {}, {}, 1024).summaries().size(), 1u);
}

}  // namespace
}  // namespace tessary::workflows
