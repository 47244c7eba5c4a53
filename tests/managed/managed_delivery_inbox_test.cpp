/*
 * Exercises the managed delivery inbox against real files in a temporary directory. Items are
 * staged into index.json, dismissal moves them to one record per run under retained-outputs, and a
 * workflow save retires those whose outputs it holds. Most tests build an item, change one field
 * and compare the error message, an empty message meaning the call went through. Several tests
 * read or overwrite the files directly, or open a second inbox on the same root, so that what is
 * on disk is checked as well as what the object returns.
 */
#include "managed/managed_delivery_inbox.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
namespace fs = std::filesystem;

// Repeats one character to the 64 hex digits of a SHA-256. Callers pass letters from a to f, so
// the text stays valid hex and different letters stand for different outputs.
std::string digest_of(char c) { return std::string(64, c); }

Json receipt(const std::string& run, const std::string& operation, std::int64_t index) {
  return Json{{"run_id", run}, {"operation_id", operation}, {"operation_schema_version", 1}, {"output_index", index}};
}

Json image_entry(const std::string& run, std::int64_t index, const std::string& digest,
                 const std::string& operation = "fal_flux_v1") {
  Json entry = Json::object();
  entry["managed_generation"] = receipt(run, operation, index);
  entry["result"] = Json{{"content_sha256", digest}, {"width", 8}};
  return entry;
}

// Builds an item that passes the checks as it is, so a test that changes one field knows which
// field caused a refusal.
Json delivery(const std::string& run, const std::string& workflow = "wf-1", const std::string& account = "acct-1",
              std::vector<Json> entries = {}) {
  // An empty list turns into one image, so an item without entries cannot be made through this
  // parameter; tests that need one overwrite the field afterwards.
  if (entries.empty()) entries.push_back(image_entry(run, 0, digest_of('a')));
  Json item = Json::object();
  item["run_id"] = run;
  item["workflow_id"] = workflow;
  item["node_id"] = "node-1";
  item["operation_id"] = "fal_flux_v1";
  item["account_id"] = account;
  item["settled_credits"] = "12";
  item["entries"] = std::move(entries);
  return item;
}

// Returns an empty string when stage() accepts the item, which lets accepted and refused cases
// share one comparison.
std::string message_of_stage(ManagedDeliveryInbox& inbox, const Json& item) {
  return test::message_of([&] { inbox.stage(item); });
}

class Inbox : public ::testing::Test {
 protected:
  // The order of these three members matters: root is built from dir and inbox from root, and on
  // teardown the inbox goes before the directory it uses.
  test::TempDir dir;
  fs::path root = dir.path() / "data" / "managed-delivery-inbox";
  ManagedDeliveryInbox inbox{root};

  // Reads the file instead of asking the inbox, so it shows only what was written to the queue;
  // retained items do not appear here.
  Json index_items() { return core::parse_json(test::slurp(root / "index.json"))["items"]; }
  // The file name is the hash of the run id, so an id containing slashes or control characters
  // still gives one plain file name.
  fs::path retained(const std::string& run) { return root / "retained-outputs" / (core::sha256_hex(run) + ".json"); }
};

TEST_F(Inbox, StagedItemsAreWrittenCompactInRawUtf8WithOwnerOnlyModes) {
  Json item = delivery("run-1");
  item["workflow_name"] = "Portrait – café";
  // Two inputs that differ from their stored form: the number 7 is kept as the string "7", and the
  // spaces and tab around node_id are trimmed.
  item["settled_credits"] = 7;
  item["node_id"] = "  node-1 \t";
  const Json stored = inbox.stage(item);
  EXPECT_EQ(stored["settled_credits"], "7");
  EXPECT_EQ(stored["node_id"], "node-1");
  // Pins the exact bytes: keys in the order the item was built, no spaces, the dash and é
  // unescaped, and one newline at the end.
  const std::string expected =
      R"({"version":1,"items":{"run-1":{"run_id":"run-1","workflow_id":"wf-1","node_id":"node-1",)"
      R"("operation_id":"fal_flux_v1","account_id":"acct-1","settled_credits":"7","entries":[{"managed_generation":)"
      R"({"run_id":"run-1","operation_id":"fal_flux_v1","operation_schema_version":1,"output_index":0},)"
      R"("result":{"content_sha256":")" +
      digest_of('a') + R"(","width":8}}],"workflow_name":"Portrait – café"}}})" + "\n";
  EXPECT_EQ(test::slurp(root / "index.json"), expected);
  EXPECT_EQ(test::mode_of(root), 0700u);
  EXPECT_EQ(test::mode_of(root / "index.json"), 0600u);
  EXPECT_EQ(test::mode_of(root / ".inbox.lock"), 0600u);
  // The full listing also proves that no temporary file stays behind and that retained-outputs is
  // not created before something is dismissed.
  EXPECT_EQ(test::entry_names(root), (std::vector<std::string>{".inbox.lock", "index.json"}));
}

