// Receipts: their three layouts, exclusive creation and whole replacement,
// and the files they refuse to write through.
#include "qualification/receipts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/disk_full.hpp"
#include "core/error.hpp"
#include "support/deep_json.hpp"
#include "support/test_support.hpp"
#include "support/unprivileged_child.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Exercises the two receipt writers, one that only creates and one that replaces, together with
// the text layouts they share. Each test works in its own temporary folder and looks at three
// things: the kind of error raised, the bytes of the files that were there before, and the names
// left in the folder afterwards. The last of these shows whether a failed write left a partial or
// temporary file behind.
TEST(Receipts, EachLayoutSortsOrKeepsKeysEscapesBeyondAsciiAndEndsInANewline) {
  // The keys are given out of order at both levels, z before a and y before b, so sorting must
  // reach nested objects to pass. The emoji lies beyond the 16-bit range and is therefore escaped
  // as the surrogate pair d83d, de42. The value 8.0 must keep its fraction, and the empty list
  // stays "[]" even when indented.
  const Json receipt = Json::parse(R"({"z": 1, "a": {"y": [true, null, 8.0], "b": "é🙂"}, "m": []})");
  const struct {
    ReceiptLayout layout;
    std::string text;
  } cases[] = {
      {ReceiptLayout::single_line_sorted,
       "{\"a\": {\"b\": \"\\u00e9\\ud83d\\ude42\", \"y\": [true, null, 8.0]}, \"m\": [], \"z\": 1}\n"},
      {ReceiptLayout::indented_sorted,
       "{\n  \"a\": {\n    \"b\": \"\\u00e9\\ud83d\\ude42\",\n    \"y\": [\n      true,\n      null,\n      8.0\n    "
       "]\n  "
       "},\n  \"m\": [],\n  \"z\": 1\n}\n"},
      {ReceiptLayout::indented_in_order,
       "{\n  \"z\": 1,\n  \"a\": {\n    \"y\": [\n      true,\n      null,\n      8.0\n    ],\n    \"b\": "
       "\"\\u00e9\\ud83d\\ude42\"\n  },\n  \"m\": []\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_text(receipt, c.layout), c.text);
  // The count is in bytes with the final newline: 18 for the quoted key, 2 for the colon and
  // space, 4 for null, 2 for the braces and 1 for the newline make 27.
  EXPECT_EQ(receipt_text(Json{{"webview2_version", nullptr}}, ReceiptLayout::single_line_sorted).size(), 27u);
}

TEST(Receipts, AValueNestedTooDeeplyIsRefusedBeforeAnythingIsWritten) {
  test::TempDir dir;
  Json deep = Json::object();
  // With 100000 levels the refusal has to come as an ordinary error rather than as an exhausted
  // call stack.
  deep["deep"] = test::nested_json_list(Json::object(), 100000);
  for (const ReceiptLayout layout :
       {ReceiptLayout::single_line_sorted, ReceiptLayout::indented_sorted, ReceiptLayout::indented_in_order}) {
    EXPECT_EQ(test::outcome_of([&] { replace_receipt(dir / "deep.json", deep, layout); }).kind, "ValueError");
  }
  EXPECT_EQ(test::outcome_of([&] { create_receipt(dir / "deep.json", deep, ReceiptLayout::single_line_sorted); }).kind,
            "ValueError");
  // An empty folder shows that the text is settled before a destination or a temporary file is
  // opened.
  EXPECT_TRUE(test::entry_names(dir.path()).empty());
}

TEST(Receipts, CreationIsExclusiveAndNeverGoesThroughALink) {
  test::TempDir dir;
  const Json receipt = {{"ok", true}};
  create_receipt(dir / "heic.json", receipt, ReceiptLayout::indented_sorted);
  EXPECT_EQ(test::slurp(dir / "heic.json"), "{\n  \"ok\": true\n}\n");
  // The receipt is readable and writable by its owner alone.
  EXPECT_EQ(test::mode_of(dir / "heic.json"), 0600u);

  // A leftover receipt, a link to a file and a dangling link are all refused.
  test::spit(dir / "target.json", "kept");
  fs::create_symlink(dir / "target.json", dir / "linked.json");
  fs::create_symlink(dir / "absent.json", dir / "dangling.json");
  // The dangling link is the subtle case: its target does not exist, so a creation that followed
  // the link would succeed and make absent.json.
  for (const char* name : {"heic.json", "linked.json", "dangling.json"}) {
    const auto refused = test::outcome_of([&] {
      create_receipt(dir / name, {{"ok", false}}, ReceiptLayout::indented_sorted);
    });
    EXPECT_EQ(refused.kind, "OSError") << name;
    EXPECT_NE(refused.message.find("File exists"), std::string::npos) << refused;
  }
  EXPECT_EQ(test::slurp(dir / "heic.json"), "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(test::slurp(dir / "target.json"), "kept");
  EXPECT_FALSE(fs::exists(dir / "absent.json"));
}

TEST(Receipts, ReplacementWritesWholeAndRefusesALinkedDestination) {
  test::TempDir dir;
  test::spit(dir / "nodes.json", "old");
  replace_receipt(dir / "nodes.json", {{"ok", false}}, ReceiptLayout::single_line_sorted);
  EXPECT_EQ(test::slurp(dir / "nodes.json"), "{\"ok\": false}\n");

  test::spit(dir / "target.json", "kept");
  fs::create_symlink(dir / "target.json", dir / "linked.json");
  EXPECT_EQ(test::outcome_of([&] {
              replace_receipt(dir / "linked.json", {{"ok", true}}, ReceiptLayout::single_line_sorted);
            }).kind,
            "OSError");
  EXPECT_EQ(test::slurp(dir / "target.json"), "kept");
  // The link itself must survive too, since renaming a new file over it would keep target.json
  // intact and still lose the link.
  EXPECT_TRUE(fs::is_symlink(dir / "linked.json"));
  EXPECT_EQ(test::entry_names(dir.path()).size(), 3u);  // no temporary left behind
}

TEST(Receipts, AWriteTheDiskRefusesMidwayLeavesThePreviousReceiptWhole) {
  test::TempDir dir;
  const Json before = {{"completed_checks", Json::array({"libtorch"})}, {"ok", false}};
  replace_receipt(dir / "nodes.json", before, ReceiptLayout::single_line_sorted);
  // These bytes are the reference for the end of the test. The old receipt takes 48 bytes, so it
  // would fit under the 64-byte limit used below.
  const std::string kept = test::slurp(dir / "nodes.json");
  Json after = before;
  after["registered_nodes"] = Json::array();
  // Two hundred names take well over 2000 bytes, which guarantees that the limit is hit in the
  // middle of the text and not after it.
  for (int i = 0; i < 200; ++i) after["registered_nodes"].push_back("node_type_" + std::to_string(i));
  // Files may not grow past 64 bytes: the new text is cut off while written.
  const auto replaced = test::outcome_with_file_size_limit(
      64, [&] { replace_receipt(dir / "nodes.json", after, ReceiptLayout::single_line_sorted); });
  EXPECT_EQ(replaced, (test::Outcome{"OSError", std::string(DISK_FULL_MESSAGE)}));
  // Creation has no older file to fall back on, so the cut-off fresh.json must be removed again;
  // the folder listing below checks that.
  const auto created = test::outcome_with_file_size_limit(
      64, [&] { create_receipt(dir / "fresh.json", after, ReceiptLayout::indented_sorted); });
  EXPECT_EQ(created, (test::Outcome{"OSError", std::string(DISK_FULL_MESSAGE)}));
  EXPECT_EQ(test::slurp(dir / "nodes.json"), kept);
  EXPECT_EQ(test::entry_names(dir.path()), (std::vector<std::string>{"nodes.json"}));
}

TEST(Receipts, AFolderThatRefusesWritesFailsBothWritersAndLeavesNothing) {
  test::TempDir dir;
  const fs::path closed = dir / "closed";
  fs::create_directory(closed);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(closed.c_str(), 0755);
  // Mode 0755 on both folders lets other users walk in but leaves writing to the owner. The calls
  // therefore run without privileges, because the superuser would not be stopped by the mode.
  const auto create = test::outcome_as_unprivileged([&] {
    create_receipt(closed / "r.json", {{"ok", true}}, ReceiptLayout::indented_sorted);
  });
  const auto replace = test::outcome_as_unprivileged([&] {
    replace_receipt(closed / "r.json", {{"ok", true}}, ReceiptLayout::single_line_sorted);
  });
  // A permission failure has its own kind, apart from the plain OSError that an existing file or a
  // full disk gives.
  EXPECT_EQ(create.kind, "PermissionError") << create;
  EXPECT_EQ(replace.kind, "PermissionError") << replace;
  EXPECT_TRUE(test::entry_names(closed).empty());
}

}  // namespace
}  // namespace tessary::qualification
