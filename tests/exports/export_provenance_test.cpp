/*
 * Checks how an exported file is recognised later as one made here. tagged_workflow puts a new
 * token into a copy of the workflow, record stores the file's hash, size, path and times under
 * that token in a JSON register, and classify looks the token up again and compares the file with
 * its entry. The file has to be on disk before it is recorded. Every test has its own temporary
 * folder and register, and several replace the register by hand with damaged or crowded ones. The
 * later tests kill writers and run threads and processes side by side, to show that no record is
 * lost.
 */
#include "exports/export_provenance.hpp"

#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "exports/export_naming.hpp"
#include "support/test_support.hpp"

namespace tessary::exports {
namespace {

namespace fs = std::filesystem;

using test::mode_of;
using test::slurp;
using test::spit_with_parents;

// Builds the marker by hand, so that classify can be asked about a chosen token without going
// through tagged_workflow.
core::Json workflow_with_token(const std::string& token) {
  core::Json w = core::Json::object();
  w["name"] = "W";
  core::Json marker = core::Json::object();
  marker["schema_version"] = 1;
  marker["token"] = token;
  w["_kiv_export_provenance"] = marker;
  return w;
}

std::string token_number(int i) {
  // 32 hex digits and the closing NUL. Padding with zeros gives the length a token must have: 77
  // becomes thirty zeros and "4d".
  char text[33];
  std::snprintf(text, sizeof text, "%032x", i);
  return text;
}

class ProvenanceTest : public ::testing::Test {
 protected:
  // Exports one file and records it; returns the token.
  std::string export_file(const ExportProvenanceStore& store, const fs::path& file, const std::string& bytes) {
    // The order matters: the token comes first, then the bytes, then the record, which reads the
    // file that was just written.
    const auto [tagged, token] = store.tagged_workflow(core::Json::object());
    spit_with_parents(file, bytes);
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_TRUE(store.record(file, token));
    return token;
  }

  // Reads the file anew on each call, so a test sees what is on disk and not what a store may
  // remember.
  core::Json read_register() const { return core::parse_json(slurp(register_)); }

  // Declared first because the two paths below are built from it, and members are initialised in
  // order of declaration.
  test::TempDir temp_{"tessary-provenance"};
  fs::path dir_ = temp_.path();
  fs::path register_ = dir_ / "data" / "export-provenance.json";
};

TEST_F(ProvenanceTest, TaggedWorkflowCarriesAFreshValidMarker) {
  const ExportProvenanceStore store(register_);
  const core::Json original = core::Json::parse(R"({"name": "W", "nodes": []})");
  const auto [tagged, token] = store.tagged_workflow(original);
  ASSERT_TRUE(tagged.contains("_kiv_export_provenance"));
  const core::Json& marker = tagged["_kiv_export_provenance"];
  EXPECT_TRUE(is_valid_export_provenance_marker(marker));
  EXPECT_EQ(marker["token"], token);
  // In 32 digits without hyphens, index 12 holds the UUID version and index 16 the variant, which
  // is 8, 9, a or b.
  EXPECT_EQ(token[12], '4');  // a version 4 UUID
  EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);
  EXPECT_FALSE(original.contains("_kiv_export_provenance"));
  // The same workflow tagged twice must get two tokens, or two exports of it would share one
  // entry.
  EXPECT_NE(store.tagged_workflow(original).second, token);
  EXPECT_THROW(store.tagged_workflow(core::Json::array()), TypeError);
  EXPECT_FALSE(fs::exists(register_));  // tagging writes nothing