TEST_F(Inbox, AnOverriddenRootTakesEveryOperationUntilItsGuardEndsEvenOnFailure) {
  inbox.stage(delivery("run-1"));
  const std::string own_index = test::slurp(root / "index.json");
  const fs::path other = dir.path() / "qualification-storage-index";
  {
    // The guard must be held in a variable; as an unnamed temporary it would end with this
    // statement and the next calls would use the own root.
    const auto overridden = inbox.override_root(other);
    // root() still names the own root during the override, although the operations below work on
    // the other one.
    EXPECT_EQ(inbox.root(), root);
    inbox.stage(delivery("run-2"));
    // Dismissal writes a retained record besides the index, so this shows that both kinds of file
    // follow the override.
    inbox.dismiss_from_queue("run-2", "acct-1");
    EXPECT_EQ(inbox.find("run-1", "acct-1"), std::nullopt);
    EXPECT_TRUE(fs::exists(other / "retained-outputs" / (core::sha256_hex("run-2") + ".json")));
    // A corrupt record there fails its operations and leaves the own inbox be.
    test::spit(other / "index.json", "\xFF\xFE");
    EXPECT_NE(message_of_stage(inbox, delivery("run-3")), "");
  }
  EXPECT_EQ(test::slurp(root / "index.json"), own_index);
  EXPECT_NE(inbox.find("run-1", "acct-1"), std::nullopt);
  EXPECT_EQ(inbox.find("run-2", "acct-1"), std::nullopt);
  // A holder that fails still puts the own root back.
  EXPECT_EQ(test::message_of([&] {
              // The index at the other root is still corrupt, so stage() throws while the guard is
              // alive and unwinding has to restore the own root.
              const auto overridden = inbox.override_root(other);
              inbox.stage(delivery("run-3"));
            }).empty(),
            false);
  inbox.stage(delivery("run-4"));
  // The two items are run-1 and run-4; neither run-2 nor the failed run-3 reached the own index.
  EXPECT_EQ(index_items().size(), 2u);
  EXPECT_EQ(test::slurp(other / "index.json"), "\xFF\xFE");
}

TEST_F(Inbox, OperationsOnOtherThreadsNeverSeeHalfASwitchOfRoot) {
  inbox.stage(delivery("run-1"));
  std::atomic<bool> stop{false};
  // Takes and drops an override in a tight loop, so the root changes back and forth while the main
  // thread reads.
  std::thread switcher([&] {
    while (!stop) {
      const auto overridden = inbox.override_root(dir.path() / "elsewhere");
      std::this_thread::yield();
    }
  });
  // The checks in this loop are EXPECTs because an ASSERT would return with the switcher still
  // joinable, and the thread's destructor would then terminate the process.
  for (int round = 0; round < 200; ++round) {
    // Each read sees one whole inbox: the own item, or the empty other one.
    const auto found = inbox.find("run-1", "acct-1");
    if (found) {
      EXPECT_EQ((*found)["run_id"], "run-1");
    }
  }
  // The flag has to be set before the join, or the switcher would loop for good. After the join
  // its last guard is gone, so the final read must find the own item.
  stop = true;
  switcher.join();
  EXPECT_NE(inbox.find("run-1", "acct-1"), std::nullopt);
}

TEST_F(Inbox, StagingAgainKeepsTheFirstItemOrRefusesOtherContent) {
  inbox.stage(delivery("run-1"));
  // Changes the stored item after staging, so the next stage() of the original delivery has to
  // ignore this flag when it compares content.
  inbox.set_library_hidden("run-1", "acct-1", true);
  // Same content: the stored item, with what was added since.
  EXPECT_EQ(inbox.stage(delivery("run-1"))["library_hidden"], true);
  Json other_pixels = delivery("run-1", "wf-1", "acct-1", {image_entry("run-1", 0, digest_of('b'))});
  EXPECT_EQ(message_of_stage(inbox, other_pixels), "The managed delivery item conflicts with a saved result");
  // Promotion gives the stored item another workflow_id, so even the unchanged first delivery now
  // counts as different content.
  inbox.promote_to_new_workflow("run-1", "acct-1");
  EXPECT_EQ(message_of_stage(inbox, delivery("run-1")), "The managed delivery item conflicts with a saved result");
  // A retained item is found too.
  inbox.stage(delivery("run-2"));
  inbox.dismiss_from_queue("run-2", "acct-1");
  EXPECT_EQ(inbox.stage(delivery("run-2"))["queue_dismissed"], true);
}

