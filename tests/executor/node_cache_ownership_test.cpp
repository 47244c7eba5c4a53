#include "executor/node_cache_ownership.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json_text.hpp"
#include "support/test_support.hpp"

namespace tessary::executor {
namespace {

namespace fs = std::filesystem;
using core::Json;

std::string Key(const std::string& label) { return core::sha256_hex(label); }

using test::mode_of;
using test::slurp;
using test::spit;

ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

class NodeCacheOwnershipTest : public ::testing::Test {
 protected:
  fs::path ledger() const { return root_ / ".latest-node-cache.json"; }
  fs::path lock() const { return root_ / ".latest-node-cache.lock"; }
  Json LedgerDocument() const { return core::parse_json(slurp(ledger())); }

  test::TempDir temp_{"node-cache-ownership"};
  fs::path root_ = temp_ / "profile" / "node-cache";
};

TEST_F(NodeCacheOwnershipTest, ConstructorMakesPrivateRootAndTouchesNoFile) {
  LatestNodeCacheOwners owners(root_);
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_EQ(mode_of(root_), 0700u);
  EXPECT_EQ(owners.ledger_path(), ledger());
  EXPECT_FALSE(fs::exists(ledger()));
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(NodeCacheOwnershipTest, ClaimReplacesTheNodesKeysAndRetiresTheDroppedOnes) {
  LatestNodeCacheOwners owners(root_);
  const std::string k1 = Key("1"), k2 = Key("2"), k3 = Key("3");
  EXPECT_EQ(owners.claim("wf", "node", "restore", {k1, k2}), CacheKeySet{});
  EXPECT_EQ(owners.claim("wf", "node", "restore", {k2, k3}), CacheKeySet{k1});
  EXPECT_EQ(owners.owned_keys(), (CacheKeySet{k2, k3}));
  EXPECT_EQ(owners.retired_keys(), CacheKeySet{k1});

  // Claiming a retired key takes it back out of the retired list; the call
  // reports only what it newly retired.
  EXPECT_EQ(owners.claim("wf", "node", "restore", {k1}), (CacheKeySet{k2, k3}));
  EXPECT_EQ(owners.owned_keys(), CacheKeySet{k1});
  EXPECT_EQ(owners.retired_keys(), (CacheKeySet{k2, k3}));
}

TEST_F(NodeCacheOwnershipTest, KeysAreLowerCasedAndStoredOnce) {
  LatestNodeCacheOwners owners(root_);
  const std::string k = Key("a");
  std::string upper = k;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  owners.claim("wf", "node", "t", {upper, k, upper});
  EXPECT_EQ(owners.owned_keys(), CacheKeySet{k});
  const Json entry = LedgerDocument()["owners"][latest_node_cache_owner_id("wf", "node")];
  EXPECT_EQ(entry["keys"], Json::array({k}));
}

TEST_F(NodeCacheOwnershipTest, OperationsWithoutValidKeysDoNothing) {
  // None of these is a node-cache key, and none may reach a file name.
  const std::vector<std::string> invalid = {"",
                                            std::string(63, 'a'),
                                            std::string(65, 'a'),
                                            std::string(63, 'a') + "g",
                                            "../../etc/passwd",
                                            "/etc/passwd",
                                            std::string(62, 'a') + "/x",
                                            " " + std::string(63, 'a'),
                                            std::string(62, 'a') + "\xc3\xa9"};
  LatestNodeCacheOwners owners(root_);
  EXPECT_EQ(owners.claim("wf", "node", "t", invalid), CacheKeySet{});
  EXPECT_EQ(owners.retire(invalid), CacheKeySet{});
  owners.acknowledge(invalid);
  EXPECT_FALSE(fs::exists(ledger()));
  EXPECT_FALSE(fs::exists(lock()));

  // With a ledger present it stays byte for byte the same file.
  owners.claim("wf", "node", "t", {Key("k")});
  const std::string before = slurp(ledger());
  const ino_t inode = InodeOf(ledger());
  EXPECT_EQ(owners.claim("wf", "node", "t", invalid), CacheKeySet{});
  EXPECT_EQ(owners.retire(invalid), CacheKeySet{});
  EXPECT_EQ(slurp(ledger()), before);
  EXPECT_EQ(InodeOf(ledger()), inode);
}

TEST_F(NodeCacheOwnershipTest, UnchangedStateIsNotRewritten) {
  LatestNodeCacheOwners owners(root_);
  EXPECT_EQ(owners.release("wf", "missing"), CacheKeySet{});
  EXPECT_EQ(owners.reconcile("wf", {}), CacheKeySet{});
  EXPECT_FALSE(fs::exists(ledger()));

  owners.claim("wf", "node", "t", {Key("1")});
  const ino_t inode = InodeOf(ledger());
  owners.claim("wf", "node", "t", {Key("1")});
  owners.release("wf", "other");
  owners.acknowledge({Key("not retired")});
  EXPECT_EQ(InodeOf(ledger()), inode);
}

TEST_F(NodeCacheOwnershipTest, LedgerIsCompactSortedAsciiAndPrivate) {
  LatestNodeCacheOwners owners(root_);
  const std::string k1 = Key("1"), k2 = Key("2");
  // A lock file left with a wider mode is made private again.
  spit(lock(), "");
  fs::permissions(lock(), fs::perms(0644));
  owners.claim("workflow-\xc3\xa9", "node-1", "scribble-\xc3\xa9", {k2, k1});
  owners.retire({Key("r2"), Key("r1")});

  const std::string owner_id = latest_node_cache_owner_id("workflow-\xc3\xa9", "node-1");
  const std::string r1 = Key("r1") < Key("r2") ? Key("r1") : Key("r2");
  const std::string r2 = Key("r1") < Key("r2") ? Key("r2") : Key("r1");
  const std::string expected = "{\"format_version\":1,\"owners\":{\"" + owner_id + "\":{\"graph_ref\":\"" +
                               core::sha256_hex("workflow-\xc3\xa9") + "\",\"keys\":[\"" + std::min(k1, k2) + "\",\"" +
                               std::max(k1, k2) + "\"],\"node_ref\":\"" + core::sha256_hex("node-1") +
                               "\",\"node_type\":\"scribble-\\u00e9\"}},\"retired\":[\"" + r1 + "\",\"" + r2 + "\"]}";
  EXPECT_EQ(slurp(ledger()), expected);
  EXPECT_EQ(owner_id, core::sha256_hex(std::string("workflow-\xc3\xa9") + '\0' + "node-1"));
  EXPECT_EQ(mode_of(ledger()), 0600u);
  EXPECT_EQ(mode_of(lock()), 0600u);
  // Ids are never stored in the clear, and no temporary file is left over.
  EXPECT_EQ(slurp(ledger()).find("workflow"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(NodeCacheOwnershipTest, SharedKeysAreNeverRetiredWhileAnyOwnerHoldsThem) {
  const std::string shared = Key("shared"), only_a = Key("a"), only_b = Key("b");
  struct Case {
    const char* name;
    const char* workflow_b;
  };
  for (const Case& c : {Case{"same workflow", "wf"}, Case{"other workflow", "wf2"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    LatestNodeCacheOwners owners(root_);
    owners.claim("wf", "a", "t", {shared, only_a});
    owners.claim(c.workflow_b, "b", "t", {shared, only_b});

    // Retiring a held key, directly or by a claim that drops it, does nothing.
    EXPECT_EQ(owners.retire({shared}), CacheKeySet{});
    EXPECT_EQ(owners.claim("wf", "a", "t", {only_a}), CacheKeySet{});
    EXPECT_EQ(owners.claim("wf", "a", "t", {shared, only_a}), CacheKeySet{});
    // The executor's release-then-retire of a superseded node.
    EXPECT_EQ(owners.release("wf", "a"), CacheKeySet{only_a});
    EXPECT_EQ(owners.retire({shared, only_a}), CacheKeySet{});
    EXPECT_EQ(owners.retired_keys(), CacheKeySet{only_a});
    EXPECT_EQ(owners.owned_keys(), (CacheKeySet{shared, only_b}));
    // Once the last owner goes, the key is retired.
    EXPECT_EQ(owners.release(c.workflow_b, "b"), (CacheKeySet{shared, only_b}));
    EXPECT_EQ(owners.owned_keys(), CacheKeySet{});
  }
}

TEST_F(NodeCacheOwnershipTest, ReconcileRemovesOnlyTheMissingNodesOfThatWorkflow) {
  LatestNodeCacheOwners owners(root_);
  const std::string ka = Key("a"), kb = Key("b"), kc = Key("c"), kshared = Key("shared"), kother = Key("other");
  owners.claim("wf", "a", "t", {ka});
  owners.claim("wf", "b", "t", {kb, kshared});
  owners.claim("wf", "c", "t", {kc});
  owners.claim("wf2", "b", "t", {kother, kshared});

  // "b" was removed from the workflow; its shared key stays owned by wf2.
  EXPECT_EQ(owners.reconcile("wf", {"a", "", "c", "unknown"}), CacheKeySet{kb});
  EXPECT_EQ(owners.owned_keys(), (CacheKeySet{ka, kc, kshared, kother}));

  // An empty list releases the whole workflow and nothing of another one.
  EXPECT_EQ(owners.reconcile("wf", {}), (CacheKeySet{ka, kc}));
  EXPECT_EQ(owners.owned_keys(), (CacheKeySet{kshared, kother}));
  EXPECT_EQ(owners.retired_keys(), (CacheKeySet{ka, kb, kc}));
  EXPECT_EQ(LedgerDocument()["owners"].size(), 1u);
}

TEST_F(NodeCacheOwnershipTest, RetireAndAcknowledge) {
  LatestNodeCacheOwners owners(root_);
  const std::string owned = Key("owned"), loose1 = Key("loose1"), loose2 = Key("loose2");
  owners.claim("wf", "n", "t", {owned});
  EXPECT_EQ(owners.retire({owned, loose1}), CacheKeySet{loose1});
  // Already retired keys are not reported again.
  EXPECT_EQ(owners.retire({loose1, loose2}), CacheKeySet{loose2});
  owners.acknowledge({loose1, owned});
  EXPECT_EQ(owners.retired_keys(), CacheKeySet{loose2});
  EXPECT_EQ(owners.owned_keys(), CacheKeySet{owned});
}

TEST_F(NodeCacheOwnershipTest, DamagedLedgerReadsAsEmptyAndIsReplacedByTheNextChange) {
  const std::string k = Key("k");
  const std::string valid =
      "{\"format_version\":1,\"owners\":{\"x\":{\"keys\":[\"" + k + "\"]}},\"retired\":[\"" + Key("r") + "\"]}";
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"torn write", valid.substr(0, valid.size() / 2)},
      {"not JSON", "not json"},
      {"invalid UTF-8", "{\"format_version\":1,\"owners\":{},\"retired\":[\"\xff\"]}"},
      {"top level array", "[1]"},
      {"no version", "{\"owners\":{},\"retired\":[]}"},
      {"version 2", "{\"format_version\":2,\"owners\":{\"x\":{\"keys\":[\"" + k + "\"]}},\"retired\":[]}"},
      {"version as text", "{\"format_version\":\"1\",\"owners\":{\"x\":{\"keys\":[\"" + k + "\"]}}}"},
      {"version as boolean", "{\"format_version\":true,\"owners\":{\"x\":{\"keys\":[\"" + k + "\"]}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    LatestNodeCacheOwners owners(root_);
    spit(ledger(), c.text);
    EXPECT_EQ(owners.owned_keys(), CacheKeySet{});
    EXPECT_EQ(owners.retired_keys(), CacheKeySet{});
    owners.claim("wf", "n", "t", {Key("new")});
    const Json document = LedgerDocument();
    EXPECT_EQ(document["format_version"], 1);
    EXPECT_EQ(document["owners"].size(), 1u);
    EXPECT_EQ(document["retired"], Json::array());
  }
}

TEST_F(NodeCacheOwnershipTest, DamagedPartsAreIgnoredButKeptAsWritten) {
  const std::string k = Key("k"), r = Key("r");
  std::string upper_r = r;
  for (char& c : upper_r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string owners_text = "{\"bad-keys\":{\"keys\":\"" + k + "\"},\"mixed\":{\"keys\":[\"../../escape\",7,\"" +
                                  k + "\"],\"graph_ref\":5},\"scalar\":3}";
  LatestNodeCacheOwners owners(root_);
  spit(ledger(), "{\"format_version\":1,\"owners\":" + owners_text + ",\"retired\":[\"" + upper_r +
                     "\",\"/etc/passwd\",null,\"" + r + "\"]}");
  EXPECT_EQ(owners.owned_keys(), CacheKeySet{k});
  EXPECT_EQ(owners.retired_keys(), CacheKeySet{r});
  // The damaged entry still holds its valid key, so it is not retired.
  EXPECT_EQ(owners.retire({k}), CacheKeySet{});

  // None of them belongs to the workflow, so reconcile leaves them all; a
  // change by another node writes them back as they were.
  EXPECT_EQ(owners.reconcile("wf", {}), CacheKeySet{});
  owners.claim("wf", "n", "t", {Key("new")});
  const Json document = LedgerDocument();
  const Json original = core::parse_json(owners_text);
  for (const char* id : {"bad-keys", "mixed", "scalar"}) {
    EXPECT_TRUE(core::json_equal(document.at("owners").at(id), original.at(id))) << id;
  }
  EXPECT_EQ(document["retired"], Json::array({r}));
}

TEST_F(NodeCacheOwnershipTest, LinksInTheNodeCacheAreNeverFollowed) {
  LatestNodeCacheOwners owners(root_);
  const fs::path outside = temp_ / "outside.json";
  const std::string outside_text =
      "{\"format_version\":1,\"owners\":{\"x\":{\"keys\":[\"" + Key("k") + "\"]}},\"retired\":[]}";
  spit(outside, outside_text);
  fs::permissions(outside, fs::perms(0644));

  // A ledger that is a link reads as empty; the next change replaces the link
  // itself and leaves its target alone.
  fs::create_symlink(outside, ledger());
  EXPECT_EQ(owners.owned_keys(), CacheKeySet{});
  owners.claim("wf", "n", "t", {Key("new")});
  EXPECT_FALSE(fs::is_symlink(ledger()));
  EXPECT_EQ(owners.owned_keys(), CacheKeySet{Key("new")});
  EXPECT_EQ(slurp(outside), outside_text);

  // A lock file that is a link is refused.
  fs::remove(lock());
  fs::create_symlink(outside, lock());
  EXPECT_THROW(owners.claim("wf", "n", "t", {Key("other")}), OSError);
  EXPECT_THROW(owners.owned_keys(), OSError);
  EXPECT_EQ(slurp(outside), outside_text);
  EXPECT_EQ(mode_of(outside), 0644u);
}

TEST_F(NodeCacheOwnershipTest, LedgerThatIsNotARegularFileReadsAsEmpty) {
  LatestNodeCacheOwners owners(root_);
  ASSERT_EQ(::mkfifo(ledger().c_str(), 0600), 0);
  // A FIFO would block a plain open for reading; it must read as empty.
  EXPECT_EQ(owners.owned_keys(), CacheKeySet{});
  owners.claim("wf", "n", "t", {Key("k")});
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ledger())));
}

TEST_F(NodeCacheOwnershipTest, FailedWriteKeepsThePreviousLedger) {
  LatestNodeCacheOwners owners(root_);
  owners.claim("wf", "n", "t", {Key("k")});
  const std::string before = slurp(ledger());

  // In a child process, cap the file size so that the rewrite cannot be
  // written (works whatever the user's privileges).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = before.size() + 16;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::vector<std::string> keys;
    for (int i = 0; i < 50; ++i) keys.push_back(Key(std::to_string(i)));
    try {
      LatestNodeCacheOwners child_owners(root_);
      child_owners.claim("wf", "n", "t", keys);
    } catch (const Error&) {
      ::_exit(0);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not reported";
  EXPECT_EQ(slurp(ledger()), before);
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(NodeCacheOwnershipTest, ChangesRemoveTheTemporariesOfKilledWriters) {
  LatestNodeCacheOwners owners(root_);
  owners.claim("wf", "n", "t", {Key("first")});
  const auto change = [&] { LatestNodeCacheOwners(root_).claim("wf", "n", "t", {Key("lost")}); };
  {
    test::WriterInsideWrite killed(change);
    ASSERT_TRUE(killed.inside_write());
    killed.kill();
  }
  ASSERT_EQ(test::names_like(root_, ".latest-node-cache.", ".tmp").size(), 1u);
  // A name from before temporaries recorded their writer: every writer holds
  // the lock while its temporary exists, so under the lock it is stale too.
  spit(root_ / ".latest-node-cache.0123456789abcdef.tmp", "{");
  // A link with a matching name is not a temporary file; its target stays too.
  const fs::path outside = temp_ / "outside.json";
  spit(outside, "{}");
  const std::string link = ".latest-node-cache.1-0-fedcba9876543210.tmp";
  fs::create_symlink(outside, root_ / link);
  spit(root_ / "other.0123456789abcdef.tmp", "{");
  const std::vector<std::string> leftovers = test::names_like(root_, ".latest-node-cache.", ".tmp");
  ASSERT_EQ(leftovers.size(), 3u);

  // A writer at work holds the ledger lock (having swept the leftovers
  // first): a change made meanwhile waits for it, and the writer's temporary
  // file stays as long as it runs.
  test::WriterInsideWrite live(change);
  ASSERT_TRUE(live.inside_write());
  const std::vector<std::string> while_live = test::names_like(root_, ".latest-node-cache.", ".tmp");
  ASSERT_EQ(while_live.size(), 2u);
  const std::string live_name = while_live[0] == link ? while_live[1] : while_live[0];
  std::atomic<bool> done{false};
  std::thread meanwhile([&] {
    owners.claim("wf", "other", "t", {Key("meanwhile")});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  EXPECT_TRUE(fs::exists(root_ / live_name));
  live.kill();
  meanwhile.join();

  EXPECT_EQ(test::names_like(root_, ".latest-node-cache.", ".tmp"), std::vector<std::string>{link});
  EXPECT_EQ(slurp(outside), "{}");
  EXPECT_TRUE(fs::exists(root_ / "other.0123456789abcdef.tmp"));
  EXPECT_EQ(owners.owned_keys(), (CacheKeySet{Key("first"), Key("meanwhile")}));
}

// Every worker claims a new key for its own node on every round (retiring
// its previous key) and retires a loose key of its own. Any lost update shows
// up as a missing owner, a missing retired key, or a stale owned key.
void Work(LatestNodeCacheOwners& owners, int worker, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    const std::string tag = std::to_string(worker) + "/" + std::to_string(round);
    owners.claim("wf" + std::to_string(worker % 2), "node" + std::to_string(worker), "t", {Key("claim " + tag)});
    owners.retire({Key("loose " + tag)});
  }
}

void ExpectNothingLost(const LatestNodeCacheOwners& owners, int workers, int rounds) {
  CacheKeySet owned, retired;
  for (int worker = 0; worker < workers; ++worker) {
    for (int round = 0; round < rounds; ++round) {
      const std::string tag = std::to_string(worker) + "/" + std::to_string(round);
      (round + 1 == rounds ? owned : retired).insert(Key("claim " + tag));
      retired.insert(Key("loose " + tag));
    }
  }
  EXPECT_EQ(owners.owned_keys(), owned);
  EXPECT_EQ(owners.retired_keys(), retired);
}

TEST_F(NodeCacheOwnershipTest, ConcurrentProcessesLoseNoRecord) {
  constexpr int WORKERS = 4;
  constexpr int ROUNDS = 20;
  std::vector<pid_t> children;
  for (int worker = 0; worker < WORKERS; ++worker) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        LatestNodeCacheOwners owners(root_);
        Work(owners, worker, ROUNDS);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  LatestNodeCacheOwners owners(root_);
  ExpectNothingLost(owners, WORKERS, ROUNDS);
}

TEST_F(NodeCacheOwnershipTest, ConcurrentThreadsLoseNoRecord) {
  constexpr int WORKERS = 6;
  constexpr int ROUNDS = 12;
  // Threads share one object or use a second one on the same folder.
  LatestNodeCacheOwners shared(root_);
  LatestNodeCacheOwners second(root_);
  std::vector<std::thread> threads;
  for (int worker = 0; worker < WORKERS; ++worker) {
    threads.emplace_back([&, worker] { Work(worker % 2 == 0 ? shared : second, worker, ROUNDS); });
  }
  for (std::thread& thread : threads) thread.join();
  ExpectNothingLost(shared, WORKERS, ROUNDS);
}

struct LatestCase {
  const char* name;
  std::map<std::string, std::string> types;
  std::vector<std::pair<std::string, std::string>> edges;
  std::set<std::string> expected;
};

TEST(LatestTerminalTypeNodeIds, FollowsBranchesAndCycles) {
  const std::vector<LatestCase> cases = {
      {"chain through another type", {{"A", "t"}, {"B", "u"}, {"C", "t"}}, {{"A", "B"}, {"B", "C"}}, {"C"}},
      {"two branches", {{"A", "t"}, {"C", "t"}, {"D", "u"}}, {{"A", "C"}, {"A", "D"}}, {"C"}},
      {"parallel branches", {{"A", "t"}, {"B", "t"}, {"S", "u"}}, {{"S", "A"}, {"S", "B"}}, {"A", "B"}},
      {"cycle back to itself", {{"A", "t"}, {"B", "u"}}, {{"A", "B"}, {"B", "A"}}, {"A"}},
      {"self loop", {{"A", "t"}}, {{"A", "A"}}, {"A"}},
      {"two on one cycle", {{"A", "t"}, {"B", "u"}, {"C", "t"}}, {{"A", "B"}, {"B", "C"}, {"C", "A"}}, {}},
      {"unknown nodes break the path", {{"A", "t"}, {"C", "t"}}, {{"A", "X"}, {"X", "C"}}, {"A", "C"}},
      {"other terminal type does not supersede", {{"A", "t"}, {"B", "v"}}, {{"A", "B"}}, {"A", "B"}},
      {"non-terminal types are never listed", {{"A", "u"}, {"B", "u"}}, {}, {}},
  };
  for (const LatestCase& c : cases) {
    EXPECT_EQ(latest_terminal_type_node_ids(c.types, c.edges, {"t", "v"}), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessary::executor