  // The version may be written 1 or 1.0, but true does not count as 1. The token must be 32
  // lower-case hex digits: capitals fail, and so does the row with 31. The good sample has a 'c'
  // at index 12, so a token need not be a version 4 UUID to be accepted.
  const std::vector<std::pair<std::string, bool>> markers = {
      {R"({"schema_version": 1, "token": "0123456789abcdef0123456789abcdef"})", true},
      {R"({"schema_version": 1.0, "token": "0123456789abcdef0123456789abcdef"})", true},
      {R"({"schema_version": 2, "token": "0123456789abcdef0123456789abcdef"})", false},
      {R"({"schema_version": true, "token": "0123456789abcdef0123456789abcdef"})", false},
      {R"({"schema_version": 1, "token": "0123456789ABCDEF0123456789abcdef"})", false},
      {R"({"schema_version": 1, "token": "0123456789abcdef0123456789abcde"})", false},
      {R"({"token": "0123456789abcdef0123456789abcdef"})", false},
      {R"(["schema_version", 1])", false},
  };
  for (const auto& [text, valid] : markers)
    EXPECT_EQ(is_valid_export_provenance_marker(core::Json::parse(text)), valid) << text;
}

TEST_F(ProvenanceTest, RecordWritesTheRegister) {
  const ExportProvenanceStore store(register_);
  const fs::path file = dir_ / "exports" / "Été.png";
  const std::string token = export_file(store, file, "pixels");

  const std::string text = slurp(register_);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"exports\": {\n    \""), std::string::npos);  // indented by 2, sorted
  EXPECT_NE(text.find("\\u00c9t\\u00e9.png"), std::string::npos);         // ASCII only
  // Only the owner may read or write the register, which lists paths on the user's disk.
  EXPECT_EQ(mode_of(register_), 0600u);
  EXPECT_TRUE(fs::exists(store.lock_path()));

  const core::Json document = read_register();
  EXPECT_EQ(document["schema_version"], 1);
  const core::Json& entry = document["exports"][token];
  EXPECT_EQ(entry["sha256"], core::sha256_hex("pixels"));
  // The escapes seen in the raw text turn back into the same UTF-8 path once the JSON is parsed.
  EXPECT_EQ(entry["path"], file.string());
  EXPECT_EQ(entry["size"], 6);
  EXPECT_TRUE(entry["mtime_ns"].is_number_integer());
  EXPECT_TRUE(entry["recorded_at"].is_number_float());
  std::vector<std::string> keys;
  for (auto it = entry.begin(); it != entry.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mtime_ns", "path", "recorded_at", "sha256", "size"}));

  // The register is written to a temporary file first; after a good write none may be left beside
  // it.
  for (const auto& entry_path : fs::directory_iterator(register_.parent_path())) {
    EXPECT_EQ(entry_path.path().extension() == ".tmp", false) << entry_path.path();
  }
}

TEST_F(ProvenanceTest, RecordsRemoveTheTemporariesOfKilledWriters) {
  const ExportProvenanceStore store(register_);
  const fs::path folder = register_.parent_path();
  const std::string first = export_file(store, dir_ / "first.png", "first");
  // Records first.png again under a new token. Its two writers are killed before they finish, so
  // neither token may turn up in the register at the end.
  const auto record = [&] {
    const ExportProvenanceStore other(register_);
    const auto [tagged, token] = other.tagged_workflow(core::Json::object());
    other.record(dir_ / "first.png", token);
  };
  {
    test::WriterInsideWrite killed(record);
    ASSERT_TRUE(killed.inside_write());
    killed.kill();
  }
  // Makes sure that the killed writer really left a file behind; otherwise the later checks would
  // prove nothing.
  ASSERT_EQ(test::names_like(folder, ".export-provenance.", ".tmp").size(), 1u);
  // A name from before temporaries recorded their writer: every writer holds
  // the lock while its temporary exists, so under the lock it is stale too.
  test::spit(folder / ".export-provenance.0123456789abcdef.tmp", "{");
  // A link with a matching name is not a temporary file; its target stays too.
  const fs::path outside = dir_ / "outside.json";
  test::spit(outside, "{}");
  const std::string link = ".export-provenance.1-0-fedcba9876543210.tmp";
  fs::create_symlink(outside, folder / link);
  // This name lacks the leading dot, so it does not match the pattern of the temporaries and must
  // stay.
  test::spit(folder / "export-provenance.json.0123456789abcdef.tmp", "{");

  // A writer at work holds the register lock: a record made meanwhile waits
  // for it, and the writer's temporary file stays as long as it runs.
  test::WriterInsideWrite live(record);
  ASSERT_TRUE(live.inside_write());
  const std::vector<std::string> while_live = test::names_like(folder, ".export-provenance.", ".tmp");
  // The two are the link and the live writer's own file. The killed writer's temporary and the
  // old-style one are gone already, so cleaning up comes before the writer's own write.
  ASSERT_EQ(while_live.size(), 2u);
  // Takes whichever name is not the link, so the order of the list does not matter.
  const std::string live_name = while_live[0] == link ? while_live[1] : while_live[0];
  std::atomic<bool> done{false};
  std::string second;
  std::thread meanwhile([&] {
    second = export_file(store, dir_ / "second.png", "second");
    done = true;
  });
  // Gives the thread time to reach the lock. On a slow machine it may not have got there yet, but
  // done is false then as well, so the check cannot fail by mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  EXPECT_TRUE(fs::exists(folder / live_name));
  // The kill has to come before the join: the thread is waiting for the lock that this writer
  // holds, and the join would not return.
  live.kill();
  meanwhile.join();

  // The second record has cleared away the live writer's file too, once that writer was dead.
  EXPECT_EQ(test::names_like(folder, ".export-provenance.", ".tmp"), std::vector<std::string>{link});
  EXPECT_EQ(slurp(outside), "{}");
  EXPECT_TRUE(fs::exists(folder / "export-provenance.json.0123456789abcdef.tmp"));
  const core::Json exports = read_register()["exports"];
  // Two entries and no more: the killed writers added nothing, and the waiting record did not drop
  // the first.
  EXPECT_EQ(exports.size(), 2u);
  EXPECT_TRUE(exports.contains(first) && exports.contains(second));
}