TEST_F(Inbox, ItemChecksUseTheirMessages) {
  // Starts from an accepted item and replaces a single field, so each row of the table tests one
  // rule.
  const auto with = [](const std::string& field, Json value) {
    Json item = delivery("run-1");
    item[field] = std::move(value);
    return item;
  };
  struct Case {
    Json item;
    std::string message;  // empty: accepted
  };
  const std::string long_id(256, 'x');
  const std::vector<Case> cases = {
      {Json::array(), "The managed delivery item is invalid"},
      {with("run_id", long_id), ""},
      {with("run_id", long_id + "y"), "run_id is invalid"},
      {with("workflow_id", "  "), "workflow_id is invalid"},
      {with("node_id", 5), "node_id is invalid"},
      {with("account_id", nullptr), "account_id is invalid"},
      {with("operation_id", std::string(256, 'e') + "é"), "operation_id is invalid"},
      {with("settled_credits", "0"), ""},
      {with("settled_credits", 0), "The managed delivery credits are invalid"},
      {with("settled_credits", "123456789"), ""},
      {with("settled_credits", "1234567890"), "The managed delivery credits are invalid"},
      {with("settled_credits", 1234567890), "The managed delivery credits are invalid"},
      {with("settled_credits", true), "The managed delivery credits are invalid"},
      {with("settled_credits", -5), "The managed delivery credits are invalid"},
      {with("settled_credits", "1.5"), "The managed delivery credits are invalid"},
      {with("entries", Json::array()), "The managed delivery entries are invalid"},
      {with("entries", Json::array({"x"})), "The managed delivery entries are invalid"},
      {with("entries", Json::object()), "The managed delivery entries are invalid"},
  };
  int run = 0;
  for (const auto& c : cases) {
    Json item = c.item;
    // Every accepted row stays in the inbox, so rows still named run-1 get fresh ids (run-0, run-1
    // and so on) to avoid a conflict with an earlier one. The array row is skipped because
    // indexing an array by key would throw here.
    if (item.is_object() && item["run_id"] == "run-1") item["run_id"] = "run-" + std::to_string(run++);
    EXPECT_EQ(message_of_stage(inbox, item), c.message) << item.dump().substr(0, 120);
  }
}

TEST_F(Inbox, EntriesBeyondSixNeedTheirExactReceiptsAndTheOperationLimit) {
  // Numbers the outputs from 0 in list order, which is the exact form that lists longer than six
  // must have. All of them share one digest, so repeated digests within an item are allowed.
  const auto entries = [](const std::string& run, const std::string& operation, int count) {
    std::vector<Json> list;
    for (int i = 0; i < count; ++i) list.push_back(image_entry(run, i, digest_of('c'), operation));
    return list;
  };
  const auto item = [&](const std::string& run, const std::string& operation, int count) {
    Json made = delivery(run, "wf-1", "acct-1", entries(run, operation, count));
    // The item's operation has to follow the one in its entries, since delivery() sets fal_flux_v1
    // by itself.
    made["operation_id"] = operation;
    return made;
  };
  const std::string refused = "The managed delivery entries exceed their exact operation receipt";
  // The limit depends on the operation: fal_flux_v1 takes 6 and refuses 7, while the minimax
  // operation takes 9 and refuses 10.
  EXPECT_EQ(message_of_stage(inbox, item("r6", "fal_flux_v1", 6)), "");
  EXPECT_EQ(message_of_stage(inbox, item("r7", "fal_flux_v1", 7)), refused);
  EXPECT_EQ(message_of_stage(inbox, item("m9", "fal_minimax_image_01_text_v1", 9)), "");
  EXPECT_EQ(message_of_stage(inbox, item("m10", "fal_minimax_image_01_text_v1", 10)), refused);
  EXPECT_EQ(message_of_stage(inbox, item("i8", "fal_ideogram_4_5_text_v1", 8)), "");
  Json shifted = item("m9b", "fal_minimax_image_01_text_v1", 9);
  // Entry 4 now claims output 5, which entry 5 claims too, so output 4 is missing although the
  // count of nine is still allowed.
  shifted["entries"][4]["managed_generation"]["output_index"] = 5;
  EXPECT_EQ(message_of_stage(inbox, shifted), refused);
  Json flagged = item("m9c", "fal_minimax_image_01_text_v1", 9);
  // A loose numeric read would turn true into 1 and let this pass; the version has to be a real
  // number.
  flagged["entries"][0]["managed_generation"]["operation_schema_version"] = true;
  EXPECT_EQ(message_of_stage(inbox, flagged), refused);
}

TEST_F(Inbox, SixtyFourPendingItemsAtMostAndAClientDismissalIsDropped) {
  // Stops at 63 so that the item below takes the last free place.
  for (int i = 0; i < 63; ++i) inbox.stage(delivery("run-" + std::to_string(i)));
  // A client cannot send a new item straight to the retained records.
  Json dismissed = delivery("run-63");
  dismissed["queue_dismissed"] = true;
  // The flag is removed and the item accepted. It lands in the queue, as the absent
  // retained-outputs folder and the count of 64 show.
  EXPECT_FALSE(inbox.stage(dismissed).contains("queue_dismissed"));
  EXPECT_FALSE(fs::exists(root / "retained-outputs"));
  EXPECT_EQ(index_items().size(), 64u);
  EXPECT_EQ(message_of_stage(inbox, delivery("run-64")), "The managed delivery inbox is full");
  // Dismissing run-0 frees one place, which run-64 takes. Retained records therefore do not count
  // towards the 64, and run-65 is refused again.
  inbox.dismiss_from_queue("run-0", "acct-1");
  EXPECT_EQ(message_of_stage(inbox, delivery("run-64")), "");
  EXPECT_EQ(message_of_stage(inbox, delivery("run-65")), "The managed delivery inbox is full");
}