TEST_F(ProvenanceTest, RecordKeepsUnknownMembers) {
  // Holds an unknown member at the top, another inside a record, and a key too short to be a
  // token. A later record must carry all three over.
  spit_with_parents(
      register_, R"({"schema_version": 1, "note": "kept", "exports": {"ff": {"custom": [3, 1], "recorded_at": 1.5}}})");
  const ExportProvenanceStore store(register_);
  export_file(store, dir_ / "a.png", "a");
  const core::Json document = read_register();
  EXPECT_EQ(document["note"], "kept");
  EXPECT_EQ(document["exports"]["ff"]["custom"], core::Json::parse("[3, 1]"));
  EXPECT_EQ(document["exports"].size(), 2u);
}

TEST_F(ProvenanceTest, UnusableRegisterIsNeverOverwritten) {
  // Each body breaks one condition: not JSON, not an object, another version, no version, exports
  // not an object, and not UTF-8.
  const std::vector<std::string> bodies = {"not json",
                                           "[]",
                                           R"({"schema_version": 2, "exports": {}})",
                                           R"({"exports": {}})",
                                           R"({"schema_version": 1, "exports": []})",
                                           "\xff\xfe"};
  const ExportProvenanceStore store(register_);
  spit_with_parents(dir_ / "a.png", "a");
  const core::Json tagged = store.tagged_workflow(core::Json::object()).first;
  const std::string token = tagged["_kiv_export_provenance"]["token"];
  for (const auto& body : bodies) {
    spit_with_parents(register_, body);
    EXPECT_FALSE(store.record(dir_ / "a.png", token)) << body;
    // A register that cannot be understood is left byte for byte as it was, since writing a new
    // one would destroy what it holds.
    EXPECT_EQ(slurp(register_), body);
    // The answer is unknown and not external: without a readable register nothing can be said
    // about the token.
    EXPECT_EQ(store.classify(dir_ / "a.png", tagged), EXPORT_ORIGIN_LEGACY_UNKNOWN) << body;
  }
  fs::remove(register_);
  spit_with_parents(dir_ / "elsewhere.json", R"({"schema_version": 1, "exports": {}})");
  // A link in place of the register is refused even though its target is a good register, and the
  // target is not written either.
  fs::create_symlink(dir_ / "elsewhere.json", register_);
  EXPECT_FALSE(store.record(dir_ / "a.png", token));
  EXPECT_EQ(slurp(dir_ / "elsewhere.json"), R"({"schema_version": 1, "exports": {}})");

  // With no register in place, a failed record must not create one, whether the file is missing or
  // the token malformed.
  fs::remove(register_);
  EXPECT_FALSE(store.record(dir_ / "missing.png", token));
  EXPECT_FALSE(store.record(dir_ / "a.png", "not-a-token"));
  EXPECT_FALSE(fs::exists(register_));
}

TEST_F(ProvenanceTest, Classification) {
  const ExportProvenanceStore store(register_);
  const fs::path file = dir_ / "exports" / "a.png";
  const std::string token = export_file(store, file, "original bytes");
  const core::Json workflow = workflow_with_token(token);
  EXPECT_EQ(store.classify(file, workflow), EXPORT_ORIGIN_LOCAL);

  // Renamed and touched, same bytes: still ours.
  const fs::path renamed = dir_ / "moved" / "b.png";
  fs::create_directories(renamed.parent_path());
  fs::rename(file, renamed);
  // Sets both times to 1000 seconds after the epoch. Path and time now differ from the record, so
  // just the content can still prove the match.
  struct timeval times[2] = {{1000, 0}, {1000, 0}};
  ::utimes(renamed.c_str(), times);
  EXPECT_EQ(store.classify(renamed, workflow), EXPORT_ORIGIN_LOCAL);

  // 14 bytes, as many as "original bytes", so the size agrees and the hash has to tell the two
  // apart.
  spit_with_parents(renamed, "changed bytes!");
  EXPECT_EQ(store.classify(renamed, workflow), EXPORT_ORIGIN_EXTERNAL);
  // A workflow without a marker says nothing about its origin, whereas a well-formed token that is
  // not in the register, as in the next check, points to another place.
  EXPECT_EQ(store.classify(renamed, core::Json::parse(R"({"name": "W"})")), EXPORT_ORIGIN_LEGACY_UNKNOWN);
  EXPECT_EQ(store.classify(renamed, workflow_with_token(std::string(32, 'a'))), EXPORT_ORIGIN_EXTERNAL);
  EXPECT_EQ(store.classify(dir_ / "gone.png", workflow), EXPORT_ORIGIN_LEGACY_UNKNOWN);

  fs::remove(register_);
  // A missing register counts as an empty one, so the token is simply not found. That differs from
  // a damaged register, which gives unknown.
  EXPECT_EQ(store.classify(renamed, workflow), EXPORT_ORIGIN_EXTERNAL);
  // No data folder at all: nothing is created by asking.
  const ExportProvenanceStore elsewhere(dir_ / "none" / "export-provenance.json");
  EXPECT_EQ(elsewhere.classify(renamed, workflow), EXPORT_ORIGIN_EXTERNAL);
  EXPECT_FALSE(fs::exists(dir_ / "none"));
}

TEST_F(ProvenanceTest, RecordFieldsOfTheWrongTypeClassifyAsUnknown) {
  const ExportProvenanceStore store(register_);
  spit_with_parents(dir_ / "a.png", "a");
  const std::string token = std::string(32, 'c');
  // One field has the wrong type in each row: path, then size, then sha256.
  const std::vector<std::string> records = {
      R"({"path": 5, "size": 1, "mtime_ns": 1, "sha256": "x"})",
      R"({"path": "/elsewhere", "size": "1", "mtime_ns": 1, "sha256": "x"})",
      R"({"path": "/elsewhere", "size": 1, "mtime_ns": 1, "sha256": 7})",
  };
  for (const auto& record : records) {
    spit_with_parents(register_, R"({"schema_version": 1, "exports": {")" + token + "\": " + record + "}}");
    EXPECT_EQ(store.classify(dir_ / "a.png", workflow_with_token(token)), EXPORT_ORIGIN_LEGACY_UNKNOWN) << record;
  }
  spit_with_parents(register_, R"({"schema_version": 1, "exports": {")" + token + R"(": "not an object"}})");
  // A record that is no object at all is treated as if the token were not listed, unlike a record
  // with a bad field.
  EXPECT_EQ(store.classify(dir_ / "a.png", workflow_with_token(token)), EXPORT_ORIGIN_EXTERNAL);
}