TEST_F(Inbox, AnIndexOfExactlyMaxBytesIsWrittenAndOneByteMoreIsFull) {
  Json item = delivery("run-1");
  item["padding"] = "";
  Json document = Json{{"version", 1}, {"items", Json{{"run-1", item}}}};
  // Measures the whole index with empty padding, plus one byte for the final newline. Each p added
  // afterwards costs exactly one byte, so the padded index comes out at MAX_BYTES.
  const std::size_t base = core::to_compact_json(document).size() + 1;
  item["padding"] = std::string(ManagedDeliveryInbox::MAX_BYTES - base, 'p');
  EXPECT_EQ(message_of_stage(inbox, item), "");
  EXPECT_EQ(fs::file_size(root / "index.json"), ManagedDeliveryInbox::MAX_BYTES);
  // The inbox holds only one item, so this refusal comes from the byte cap and not from the limit
  // of 64, though the message is the same.
  item["run_id"] = "run-2";
  item["padding"] = "";
  EXPECT_EQ(message_of_stage(inbox, item), "The managed delivery inbox is full");
  EXPECT_EQ(fs::file_size(root / "index.json"), ManagedDeliveryInbox::MAX_BYTES);
  // An index past the cap on disk is refused before it is parsed.
  test::spit(root / "index.json", std::string(ManagedDeliveryInbox::MAX_BYTES + 1, ' '));
  EXPECT_EQ(test::message_of([&] { inbox.for_account("acct-1"); }), "The managed delivery inbox cannot be read");
}

TEST_F(Inbox, DeepValuesAreRefusedWithoutRecursion) {
  Json deep = Json::object();
  Json* cursor = &deep;
  // Each step puts a new object inside the last one and moves the cursor into it, which builds the
  // nesting without recursion.
  for (int i = 0; i < 100'000; ++i) cursor = &((*cursor)["n"] = Json::object());
  Json item = delivery("run-deep");
  // Moved and not copied, because copying a Json value recurses once per level and could itself
  // overflow the stack here.
  item["entries"][0]["extra"] = std::move(deep);
  // 256 KiB shared by 100,000 levels is under three bytes a level, so code that recurses on the
  // value would overflow before it could report the message.
  test::run_with_stack(256 * 1024,
                       [&] { EXPECT_EQ(message_of_stage(inbox, item), "The managed delivery item is invalid"); });
  // The same depth met while reading: the text opens 100,000 arrays and closes none, so the parser
  // has to give up without recursing.
  std::string text = R"({"version":1,"items":{"r":)";
  for (int i = 0; i < 100'000; ++i) text += "[";
  test::spit_with_parents(root / "index.json", text);
  test::run_with_stack(256 * 1024, [&] {
    EXPECT_EQ(test::message_of([&] { inbox.protected_image_hashes(); }), "The managed delivery inbox cannot be read");
  });
}

TEST_F(Inbox, DismissalMovesTheItemToItsRetainedRecordOnce) {
  inbox.stage(delivery("run-1", "wf-1", "acct-1", {image_entry("run-1", 0, digest_of('d'))}));
  inbox.stage(delivery("run-2"));
  // A wrong account gets the answer that the item is unavailable, and the item stays where it is
  // for its own account.
  EXPECT_EQ(test::message_of([&] { inbox.dismiss_from_queue("run-1", "acct-2"); }),
            "The managed delivery item is unavailable");
  const Json first = inbox.dismiss_from_queue("run-1", "acct-1");
  EXPECT_EQ(first["queue_dismissed"], true);
  const std::string index_before = test::slurp(root / "index.json");
  EXPECT_FALSE(index_items().contains("run-1"));
  // The record wraps the item with its own version number, and it holds exactly what dismissal
  // returned.
  EXPECT_EQ(core::parse_json(test::slurp(retained("run-1"))), (Json{{"version", 1}, {"item", first}}));
  EXPECT_EQ(test::mode_of(retained("run-1")), 0600u);
  EXPECT_EQ(test::mode_of(root / "retained-outputs"), 0700u);
  // A second dismissal returns the same item and leaves the index unchanged byte for byte, so a
  // caller may repeat it.
  EXPECT_EQ(inbox.dismiss_from_queue("run-1", "acct-1"), first);
  EXPECT_EQ(test::slurp(root / "index.json"), index_before);

  // Both lists count only run-2, because they cover the queue alone; find() below also looks in
  // the retained records.
  EXPECT_EQ(inbox.for_workflow("wf-1", "acct-1").size(), 1u);
  EXPECT_EQ(inbox.for_account("acct-1").size(), 1u);
  EXPECT_EQ(inbox.find("run-1", "acct-1"), first);
  EXPECT_EQ(inbox.find("run-1", "acct-2"), std::nullopt);
  // Hashes come from both places: a from the queued run-2 and d from the retained run-1.
  EXPECT_EQ(inbox.protected_image_hashes(), (std::set<std::string>{digest_of('a'), digest_of('d')}));
  // Changes of a retained item rewrite its record, never the queue.
  EXPECT_EQ(inbox.set_library_hidden("run-1", "acct-1", true)["library_hidden"], true);
  const Json recovered = inbox.promote_to_new_workflow("run-1", "acct-1");
  EXPECT_EQ(recovered["workflow_id"], "recovered-run-1");
  EXPECT_EQ(recovered["original_workflow_id"], "wf-1");
  EXPECT_EQ(recovered["workflow_name"], "Recovered Kiv Balance run-1");
  EXPECT_EQ(core::parse_json(test::slurp(retained("run-1")))["item"], recovered);
  // Promoting twice gives the same item, so original_workflow_id keeps wf-1 and is not overwritten
  // with the recovered id.
  EXPECT_EQ(inbox.promote_to_new_workflow("run-1", "acct-1"), recovered);
  EXPECT_FALSE(index_items().contains("run-1"));
}

TEST_F(Inbox, ProtectedHashesReadEveryRecordAndFailOnABadOne) {
  inbox.stage(delivery("run-1"));
  // This text entry carries its content_sha256 directly and not under result. That hash is
  // protected, while the digest under note is not, so the key decides and not the look of the
  // value.
  Json text_item = delivery("run-2", "wf-1", "acct-1",
                            {Json{{"managed_generation", receipt("run-2", "t", 0)},
                                  {"text", "hello"},
                                  {"content_sha256", digest_of('e')},
                                  {"note", digest_of('f')}}});
  inbox.stage(text_item);
  inbox.dismiss_from_queue("run-2", "acct-1");
  EXPECT_EQ(inbox.protected_image_hashes(), (std::set<std::string>{digest_of('a'), digest_of('e')}));
  // A record under another run's name.
  fs::copy_file(retained("run-2"), retained("run-9"));
  EXPECT_EQ(test::message_of([&] { inbox.protected_image_hashes(); }), "The retained delivery record is invalid");
  // Each bad file is removed before the next is tried, so that every message has a single cause.
  fs::remove(retained("run-9"));
  test::spit(retained("run-8"), "{not json");
  EXPECT_EQ(test::message_of([&] { inbox.protected_image_hashes(); }), "The retained delivery record cannot be read");
  fs::remove(retained("run-8"));
  test::spit(root / "index.json", R"({"version":1,"items":{"x":{"entries":{}}}})");
  EXPECT_EQ(test::message_of([&] { inbox.protected_image_hashes(); }),
            "The managed delivery inbox contains an invalid item");
  // Three documents that parse but have the wrong shape: an array at the top, another version, and
  // items that are not an object.
  for (const std::string bad : {R"([])", R"({"version":2,"items":{}})", R"({"version":1,"items":[]})"}) {
    test::spit(root / "index.json", bad);
    EXPECT_EQ(test::message_of([&] { inbox.protected_image_hashes(); }), "The managed delivery inbox is invalid");
  }
  // The byte FF is not valid UTF-8, so this fails as unreadable and not as a wrong shape.
  test::spit(root / "index.json", "{\"version\":1,\"items\":{\"\xff\":{}}}");
  EXPECT_EQ(test::message_of([&] { inbox.for_account("acct-1"); }), "The managed delivery inbox cannot be read");
}

TEST_F(Inbox, ASaveRetiresOnlyItemsWhoseEveryOutputIsInTheirNode) {
  // A saved generation carries only run_id and output_index in its receipt, so matching it to an
  // item works without the operation fields.
  const auto generation = [](const std::string& run, int index, const std::string& digest) {
    return Json{{"managed_generation", Json{{"run_id", run}, {"output_index", index}}},
                {"result", Json{{"content_sha256", digest}}}};
  };
  inbox.stage(delivery("run-1", "wf-1", "acct-1",
                       {image_entry("run-1", 0, digest_of('a')), image_entry("run-1", 1, digest_of('b'))}));
  inbox.stage(delivery("run-2", "wf-1", "acct-1",
                       {Json{{"managed_generation", receipt("run-2", "fal_flux_v1", 0)},
                             {"text", "caption"},
                             {"sha256", digest_of('c')}}}));
  inbox.stage(delivery("run-3", "wf-2"));
  const auto node = [](std::vector<Json> generations) { return Json{{"id", "node-1"}, {"generations", generations}}; };
  // Nodes that are not an array retire nothing and raise no error.
  EXPECT_TRUE(inbox.complete_persisted("wf-1", Json::object()).empty());
  // One of two outputs saved: the item stays.
  EXPECT_TRUE(inbox.complete_persisted("wf-1", Json::array({node({generation("run-1", 0, digest_of('a'))})})).empty());
  // The text output needs its digest as well.
  const Json wrong_text = Json{{"managed_generation", Json{{"run_id", "run-2"}, {"output_index", 0}}},
                               {"text", "caption"},
                               {"sha256", digest_of('d')}};
  EXPECT_TRUE(inbox.complete_persisted("wf-1", Json::array({node({wrong_text})})).empty());
  Json right_text = wrong_text;
  right_text["sha256"] = digest_of('c');
  // Outputs of two runs share one node and those of run-1 are in reverse order, so they are
  // matched by receipt and not by position. The node without generations is passed over.
  const Json nodes =
      Json::array({Json{{"id", "other"}},
                   node({generation("run-1", 1, digest_of('b')), generation("run-1", 0, digest_of('a')), right_text})});
  EXPECT_EQ(inbox.complete_persisted("wf-1", nodes), (std::vector<std::string>{"run-1", "run-2"}));
  // Only run-3 is left, since it belongs to wf-2 and the save was for wf-1.
  EXPECT_EQ(index_items().size(), 1u);
  EXPECT_TRUE(index_items().contains("run-3"));
}

TEST_F(Inbox, LinksAndOtherFileKindsAreRefused) {
  // Serves as the target of the links below, and its listing is checked later to show that nothing
  // was written through them.
  test::TempDir elsewhere;
  fs::create_directories(root.parent_path());
  fs::create_directory_symlink(elsewhere.path(), root);
  EXPECT_EQ(message_of_stage(inbox, delivery("r")), "The managed delivery inbox location is invalid");
  fs::remove(root);
  test::spit(root, "file");
  EXPECT_EQ(message_of_stage(inbox, delivery("r")), "The managed delivery inbox location is invalid");
  fs::remove(root);

  inbox.stage(delivery("run-1"));
  fs::rename(root / ".inbox.lock", root / "lock.saved");
  // The link leads to a real regular file, so the refusal is about the link itself and not about
  // what it points to.
  fs::create_symlink(root / "lock.saved", root / ".inbox.lock");
  EXPECT_EQ(message_of_stage(inbox, delivery("r")), "The managed delivery inbox lock is not a regular file");
  fs::remove(root / ".inbox.lock");
  fs::create_directory(root / ".inbox.lock");
  EXPECT_EQ(message_of_stage(inbox, delivery("r")), "The managed delivery inbox lock is not a regular file");
  fs::remove(root / ".inbox.lock");

  fs::rename(root / "index.json", root / "index.saved");
  fs::create_symlink(root / "index.saved", root / "index.json");
  EXPECT_EQ(message_of_stage(inbox, delivery("r")), "The managed delivery inbox is not a regular file");
  fs::remove(root / "index.json");
  fs::rename(root / "index.saved", root / "index.json");

  fs::create_directory_symlink(elsewhere.path(), root / "retained-outputs");
  EXPECT_EQ(test::message_of([&] { inbox.dismiss_from_queue("run-1", "acct-1"); }),
            "The retained delivery location is invalid");
  EXPECT_EQ(test::message_of([&] { inbox.protected_image_hashes(); }), "The retained delivery location is invalid");
  EXPECT_TRUE(test::entry_names(elsewhere.path()).empty());
  fs::remove(root / "retained-outputs");
  fs::create_directory(root / "retained-outputs");
  // The link's target does not exist. A check that followed links would take the record for absent
  // and go on to write it.
  fs::create_symlink(elsewhere.path() / "nowhere", retained("run-1"));
  EXPECT_EQ(test::message_of([&] { inbox.dismiss_from_queue("run-1", "acct-1"); }),
            "The managed delivery inbox is not a regular file");
  // The refused dismissal leaves the item in the queue, so it is not lost between the two files.
  EXPECT_TRUE(index_items().contains("run-1"));
}

TEST_F(Inbox, AWriterKilledInsideAWriteLeavesTheOldFilesAndItsTemporaryIsSwept) {
  inbox.stage(delivery("run-1"));
  const std::string before = test::slurp(root / "index.json");
  {
    // The writer is a separate inbox object on the same root, stopped in the middle of writing, so
    // it has no chance to clean up.
    test::WriterInsideWrite killed([&] { ManagedDeliveryInbox(root).stage(delivery("run-2")); });
    ASSERT_TRUE(killed.inside_write());
    killed.kill();
  }
  // New text goes to a temporary file first, so a writer that dies during the write leaves the old
  // index whole.
  EXPECT_EQ(test::slurp(root / "index.json"), before);
  EXPECT_EQ(test::files_ending_with(root, ".tmp").size(), 1u);
  {
    // Dismissal writes the retained record before it touches the index. A death at this point
    // leaves the item queued and without a record, never missing from both.
    test::WriterInsideWrite killed([&] { ManagedDeliveryInbox(root).dismiss_from_queue("run-1", "acct-1"); });
    ASSERT_TRUE(killed.inside_write());
    killed.kill();
  }
  // The second writer swept the first one's temporary before it wrote; its
  // own is the retained record's.
  EXPECT_EQ(test::slurp(root / "index.json"), before);
  ASSERT_EQ(test::files_ending_with(root, ".tmp").size(), 1u);
  EXPECT_TRUE(test::files_ending_with(root, ".tmp")[0].starts_with("retained-outputs/.index."));
  EXPECT_FALSE(fs::exists(retained("run-1")));
  // The next transaction (here a read) sweeps both.
  EXPECT_EQ(inbox.for_account("acct-1").size(), 1u);
  EXPECT_TRUE(test::files_ending_with(root, ".tmp").empty());
}

TEST_F(Inbox, ARefusingDiskFailsTheWriteAndKeepsTheIndex) {
  inbox.stage(delivery("run-1"));
  const std::string before = test::slurp(root / "index.json");
  // The old index fits under the limit with ten bytes to spare, but an index with a second item
  // does not, so the write fails partway.
  const test::Outcome outcome = test::outcome_with_file_size_limit(
      before.size() + 10, [&] { ManagedDeliveryInbox(root).stage(delivery("run-2")); });
  EXPECT_EQ(outcome.kind, "OSError") << outcome;
  EXPECT_EQ(test::slurp(root / "index.json"), before);
  // Unlike a killed writer, one that gets an error is still running and removes its own temporary.
  EXPECT_TRUE(test::files_ending_with(root, ".tmp").empty());
  EXPECT_EQ(inbox.stage(delivery("run-2"))["run_id"], "run-2");
  // The same object, refused inside its write, reads what the file holds.
  const test::Outcome kept = test::outcome_with_file_size_limit(test::slurp(root / "index.json").size() + 10, [&] {
    const test::Outcome refused = test::outcome_of([&] { inbox.stage(delivery("run-3")); });
    // The inner result is passed out as the message of a thrown error. The expected "OSError 2"
    // means the write failed and the same object still lists only run-1 and run-2, not the refused
    // run-3.
    throw ValueError(refused.kind + " " + std::to_string(inbox.for_account("acct-1").size()));
  });
  EXPECT_EQ(kept.message, "OSError 2") << kept;
}

TEST_F(Inbox, EveryOutsideChangeOfTheIndexIsReadAfresh) {
  inbox.stage(delivery("run-1"));
  // Rewritten in place at once with as many bytes: the file's inode, size
  // and times may all look as they did.
  std::string text = test::slurp(root / "index.json");
  // Offset 4 is the digit, so every run-1 becomes run-7 at the same length, in the key, the item
  // and its receipt alike.
  for (std::size_t at = text.find("run-1"); at != std::string::npos; at = text.find("run-1", at)) text[at + 4] = '7';
  test::spit(root / "index.json", text);
  EXPECT_EQ(inbox.find("run-1", "acct-1"), std::nullopt);
  EXPECT_NE(inbox.find("run-7", "acct-1"), std::nullopt);
  // Another writer's item is kept beside this one's next.
  ManagedDeliveryInbox(root).stage(delivery("run-8"));
  // This object last read the index before run-8 was added; writing from a remembered copy would
  // drop that item.
  inbox.stage(delivery("run-9"));
  std::vector<std::string> runs;
  const Json items = index_items();
  for (const auto& [run, item] : items.items()) runs.push_back(run);
  EXPECT_EQ(runs, (std::vector<std::string>{"run-7", "run-8", "run-9"}));
  const std::string good = test::slurp(root / "index.json");
  // The same size as the good file but not JSON, so an unchanged length must not let an earlier
  // reading stand in for the file.
  test::spit(root / "index.json", std::string(good.size(), ' '));
  EXPECT_EQ(test::message_of([&] { inbox.for_account("acct-1"); }), "The managed delivery inbox cannot be read");
  test::spit(root / "index.json", good);
  EXPECT_EQ(inbox.for_account("acct-1").size(), 3u);
  // A missing index counts as an empty inbox, whereas the blank one above is an error.
  fs::remove(root / "index.json");
  EXPECT_TRUE(inbox.for_account("acct-1").empty());
  EXPECT_EQ(inbox.stage(delivery("run-1"))["run_id"], "run-1");
  EXPECT_EQ(index_items().size(), 1u);
}

TEST_F(Inbox, EveryIndexWrittenIsTheCompactTextOfItsItems) {
  // Mirrors the queue with the items that stage() returned, so check() compares those return
  // values with the bytes on disk as well.
  Json expected = Json::object();
  const auto check = [&](const std::string& when) {
    EXPECT_EQ(test::slurp(root / "index.json"), core::to_compact_json(Json{{"version", 1}, {"items", expected}}) + "\n")
        << when;
  };
  const auto stage = [&](const std::string& run, const std::string& name) {
    Json item = delivery(run);
    item["workflow_name"] = name;
    expected[run] = inbox.stage(item);
    check(run);
  };
  // The ids and names cover what JSON text has to escape or keep raw: quotes, backslashes, a tab,
  // a control character, multibyte characters and a long value.
  const std::vector<std::pair<std::string, std::string>> runs = {
      {"run-1", "plain"},
      {"run \"quoted\" \\ back", "tab\there"},
      {"café – ☕", "\u00e9\u00e8"},
      {"run/\u0001/ctl", "😀 beyond the BMP"},
      {"run-5", std::string(3000, 'x')},
  };
  for (const auto& [run, name] : runs) stage(run, name);
  // Retired down to none, then staged again.
  Json saved = Json::array();
  // Gathers every staged entry into one saved node, so the call below retires all five items and
  // leaves an empty items object.
  for (const auto& [run, item] : expected.items()) {
    for (const Json& entry : item["entries"]) saved.push_back(entry);
  }
  inbox.complete_persisted("wf-1", Json::array({Json{{"id", "node-1"}, {"generations", saved}}}));
  expected = Json::object();
  check("retired");
  stage("run-6", "after none");
  // Written by someone else, laid out otherwise: the next write is whole.
  test::spit(root / "index.json", core::to_indented_json(Json{{"version", 1}, {"items", expected}}));
  stage("run-7", "after another writer");
  stage("run-8", "then");
}

TEST_F(Inbox, AnItemThatCannotBeWrittenOrReadBackIsRefusedAndNothingOfItStays) {
  inbox.stage(delivery("run-1"));
  const std::string before = test::slurp(root / "index.json");
  Json not_utf8 = delivery("run-2");
  not_utf8["workflow_name"] = "\xFF";
  Json past_int64 = delivery("run-3");
  // One past the signed range is already too much, and this is the largest unsigned value. The
  // largest signed value below is accepted although it is stored as unsigned, so the value decides
  // and not its type.
  past_int64["entries"][0]["result"]["width"] = std::numeric_limits<std::uint64_t>::max();
  Json at_int64 = delivery("run-4");
  at_int64["entries"][0]["result"]["width"] = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(message_of_stage(inbox, not_utf8), "The managed delivery item is invalid");
  EXPECT_EQ(message_of_stage(inbox, past_int64), "The managed delivery item is invalid");
  // Asks the object that refused the items, to show that it did not keep them in memory either.
  EXPECT_EQ(inbox.for_account("acct-1").size(), 1u);
  EXPECT_EQ(test::slurp(root / "index.json"), before);
  EXPECT_EQ(message_of_stage(inbox, at_int64), "");
  // A new object has to read the file, which proves that the largest signed value can be read
  // back.
  EXPECT_EQ(ManagedDeliveryInbox(root).for_account("acct-1").size(), 2u);
}

TEST_F(Inbox, TwoProcessesStagingFortyEachKeepSixtyFour) {
  inbox.for_account("acct-1");  // the folder exists before both start
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    // Each child runs two threads of 20 items, so 80 are offered in all for 64 places and 16 must
    // be refused. That tests locking between threads of one object as well as between processes.
    const pid_t child = ::fork();
    if (child == 0) {
      int failures = 0;
      ManagedDeliveryInbox own(root);
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < 20; ++i) {
            const std::string run = "p" + std::to_string(p) + "-t" + std::to_string(t) + "-" + std::to_string(i);
            try {
              own.stage(delivery(run));
            } catch (const ManagedDeliveryInboxError& error) {
              // A full inbox is expected here; any other error counts as a failure. The handler
              // below also keeps exceptions from leaving the thread, which would terminate the
              // child.
              if (std::string(error.what()) != "The managed delivery inbox is full") ++failures;
            } catch (...) {
              ++failures;
            }
          }
        });
      }
      // All threads finish before the child leaves. It leaves through _exit, so it does not run
      // the destructors of the fixture copied by fork or go on with the remaining tests.
      for (auto& thread : threads) thread.join();
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code has meaning only after a normal exit, so that is tested first; a child ended
    // by a signal fails as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Exactly 64 means that no process overwrote another's items and that the limit held across
  // both.
  EXPECT_EQ(index_items().size(), 64u);
  EXPECT_EQ(inbox.for_workflow("wf-1", "acct-1").size(), 64u);
}

TEST_F(Inbox, IdentityArgumentsAreChecked) {
  EXPECT_EQ(test::message_of([&] { inbox.for_workflow("wf", " "); }), "account_id is invalid");
  EXPECT_EQ(test::message_of([&] { inbox.for_workflow(std::string(257, 'w'), "a"); }), "workflow_id is invalid");
  EXPECT_EQ(test::message_of([&] { inbox.find("", "a"); }), "run_id is invalid");
  // The arguments are checked before anything is created, so a refused call does not even make the
  // folder.
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace tessary::managed