TEST_F(ProvenanceTest, RegisterIsTrimmedToTheNewestRecords) {
  core::Json exports = core::Json::object();
  // Fills the register to its limit with times rising from 100, so that one more record forces a
  // trim.
  for (int i = 0; i < static_cast<int>(MAX_EXPORT_PROVENANCE_RECORDS); ++i) {
    core::Json record = core::Json::object();
    record["recorded_at"] = 100.0 + i;
    exports[token_number(i + 1)] = record;
  }
  // Its time was 176. At 1.0 it is older than the first record at 100, so trimming by position or
  // by key would drop the wrong one.
  exports[token_number(77)]["recorded_at"] = 1.0;  // the oldest, in the middle of the register
  core::Json document = core::Json::object();
  document["schema_version"] = 1;
  document["exports"] = exports;
  spit_with_parents(
      register_, core::to_indented_json(document, {.escaping = core::JsonEscaping::ascii, .trailing_newline = true}));

  const ExportProvenanceStore store(register_);
  const std::string token = export_file(store, dir_ / "new.png", "new");
  const core::Json after = read_register();
  EXPECT_EQ(after["exports"].size(), MAX_EXPORT_PROVENANCE_RECORDS);
  EXPECT_FALSE(after["exports"].contains(token_number(77)));
  // The first record is now the second oldest; it stays, because one new record pushes out one old
  // one.
  EXPECT_TRUE(after["exports"].contains(token_number(1)));
  EXPECT_TRUE(after["exports"].contains(token));

  // Trimming needs every time to be a number.
  core::Json broken = after;
  broken["exports"][token_number(1)]["recorded_at"] = "yesterday";
  spit_with_parents(register_,
                    core::to_indented_json(broken, {.escaping = core::JsonEscaping::ascii, .trailing_newline = true}));
  const std::string before = slurp(register_);
  const auto [tagged, other] = store.tagged_workflow(core::Json::object());
  spit_with_parents(dir_ / "other.png", "other");
  // The register is full, so adding a record means sorting by time. One time is text, so the
  // record is refused and the file stays as it was.
  EXPECT_FALSE(store.record(dir_ / "other.png", other));
  EXPECT_EQ(slurp(register_), before);
}

TEST_F(ProvenanceTest, ConcurrentWritersLoseNoRecord) {
  // Threads with their own store objects on one file, as two runtime
  // contexts have, and separate processes on the same profile.
  constexpr int THREADS = 4;
  // The token ranges do not meet: processes use 1000 to 3014, threads start at 100000. Every
  // record therefore needs an entry of its own.
  constexpr int PROCESSES = 3;
  constexpr int EACH = 15;
  fs::create_directories(register_.parent_path());
  // The processes are forked before any thread starts, because a child gets a copy of the calling
  // thread alone, and a lock held by another thread would stay locked in it.
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child ends through _exit, so it does not go on with the rest of the test as a second
    // copy. Its exit status is the only way it reports a failed record.
    if (child == 0) {
      ExportProvenanceStore store(register_);
      bool ok = true;
      for (int i = 0; i < EACH; ++i) {
        const fs::path file = dir_ / ("p" + std::to_string(p) + "-" + std::to_string(i) + ".png");
        std::ofstream(file, std::ios::binary) << "process";
        // The call stands left of &&, so the record is made even after an earlier one failed.
        ok = store.record(file, token_number(1000 * (p + 1) + i)) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // t is captured by value, since the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      ExportProvenanceStore store(register_);
      for (int i = 0; i < EACH; ++i) {
        const fs::path file = dir_ / ("t" + std::to_string(t) + "-" + std::to_string(i) + ".png");
        std::ofstream(file, std::ios::binary) << "thread";
        EXPECT_TRUE(store.record(file, token_number(100000 * (t + 1) + i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int p = 0; p < PROCESSES; ++p) {
    int status = 0;
    // wait returns whichever child ends next, so the loop counts the children and does not care
    // about their order.
    ASSERT_GT(::wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // (4 + 3) * 15 = 105. If two writers read the same register and both wrote it back, one record
  // would vanish and the count would fall short.
  EXPECT_EQ(read_register()["exports"].size(), static_cast<std::size_t>((THREADS + PROCESSES) * EACH));
}

}  // namespace
}  // namespace tessary::exports
