/*
 * Exercises the artifact cache on real files, with threads, forked processes and kills. A
 * publication hands the writer a temporary file, then moves the result to a name derived from the
 * key and makes it read-only; a later writer for the same key and suffix does not replace it.
 * Writers and read leases hold the store lock shared, and a purge needs it exclusively and an idle
 * job queue. Inside a durability batch, artifacts stay provisional until the commit. Ingesting
 * only digests a file, with an optional table that remembers digests.
 */
#include "storage/cache_store.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/durability_batch.hpp"
#include "core/error.hpp"
#include "storage/cache_keys.hpp"
#include "support/test_support.hpp"

namespace tessary::storage {
namespace {

namespace fs = std::filesystem;

using test::expect_error;
using test::mode_of;
using test::slurp;
using test::spit;
using test::try_lock;

// Turns any seed into a valid key. Since a file's digest is the SHA-256 of its bytes,
// `key_of("one")` is also the digest expected for a file containing "one".
std::string key_of(const std::string& seed) { return core::sha256_hex(seed); }

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // The iterator lists a link to a folder but does not enter it, so files outside the store do not
  // appear. Directory order is unspecified, hence the sort below.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each call of `store` builds a separate object on the same root, so a test can check that state
// lives on disk and not in one object. `temp_` must stay declared before the two paths derived
// from it.
class CacheStoreTest : public ::testing::Test {
 protected:
  // The defaults give a store without a job probe, without the trust table and without protected
  // files.
  CacheStore store(CacheStore::ActiveJobsProbe probe = {}, bool trust = false,
                   const std::set<fs::path>& protected_paths = {}) {
    return CacheStore(root_, std::move(probe), trust, protected_paths);
  }

  test::TempDir temp_{"tessary-cache"};
  fs::path dir_ = temp_.path();
  fs::path root_ = dir_ / "store";
};

TEST_F(CacheStoreTest, OpeningCreatesAnOwnerOnlyResolvedRoot) {
  const fs::path nested = dir_ / "a" / "b" / "cache";
  CacheStore opened(nested);
  EXPECT_EQ(opened.root(), nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(mode_of(nested), 0700u);

  fs::create_directory_symlink(dir_ / "a", dir_ / "alias");
  // Opened through a link, the store reports the real folder, so paths from both objects compare
  // equal.
  EXPECT_EQ(CacheStore(dir_ / "alias" / "b" / "cache").root(), nested);

  test::ScopedEnvironment environment;
  environment.set("HOME", dir_);
  EXPECT_EQ(CacheStore("~/a/b/cache").root(), nested);
}

TEST_F(CacheStoreTest, PathForShardsByTheFirstFourCharacters) {
  CacheStore cache = store();
  const std::string key = "ab12" + std::string(60, 'c');
  // The key starts with "ab12", so the artifact belongs in ab/12 and keeps the full key in its
  // name.
  EXPECT_EQ(cache.path_for(key, ".pkl"), root_ / "ab" / "12" / (key + ".pkl"));
  // Twelve characters after the dot are still accepted; the refused list below has one with
  // thirteen.
  EXPECT_EQ(cache.path_for(key, ".abcdefghij12"), root_ / "ab" / "12" / (key + ".abcdefghij12"));
  // Computing a path is a pure operation and must not create the shard folders.
  EXPECT_FALSE(fs::exists(root_ / "ab"));

  for (const char* suffix : {".PKL", "pkl", ".tar.gz", ".abcdefghijklm", ".", "", ".a-b", ".p kl"}) {
    SCOPED_TRACE(suffix);
    expect_error<ValueError>([&] { cache.path_for(key, suffix); },
                             "Cache suffixes must be simple lowercase extensions");
  }
  // The key is checked before the suffix.
  expect_error<ValueError>([&] { cache.path_for("AB12" + std::string(60, 'c'), "bad"); },
                           "Cache keys must be lowercase SHA256 values");
}

TEST_F(CacheStoreTest, PublicationIsWriteOnce) {
  CacheStore cache = store();
  const std::string key = key_of("one");
  int calls = 0;
  fs::path temporary_seen;
  // The writer is handed a file that exists and is empty. It fills that file and does not need to
  // know the final name.
  const auto first = cache.write_with_status(key, ".json", [&](const fs::path& temporary) {
    ++calls;
    temporary_seen = temporary;
    EXPECT_TRUE(fs::is_regular_file(temporary));
    EXPECT_EQ(fs::file_size(temporary), 0u);
    spit(temporary, "first");
  });
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.path, cache.path_for(key, ".json"));
  // The temporary file shares the artifact's folder, so moving it into place stays within one file
  // system, where a rename is atomic.
  EXPECT_EQ(temporary_seen.parent_path(), first.path.parent_path());
  const std::string temp_name = temporary_seen.filename().string();
  EXPECT_TRUE(temp_name.starts_with("." + key + ".") && temp_name.ends_with(".part")) << temp_name;

  // This writer would raise `calls` if it ran. The artifact already exists, so the store answers
  // with its path and `created` false.
  const auto second = cache.write_with_status(key, ".json", [&](const fs::path&) { ++calls; });
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.path, first.path);
  EXPECT_EQ(cache.put_bytes(key, ".json", "other"), first.path);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(slurp(first.path), "first");
  EXPECT_EQ(mode_of(first.path), 0400u);
  EXPECT_EQ(mode_of(first.path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(first.path.parent_path().parent_path()), 0700u);
  const std::string shard = key.substr(0, 2) + "/" + key.substr(2, 2);
  // The exact listing proves that no temporary file is left: just the store lock, the two shard
  // levels, the artifact and the artifact's own lock.
  EXPECT_EQ(tree(root_), (std::vector<std::string>{".store.lock", key.substr(0, 2), shard, shard + "/" + key + ".json",
                                                   shard + "/" + key + ".json.lock"}));
  EXPECT_EQ(cache.lookup(key, ".json"), first.path);
  // The suffix is part of the identity, so the same key with another suffix is a miss.
  EXPECT_EQ(cache.lookup(key, ".npy"), std::nullopt);
}

TEST_F(CacheStoreTest, KeyedPublicationTakesTheKeyFromTheWriter) {
  CacheStore cache = store();
  const std::string key = key_of("keyed");
  const fs::path store_lock = root_ / ".store.lock";
  fs::path temporary_seen;
  const auto first = cache.write_keyed(".npy", [&](const fs::path& temporary) {
    temporary_seen = temporary;
    // The key is not known until the writer returns, so there is no shard folder to use yet and
    // the temporary file lies in the root.
    EXPECT_EQ(temporary.parent_path(), root_);
    EXPECT_EQ(fs::file_size(temporary), 0u);
    EXPECT_EQ(try_lock(store_lock, true), EWOULDBLOCK);  // a purge would wait
    EXPECT_EQ(try_lock(store_lock, false), 0);
    spit(temporary, "first");
    return key;
  });
  EXPECT_TRUE(first.created);
  EXPECT_EQ(first.path, cache.path_for(key, ".npy"));
  EXPECT_TRUE(temporary_seen.filename().string().ends_with(".part"));
  EXPECT_EQ(slurp(first.path), "first");
  EXPECT_EQ(mode_of(first.path), 0400u);
  // The exclusive lock can be taken again, so the publication has let go of its shared one.
  EXPECT_EQ(try_lock(store_lock, true), 0);

  // The writer runs again (only it knows the key); its bytes are dropped.
  int calls = 0;
  const auto second = cache.write_keyed(".npy", [&](const fs::path& temporary) {
    ++calls;
    spit(temporary, "second");
    return key;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.path, first.path);
  EXPECT_EQ(slurp(first.path), "first");
  const std::string shard = key.substr(0, 2) + "/" + key.substr(2, 2);
  EXPECT_EQ(tree(root_), (std::vector<std::string>{".store.lock", key.substr(0, 2), shard, shard + "/" + key + ".npy",
                                                   shard + "/" + key + ".npy.lock"}));
}

TEST_F(CacheStoreTest, FailedKeyedPublicationsLeaveNothingBehind) {
  CacheStore cache = store();
  int calls = 0;
  expect_error<ValueError>(
      [&] {
        cache.write_keyed(".NPY", [&](const fs::path&) {
          ++calls;
          return key_of("x");
        });
      },
      "Cache suffixes must be simple lowercase extensions");
  // The suffix is refused before the writer runs, so no expensive work is done for a publication
  // that cannot succeed.
  EXPECT_EQ(calls, 0);
  expect_error<ValueError>([&] { cache.write_keyed(".npy", [](const fs::path&) { return std::string("not a key"); }); },
                           "Cache keys must be lowercase SHA256 values");
  EXPECT_THROW(cache.write_keyed(".npy",
                                 [](const fs::path& temporary) -> std::string {
                                   // The writer fails with a half-written file in place. Its own
                                   // exception must reach the caller unchanged.
                                   spit(temporary, "half");
                                   throw std::runtime_error("encoder failed");
                                 }),
               std::runtime_error);
  // Here the writer returns a valid key but has removed its temporary file, so there is nothing to
  // publish under that key.
  const std::string key = key_of("gone");
  expect_error<RuntimeError>(
      [&] {
        cache.write_keyed(".npy", [&](const fs::path& temporary) {
          fs::remove(temporary);
          return key;
        });
      },
      "Cache writer did not create an artifact");
  EXPECT_EQ(cache.lookup(key, ".npy"), std::nullopt);
  // Lock files may remain after these failures, but neither a temporary file nor an artifact may.
  for (const std::string& entry : tree(root_)) {
    EXPECT_FALSE(entry.ends_with(".part") || entry.ends_with(".npy")) << entry;
  }
}

TEST_F(CacheStoreTest, PutFileCopiesContentsOnly) {
  CacheStore cache = store();
  const fs::path source = dir_ / "source.bin";
  // The length of 8 is given because the content starts with a NUL byte, at which a plain C string
  // would end.
  spit(source, std::string("\0binary\xff", 8));
  ::chmod(source.c_str(), 0755);
  const fs::path stored = cache.put_file(key_of("file"), ".bin", source);
  EXPECT_EQ(slurp(stored), std::string("\0binary\xff", 8));
  // The source was made 0755, and none of that mode may carry over to the artifact.
  EXPECT_EQ(mode_of(stored), 0400u);
  EXPECT_THROW(cache.put_file(key_of("missing"), ".bin", dir_ / "missing"), FileNotFoundError);
  EXPECT_EQ(cache.lookup(key_of("missing"), ".bin"), std::nullopt);
}

TEST_F(CacheStoreTest, ReplaceBytesSwapsAnExistingArtifact) {
  CacheStore cache = store();
  const std::string key = key_of("replace");
  const fs::path path = cache.put_bytes(key, ".json", "old");
  // Replacing gives the same path new content, unlike `put_bytes`, which would have kept "old".
  // The artifact is read-only before and after.
  EXPECT_EQ(cache.replace_bytes(key, ".json", "new content"), path);
  EXPECT_EQ(slurp(path), "new content");
  EXPECT_EQ(mode_of(path), 0400u);
  // Replacing a key that has no artifact simply publishes one.
  const fs::path fresh = cache.replace_bytes(key_of("fresh"), ".npy", "data");
  EXPECT_EQ(slurp(fresh), "data");
  EXPECT_EQ(mode_of(fresh), 0400u);
  for (const auto& shard : {path.parent_path(), fresh.parent_path()}) {
    for (const auto& entry : fs::directory_iterator(shard)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
    }
  }
}

TEST_F(CacheStoreTest, FailedPublicationsLeaveNothingBehind) {
  CacheStore cache = store();
  const std::string key = key_of("fail");
  const fs::path artifact = cache.path_for(key, ".png");
  EXPECT_THROW(cache.write(key, ".png",
                           [](const fs::path& temporary) {
                             spit(temporary, "half");
                             throw std::runtime_error("encoder failed");
                           }),
               std::runtime_error);
  expect_error<RuntimeError>([&] { cache.write(key, ".png", [](const fs::path& t) { fs::remove(t); }); },
                             "Cache writer did not create an artifact");
  // The writer swaps its temporary file for a link to a path that does not exist. A link is no
  // artifact, so the result is the same error as for a removed file.
  expect_error<RuntimeError>(
      [&] {
        cache.write(key, ".png", [&](const fs::path& t) {
          fs::remove(t);
          fs::create_symlink(dir_ / "elsewhere", t);
        });
      },
      "Cache writer did not create an artifact");
  // `symlink_status` looks at the name itself, so even a dangling link at the artifact's place
  // would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(artifact)));
  for (const auto& entry : fs::directory_iterator(artifact.parent_path())) {
    EXPECT_TRUE(entry.path().filename().string().ends_with(".lock")) << entry.path();
  }
  // Once published, a later writer is never called and cannot disturb it.
  cache.put_bytes(key, ".png", "kept");
  // The throwing writer proves by its silence that an existing artifact ends the call before any
  // writer runs.
  EXPECT_EQ(cache.write(key, ".png", [](const fs::path&) { throw std::runtime_error("never called"); }), artifact);
  EXPECT_EQ(slurp(artifact), "kept");
}

TEST_F(CacheStoreTest, ArtifactsAndShardsThatAreLinksAreRefused) {
  CacheStore cache = store();
  const std::string key = key_of("linked");
  const fs::path artifact = cache.put_bytes(key, ".json", "real");
  const fs::path outside = dir_ / "outside.json";
  spit(outside, "outside");
  fs::remove(artifact);
  fs::create_symlink(outside, artifact);
  // A lookup treats a linked artifact as a miss, while the two writing calls below raise an error
  // and do not write through the link.
  EXPECT_EQ(cache.lookup(key, ".json"), std::nullopt);
  for (const auto& call : std::vector<std::function<void()>>{[&] { cache.put_bytes(key, ".json", "x"); },
                                                             [&] { cache.replace_bytes(key, ".json", "x"); }}) {
    expect_error<RuntimeError>(call, "Cache artifacts cannot be symbolic links");
  }
  EXPECT_EQ(slurp(outside), "outside");

  // Only the first two characters are changed, which moves the key to the shard folder "cd" that
  // is about to become a link.
  const std::string other = "cd" + key.substr(2);
  fs::create_directory(dir_ / "shard-target");
  fs::create_directory_symlink(dir_ / "shard-target", root_ / "cd");
  // With a linked shard even the lookup raises, unlike the lookup of a linked artifact above.
  for (const auto& call : std::vector<std::function<void()>>{[&] { cache.lookup(other, ".json"); },
                                                             [&] { cache.put_bytes(other, ".json", "x"); },
                                                             [&] { cache.replace_bytes(other, ".json", "x"); }}) {
    expect_error<RuntimeError>(call, "Cache shard directories cannot be symbolic links");
  }
  // An empty target shows that the refused calls created neither a lock nor a second shard level
  // through the link.
  EXPECT_TRUE(fs::is_empty(dir_ / "shard-target"));
}

TEST_F(CacheStoreTest, WritersRunUnderBothLocksAndLeasesHoldTheStoreShared) {
  CacheStore cache = store();
  const std::string key = key_of("locked");
  const fs::path store_lock = root_ / ".store.lock";
  cache.write(key, ".json", [&](const fs::path& temporary) {
    EXPECT_EQ(try_lock(store_lock, true), EWOULDBLOCK);  // a purge would wait
    EXPECT_EQ(try_lock(store_lock, false), 0);           // other readers proceed
    // The artifact's lock has the artifact's full name plus ".lock", so two suffixes of one key
    // lock separately.
    fs::path artifact_lock = cache.path_for(key, ".json");
    artifact_lock += ".lock";
    EXPECT_EQ(try_lock(artifact_lock, true), EWOULDBLOCK);
    spit(temporary, "{}");
  });
  EXPECT_EQ(try_lock(store_lock, true), 0);

  // The lease keeps the store lock until it is released, so what its holder reads cannot be purged
  // in the meantime.
  CacheStore::ReadLease lease = cache.read_lease();
  EXPECT_EQ(try_lock(store_lock, true), EWOULDBLOCK);
  lease.release();
  EXPECT_EQ(try_lock(store_lock, true), 0);
}

TEST_F(CacheStoreTest, ConcurrentPublicationsFromThreadsCallOneWriter) {
  const std::string key = key_of("race");
  std::atomic<int> writer_calls{0};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      CacheStore cache(root_);  // separate objects, as separate components would hold
      const auto result = cache.write_with_status(key, ".bin", [&](const fs::path& temporary) {
        ++writer_calls;
        spit(temporary, "thread " + std::to_string(i));
      });
      if (result.created) ++created;
    });
  }
  for (auto& thread : threads) thread.join();
  // All eight threads ask for the same key. The artifact's lock lets one of them write, and the
  // others find the finished artifact when their turn comes.
  EXPECT_EQ(writer_calls.load(), 1);
  EXPECT_EQ(created.load(), 1);
  // Which thread wins is open, so just the common prefix is checked.
  EXPECT_TRUE(slurp(store().path_for(key, ".bin")).starts_with("thread "));
}

TEST_F(CacheStoreTest, ConcurrentPublicationsFromTwoProcessesCreateOnce) {
  CacheStore cache = store();
  const std::string key = key_of("process race");
  // The child waits on this pipe, so both processes start publishing at nearly the same time.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The exit status carries the child's result: 1 when it created the artifact, 0 when it found
  // one, 3 for an exception, 4 when the start signal failed. It leaves with `_exit`, so the
  // parent's test framework and temporary folder are not cleaned up a second time.
  if (child == 0) {
    int status = 0;
    try {
      char byte;
      if (::read(ready[0], &byte, 1) != 1) ::_exit(4);
      const auto result =
          CacheStore(root_).write_with_status(key, ".bin", [](const fs::path& temporary) { spit(temporary, "child"); });
      status = result.created ? 1 : 0;
    } catch (...) {
      status = 3;
    }
    ::_exit(status);
  }
  ASSERT_EQ(::write(ready[1], "g", 1), 1);
  const auto result = cache.write_with_status(key, ".bin", [](const fs::path& t) { spit(t, "parent"); });
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int child_created = WEXITSTATUS(status);
  ASSERT_LE(child_created, 1) << "child failed";
  // The sum is one exactly when one process created the artifact: zero would mean that neither
  // did, two that one overwrote the other.
  EXPECT_EQ((result.created ? 1 : 0) + child_created, 1);
  // The content has to match the process that claims to have created it.
  EXPECT_EQ(slurp(result.path), result.created ? "parent" : "child");
  ::close(ready[0]);
  ::close(ready[1]);
}

// Another process of the store: forked at construction, so that it shares
// nothing this one does afterwards, and asked to run `body` by `run`, which
// answers its exit status (0 when it returned true, 1 when false, 2 when it
// threw).
class OtherProcess {
 public:
  template <typename Body>
  explicit OtherProcess(Body body) {
    if (::pipe(go_) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      char byte;
      int status = 2;
      try {
        // The child sleeps in this read until `run` sends a byte, so `body` sees the disk as it is
        // at that moment but the memory as it was at the fork. The status starts at 2, which is
        // what an exception leaves.
        if (::read(go_[0], &byte, 1) == 1) status = body() ? 0 : 1;
      } catch (...) {
      }
      ::_exit(status);
    }
  }
  ~OtherProcess() {
    ::close(go_[0]);
    ::close(go_[1]);
  }
  // Sends the start byte, waits for the child and returns its exit status, or -1 when it could not
  // be started or did not exit normally. The child ends after one `body`, so an object serves a
  // single call.
  int run() {
    if (child_ <= 0 || ::write(go_[1], "g", 1) != 1) return -1;
    int status = 0;
    if (::waitpid(child_, &status, 0) != child_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  int go_[2] = {-1, -1};
  pid_t child_ = -1;
};

TEST_F(CacheStoreTest, BatchedPublicationsAreProvisionalUntilTheBatchCommits) {
  // A small batch is synced file by file, a large one file system by file
  // system: both end with every artifact confirmed.
  for (const int extra : {0, 12}) {
    // With 0 the batch holds three write-once artifacts and one replaced entry; with 12 it holds
    // twelve artifacts more.
    SCOPED_TRACE(extra);
    const fs::path root = dir_ / ("store-" + std::to_string(extra));
    CacheStore cache(root);
    const std::string once = key_of("once"), bytes = key_of("bytes"), entry = key_of("entry");
    // Both helpers are forked before anything is published, so they cannot inherit this process's
    // knowledge of its own provisional files. This one succeeds when its lookup finds nothing.
    OtherProcess before_commit([&] { return !CacheStore(root).lookup(once, ".bin"); });
    OtherProcess after_commit([&] { return CacheStore(root).lookup(once, ".bin").has_value(); });
    core::DurabilityBatch batch;
    std::vector<fs::path> write_once;
    {
      // Publications made while this scope lives go into the batch. The block ends it before the
      // checks, but the batch itself stays uncommitted.
      const core::DurabilityBatchScope scope(&batch);
      write_once.push_back(cache.write(once, ".bin", [](const fs::path& temporary) { spit(temporary, "one"); }));
      write_once.push_back(cache.put_bytes(bytes, ".json", "two"));
      write_once.push_back(cache
                               .write_keyed(".npy",
                                            [](const fs::path& temporary) {
                                              spit(temporary, "three");
                                              return key_of("keyed");
                                            })
                               .path);
      for (int i = 0; i < extra; ++i) write_once.push_back(cache.put_bytes(key_of(std::to_string(i)), ".bin", "x"));
      cache.replace_bytes(entry, ".entry", "four");
    }
    // Write-once artifacts are trusted by their presence: provisional until
    // their bytes are durable. A replaced entry is checked whenever read.
    for (const fs::path& path : write_once) EXPECT_EQ(mode_of(path), core::PROVISIONAL_FILE_MODE) << path;
    EXPECT_EQ(mode_of(cache.path_for(entry, ".entry")), 0400u);
    EXPECT_FALSE(batch.empty());

    // This process trusts them; another does not yet, and would write them again.
    EXPECT_TRUE(cache.lookup(once, ".bin"));
    // The writer would fail the test if it were called: within the publishing process a
    // provisional artifact already counts as published.
    EXPECT_FALSE(cache.write_with_status(once, ".bin", [](const fs::path&) { FAIL(); }).created);
    EXPECT_EQ(before_commit.run(), 0);

    batch.commit();
    EXPECT_TRUE(batch.empty());
    for (const fs::path& path : write_once) EXPECT_EQ(mode_of(path), 0400u) << path;
    // A fresh process now finds the artifact, because the commit has changed the mode on disk that
    // it goes by.
    EXPECT_EQ(after_commit.run(), 0);
    EXPECT_EQ(slurp(cache.path_for(once, ".bin")), "one");

    // Without a batch publications are synced at once, never provisional.
    cache.put_bytes(key_of("plain"), ".bin", "plain");
    EXPECT_EQ(mode_of(cache.path_for(key_of("plain"), ".bin")), 0400u);
  }
}

TEST_F(CacheStoreTest, AProvisionalArtifactNobodyConfirmedIsWrittenAgain) {
  // A writer published an artifact in a batch and stopped before its commit,
  // and the system crashed: the name reached the disk, the bytes did not.
  // Later publications must not take that file for the artifact.
  const std::string key = key_of("lost");
  OtherProcess writer([&] {
    // Allocated and never deleted, so no destructor can touch the batch before the child exits.
    auto* batch = new core::DurabilityBatch;  // never committed: the process ends first
    const core::DurabilityBatchScope scope(batch);
    const fs::path path = CacheStore(root_).put_bytes(key, ".npy", "whole pixels");
    // Cutting the file to zero bytes leaves its provisional mode, which is the one sign that the
    // content cannot be relied on.
    fs::resize_file(path, 0);  // what the crash left
    return true;
  });
  ASSERT_EQ(writer.run(), 0);
  CacheStore cache = store();
  EXPECT_FALSE(cache.lookup(key, ".npy"));
  const auto result = cache.write_with_status(key, ".npy", [](const fs::path& t) { spit(t, "whole pixels"); });
  // True shows that the provisional file did not count as the artifact, so the writer ran again.
  // No batch is active here, so the new file is confirmed at once.
  EXPECT_TRUE(result.created);
  EXPECT_EQ(slurp(result.path), "whole pixels");
  EXPECT_EQ(mode_of(result.path), 0400u);
  EXPECT_TRUE(cache.lookup(key, ".npy"));
}

TEST_F(CacheStoreTest, ACommitLeavesAFileAnotherWriterPutInPlaceAlone) {
  CacheStore cache = store();
  const std::string key = key_of("raced");
  core::DurabilityBatch batch;
  fs::path path;
  {
    const core::DurabilityBatchScope scope(&batch);
    path = cache.put_bytes(key, ".bin", "ours");
  }
  // Another process's batch replaces it with its own provisional copy.
  const fs::path theirs = dir_ / "theirs";
  spit(theirs, "theirs");
  // Sticky bit plus owner read is the provisional mode, as the comparison after the commit
  // confirms.
  fs::permissions(theirs, fs::perms::sticky_bit | fs::perms::owner_read);
  // The rename keeps the path but puts a different file behind it. The commit has to recognise
  // that this is not the file it recorded, or it would vouch for bytes it never synced.
  fs::rename(theirs, path);
  batch.commit();
  EXPECT_EQ(mode_of(path), core::PROVISIONAL_FILE_MODE);  // theirs to confirm
  // This process trusted its own copy at this path, but that trust must not pass to the file that
  // replaced it.
  EXPECT_FALSE(cache.lookup(key, ".bin"));
}

TEST_F(CacheStoreTest, AWriterKilledInTheMiddleOfABatchLeavesArtifactsWholeOrAbsent) {
  // A process publishing artifacts as fast as it can, committing every ten,
  // is killed (SIGKILL) at a random moment. Every artifact it left, committed
  // or provisional, holds its whole content; only temporary files may be cut.
  const auto content = [](int i) {
    // The text depends on `i` alone, so the parent can rebuild what any artifact should contain.
    // Each is at least 48 KiB, big enough for a kill to land in the middle of writing one.
    std::string text = "item " + std::to_string(i) + "\n";
    while (text.size() < 48 * 1024) text += std::to_string(i * 7919) + ",";
    return text;
  };
  // Seeds the delay before the kill with the process id, so different runs hit different moments.
  std::srand(static_cast<unsigned>(::getpid()));
  // The child says when its first batch is committed, so that the kill lands
  // after some artifacts exist however slowly a busy machine runs it.
  int committed[2];
  ASSERT_EQ(::pipe(committed), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(committed[0]);
    CacheStore cache(root_);
    core::DurabilityBatch batch;
    const core::DurabilityBatchScope scope(&batch);
    for (int i = 0;; ++i) {
      cache.write(key_of("item " + std::to_string(i)), ".bin", [&](const fs::path& temporary) {
        core::UniqueFd fd = core::open_file(temporary, O_WRONLY | O_TRUNC);
        const std::string bytes = content(i);
        // Writing in pieces of 4096 bytes makes half-written temporary files likely when the kill
        // arrives.
        for (std::size_t at = 0; at < bytes.size(); at += 4096) {
          core::write_all(fd.get(), std::string_view(bytes).substr(at, 4096));
        }
        fd.close();
      });
      // Commits after items 9, 19, 29 and so on, so at most moments some artifacts are confirmed
      // and others still provisional.
      if (i % 10 == 9) batch.commit();
      // Sends one byte after the first commit and closes the pipe. If that fails the child exits
      // by itself, and the check for a death by signal below reports it.
      if (i == 9 && (::write(committed[1], "c", 1) != 1 || ::close(committed[1]) != 0)) ::_exit(3);
    }
  }
  ::close(committed[1]);
  pollfd ready{committed[0], POLLIN, 0};
  // Waits up to two minutes for the signal. The result is kept and asserted later, after the child
  // has been killed and reaped, so a failed test does not leave an endless writer behind.
  const bool heard = ::poll(&ready, 1, 120'000) == 1;
  ::close(committed[0]);
  // Adds 0 to 149 ms, so the kill falls at varying points of the write and commit cycle.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 150));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(heard) << "the writer committed nothing within two minutes";

  CacheStore cache = store();
  int artifacts = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || !name.ends_with(".bin")) continue;  // folders, locks, ".part" files
    const std::string text = slurp(entry.path());
    ASSERT_TRUE(text.starts_with("item ")) << name;
    // The item number is read back from the text, where stoi stops at the line break. From it both
    // the file name and the full content are derived again and compared.
    const int i = std::stoi(text.substr(5));
    EXPECT_EQ(name, key_of("item " + std::to_string(i)) + ".bin");
    EXPECT_EQ(text, content(i)) << name;
    ++artifacts;
  }
  // Without at least one artifact the loop above would have proved nothing.
  EXPECT_GT(artifacts, 0);
}

// A child caught writing a publication's temporary file: keyed ones lie in
// the root, those under a known key in the shard folder.
std::unique_ptr<test::WriterInsideWrite> publishing(const fs::path& root, const std::string& key) {
  // The closure takes copies of both arguments, so it does not depend on the caller's strings. An
  // empty key selects the keyed form of publication.
  return std::make_unique<test::WriterInsideWrite>([root, key] {
    const CacheStore store(root);
    const auto fill = [](const fs::path& temporary) { spit(temporary, "partial"); };
    if (key.empty()) {
      store.write_keyed(".npy", [&](const fs::path& temporary) {
        fill(temporary);
        return key_of("never reached");
      });
    } else {
      store.write_with_status(key, ".npy", fill);
    }
  });
}

std::vector<std::string> partial_files(const fs::path& root) { return test::files_ending_with(root, ".part"); }

TEST_F(CacheStoreTest, PartialsOfKilledWritersAreSweptAndThoseOfLiveWritersStay) {
  // Opening a store once creates the root folder for the writers and files that follow.
  store();
  const auto killed_keyed = publishing(root_, "");
  const auto killed_artifact = publishing(root_, key_of("killed"));
  const auto live_keyed = publishing(root_, "");
  const auto live_artifact = publishing(root_, key_of("live"));
  for (const auto* writer : {&killed_keyed, &killed_artifact, &live_keyed, &live_artifact}) {
    ASSERT_TRUE((*writer)->inside_write());
  }
  killed_keyed->kill();
  killed_artifact->kill();
  // A trust-table rewrite whose writer ended (its id is free again), one
  // named before names recorded their writer (young, so it may still be
  // written), and files that are no temporaries of the store.
  spit(root_ / fmt::format(".fingerprints.{}-0-0123456789abcdef.part", killed_keyed->pid()), "{}");
  spit(root_ / ".fingerprints.0123456789abcdef.part", "{}");
  spit(root_ / "notes.part", "kept");
  const fs::path shard = store().path_for(key_of("killed"), ".npy").parent_path();
  spit(shard / "notes.part", "kept");
  // Four files from the writers, two trust-table temporaries and two called notes.part.
  ASSERT_EQ(partial_files(root_).size(), 8u);

  // The three are the temporaries of both killed writers and the table rewrite that names the
  // process id of one of them.
  EXPECT_EQ(CacheStore::remove_stale_partials(root_), 3u);
  // Left are the files of the two live writers, the young table temporary without a process id and
  // both notes.part files, which do not have the store's naming pattern.
  ASSERT_EQ(partial_files(root_).size(), 5u);
  const fs::path live_shard = store().path_for(key_of("live"), ".npy").parent_path();
  const auto names_in = [](const fs::path& folder) { return test::names_like(folder, "", ".part"); };
  const auto root_names = names_in(root_);
  ASSERT_EQ(root_names.size(), 3u);
  EXPECT_EQ(root_names[0], ".fingerprints.0123456789abcdef.part");
  EXPECT_TRUE(root_names[1].starts_with(fmt::format(".keyed.{}-", live_keyed->pid()))) << root_names[1];
  EXPECT_EQ(root_names[2], "notes.part");
  EXPECT_EQ(names_in(shard), std::vector<std::string>{"notes.part"});
  ASSERT_EQ(names_in(live_shard).size(), 1u);
  EXPECT_TRUE(names_in(live_shard)[0].starts_with("." + key_of("live") + "."));

  // Once the live writers are killed too, the next sweep takes theirs; a
  // missing store folder is clean.
  live_keyed->kill();
  live_artifact->kill();
  // The two live writers' files go now; the remaining three stay for the reasons above.
  EXPECT_EQ(CacheStore::remove_stale_partials(root_), 2u);
  EXPECT_EQ(CacheStore::remove_stale_partials(dir_ / "missing"), 0u);
}

TEST_F(CacheStoreTest, PurgeRefusesWhileJobsAreActive) {
  std::int64_t jobs = 1;
  CacheStore cache = store([&] { return jobs; });
  const fs::path artifact = cache.put_bytes(key_of("busy"), ".json", "data");
  // The four ways to purge must all consult the probe before they delete anything.
  std::vector<std::function<void()>> purges = {
      [&] { cache.purge(); },
      [&] { cache.purge_keys({key_of("busy")}); },
      [&] {
        cache.purge_artifacts({{key_of("busy"), ".json"}});
      },
      [&] { cache.purge_relative_paths({artifact.lexically_relative(root_)}); },
  };
  for (const auto& purge : purges) expect_error<CacheBusyError>(purge, "Cache purge requires an idle job queue");
  EXPECT_TRUE(fs::exists(artifact));

  // A job that starts while the purge waits for the lock is noticed too.
  int asked = 0;
  // The probe answers 0 the first time and 1 after that, so the first check passes and the second
  // one has to stop the purge.
  CacheStore racing = store([&] { return asked++ == 0 ? 0 : 1; });
  expect_error<CacheBusyError>([&] { racing.purge(); }, "Cache purge requires an idle job queue");
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(fs::exists(artifact));
  EXPECT_STREQ(CacheBusyError("x").kind(), "CacheBusyError");
  // The object is viewed as an Error and cast back to RuntimeError, so a handler for either base
  // class catches it too.
  EXPECT_NE(dynamic_cast<const RuntimeError*>(&static_cast<const Error&>(CacheBusyError("x"))), nullptr);
}

TEST_F(CacheStoreTest, WholePurgeRemovesAllButLocksAndProtectedFiles) {
  const std::string a = key_of("a"), b = key_of("b"), kept = key_of("kept");
  // The set of protected files is fixed when a store is built, so a separate store works out the
  // path beforehand.
  const fs::path protected_artifact = CacheStore(root_).path_for(kept, ".png");
  CacheStore cache = store({}, true, {protected_artifact});
  cache.put_bytes(a, ".json", "12345");
  cache.put_bytes(b, ".npy", "1234567890");
  cache.put_bytes(kept, ".png", "keep me");
  const fs::path leftover = cache.path_for(a, ".json").parent_path() / ("." + a + ".dead.part");
  spit(leftover, "xyz");
  fs::create_directories(root_ / "ee" / "ff");  // an emptied shard
  const fs::path source = dir_ / "source.bin";
  spit(source, "ingest me");
  cache.ingest_file(source, ".bin");
  // Measured before the purge, which deletes the table and counts its size in the result.
  const auto table_size = fs::file_size(root_ / ".fingerprints.json");
  // A link inside the store is removed as a link; what it points at stays.
  fs::create_directory(dir_ / "outside");
  spit(dir_ / "outside" / "precious", "precious");
  // The link sits where a first-level shard folder would be, so a purge that followed it would
  // delete the file outside.
  fs::create_directory_symlink(dir_ / "outside", root_ / "ab");

  // 5 and 10 bytes of artifacts, 3 of the leftover temporary file, and the table. The protected
  // file is not counted, nor is anything behind the link.
  EXPECT_EQ(cache.purge(), 5u + 10u + 3u + table_size);
  EXPECT_EQ(slurp(dir_ / "outside" / "precious"), "precious");
  EXPECT_EQ(slurp(protected_artifact), "keep me");
  EXPECT_FALSE(fs::exists(root_ / "ee"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "ab")));
  for (const auto& relative : tree(root_)) {
    const fs::path path = root_ / relative;
    EXPECT_TRUE(fs::is_directory(path) || relative.ends_with(".lock") || path == protected_artifact) << relative;
  }
  EXPECT_TRUE(fs::exists(cache.path_for(a, ".json").string() + ".lock"));
  EXPECT_TRUE(fs::exists(root_ / ".store.lock"));
  // Nothing but locks, folders and the protected file is left, and none of them counts as freed
  // bytes.
  EXPECT_EQ(cache.purge(), 0u);
}

TEST_F(CacheStoreTest, PurgeArtifactsRemovesExactPairsWithTheirLocksAndShards) {
  int asked = 0;
  CacheStore cache = store([&] {
    ++asked;
    return 0;
  });
  const std::string a = key_of("a");
  // Shares its first four characters with `a`, so both keys live in the same shard folder.
  const std::string sibling = a.substr(0, 4) + key_of("sibling").substr(4);
  const fs::path a_json = cache.put_bytes(a, ".json", "1234");
  const fs::path a_png = cache.put_bytes(a, ".png", "12");
  const fs::path other = cache.put_bytes(sibling, ".json", "123");

  // Pairs with a malformed suffix are skipped, even when the key is malformed too, and with
  // nothing left to purge the job probe is not asked.
  EXPECT_EQ(cache.purge_artifacts({{a, ".JSON"}, {"not a key", "bad"}}), 0u);
  EXPECT_EQ(asked, 0);
  expect_error<ValueError>(
      [&] {
        // The suffix is good this time, so the key is checked and its uppercase letter raises an
        // error.
        cache.purge_artifacts({{"A" + a.substr(1), ".json"}});
      },
      "Cache keys must be lowercase SHA256 values");

  // The repeated pair counts once and the absent one adds nothing, which leaves the 4 bytes of one
  // artifact.
  EXPECT_EQ(cache.purge_artifacts({{a, ".json"}, {a, ".json"}, {key_of("absent"), ".json"}}), 4u);
  EXPECT_FALSE(fs::exists(a_json));
  EXPECT_FALSE(fs::exists(a_json.string() + ".lock"));
  EXPECT_TRUE(fs::exists(a_png));
  EXPECT_TRUE(fs::exists(other));
  // Purging a key that was never stored must not leave shard folders behind.
  EXPECT_FALSE(fs::exists(cache.path_for(key_of("absent"), ".json").parent_path().parent_path()));

  // 2 bytes of the first key's image and 3 of the sibling. That was the last content of the shared
  // shard, so both folder levels go as well.
  EXPECT_EQ(cache.purge_artifacts({{a, ".png"}, {sibling, ".json"}}), 5u);
  EXPECT_FALSE(fs::exists(a_json.parent_path().parent_path()));
  EXPECT_EQ(tree(root_), std::vector<std::string>{".store.lock"});
}

TEST_F(CacheStoreTest, PurgeKeysRemovesImageRecordsOnly) {
  CacheStore cache = store();
  const std::string key = key_of("image");
  cache.put_bytes(key, ".npy", "pixels");
  cache.put_bytes(key, ".json", "{}");
  cache.put_bytes(key, ".icc", "icc");
  const fs::path png = cache.put_bytes(key, ".png", "png");
  // The .npy, .json and .icc files go, 11 bytes together. The .png under the same key is no part
  // of the image record and stays.
  EXPECT_EQ(cache.purge_keys({key}), 6u + 2u + 3u);
  EXPECT_EQ(cache.lookup(key, ".npy"), std::nullopt);
  EXPECT_EQ(cache.lookup(key, ".png"), png);
  expect_error<ValueError>([&] { cache.purge_keys({"xyz"}); }, "Cache keys must be lowercase SHA256 values");
}

TEST_F(CacheStoreTest, PurgeRelativePathsStaysInsideTheRoot) {
  CacheStore cache = store();
  const fs::path first = cache.put_bytes(key_of("first"), ".json", "123");
  const fs::path second = cache.put_bytes(key_of("second"), ".json", "12345");
  const fs::path relative_first = first.lexically_relative(root_);
  fs::create_directory(dir_ / "outside");
  spit(dir_ / "outside" / "victim", "victim");
  fs::create_directory_symlink(dir_ / "outside", root_ / "escape");

  // The refused forms are the empty path, a climb out of the root, a climb hidden behind an inner
  // folder, an absolute path, a path through a link and the root itself.
  const std::vector<fs::path> refused = {
      "", "../outside/victim", "ab/../../outside/victim", dir_ / "outside" / "victim", "escape/victim", "."};
  for (const auto& bad : refused) {
    SCOPED_TRACE(bad.string());
    expect_error<ValueError>(
        [&] {
          // A good path comes before the bad one. Since `first` still exists after the loop, all
          // paths are checked before any file is deleted.
          cache.purge_relative_paths({relative_first, bad});
        },
        "Cache purge paths must remain inside the cache root");
  }
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(slurp(dir_ / "outside" / "victim"), "victim");

  EXPECT_EQ(cache.purge_relative_paths({}), 0u);
  // 3 and 5 bytes are freed. The missing file and the two lock files are passed over without an
  // error and add nothing.
  EXPECT_EQ(cache.purge_relative_paths({relative_first, "zz/zz/gone.json", second.lexically_relative(root_),
                                        ".store.lock", relative_first.string() + ".lock"}),
            8u);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  // Lock files are never removed here, so their shard folders stay.
  EXPECT_TRUE(fs::exists(root_ / ".store.lock"));
  EXPECT_TRUE(fs::exists(first.string() + ".lock"));
  EXPECT_TRUE(fs::is_directory(root_));

  // A file whose folder empties takes its emptied parents with it, never the root.
  fs::create_directories(root_ / "x1" / "y1");
  spit(root_ / "x1" / "y1" / "loose.txt", "ab");
  EXPECT_EQ(cache.purge_relative_paths({"x1/y1/loose.txt"}), 2u);
  EXPECT_FALSE(fs::exists(root_ / "x1"));
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(CacheStoreTest, SizeCountsArtifactsAndTrustTableButNotLocksOrParts) {
  CacheStore cache = store({}, true);
  EXPECT_EQ(cache.size_bytes(), 0u);
  const fs::path artifact = cache.put_bytes(key_of("size"), ".json", "1234567");
  spit(artifact.parent_path() / ".leftover.part", "123456789");
  spit(root_ / "extra.lock", "lock text");
  const fs::path source = dir_ / "source.bin";
  spit(source, "source");
  cache.ingest_file(source, ".bin");
  // The 7 bytes of the artifact plus the table. The .part file, the extra lock and the ingested
  // source, which stays where it was, are not counted.
  EXPECT_EQ(cache.size_bytes(), 7u + fs::file_size(root_ / ".fingerprints.json"));
}

TEST_F(CacheStoreTest, IngestDigestsTheResolvedSourceAndStoresNothing) {
  CacheStore cache = store();
  const fs::path source = dir_ / "photo.png";
  spit(source, "one");
  fs::create_symlink(source, dir_ / "alias.png");
  const IngestedFile ingested = cache.ingest_lease(dir_ / "alias.png", ".png");
  // Ingesting through a link reports the real file, so later uses do not depend on the link.
  EXPECT_EQ(ingested.path, source);
  EXPECT_EQ(ingested.digest, key_of("one"));
  EXPECT_EQ(cache.ingest_file(source, ".png").digest, key_of("one"));
  // Without the trust table an ingest writes nothing into the store, not even a lock file.
  EXPECT_TRUE(tree(root_).empty());
  EXPECT_THROW(cache.ingest_file(dir_ / "missing.png", ".png"), FileNotFoundError);
  // The suffix is checked although nothing is stored under it.
  expect_error<ValueError>([&] { cache.ingest_file(source, "png"); },
                           "Cache suffixes must be simple lowercase extensions");
}

// Builds the size and the modification time in nanoseconds, joined the way the table writes them.
// The separator is the six-character JSON escape of a NUL, not a NUL byte, because the result is
// compared with the raw text of the file.
std::string fingerprint_member(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  const long long ns = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  return std::to_string(static_cast<long long>(info.st_size)) + "\\u0000" + std::to_string(ns);
}

TEST_F(CacheStoreTest, TrustTableRemembersDigestsInItsWrittenForm) {
  CacheStore cache = store({}, true);
  const fs::path source = dir_ / "caf\xC3\xA9.bin";
  spit(source, "two");
  EXPECT_EQ(cache.ingest_file(source, ".bin").digest, key_of("two"));
  // The name on disk holds the accented letter as two UTF-8 bytes, while the table writes it as an
  // ASCII escape.
  const std::string escaped_path = (dir_ / "caf\\u00e9.bin").string();
  EXPECT_EQ(slurp(root_ / ".fingerprints.json"),
            "{\"" + escaped_path + "\\u0000" + fingerprint_member(source) + "\": \"" + key_of("two") + "\"}");

  const fs::path second = dir_ / "b.bin";
  spit(second, "three");
  cache.ingest_file(second, ".bin");
  // The new member follows the old one although b.bin sorts before it, so members keep the order
  // in which they were added.
  EXPECT_EQ(slurp(root_ / ".fingerprints.json"), "{\"" + escaped_path + "\\u0000" + fingerprint_member(source) +
                                                     "\": \"" + key_of("two") + "\", \"" + second.string() + "\\u0000" +
                                                     fingerprint_member(second) + "\": \"" + key_of("three") + "\"}");
  for (const auto& name : tree(root_)) EXPECT_FALSE(name.ends_with(".part")) << name;
}

TEST_F(CacheStoreTest, TrustedDigestsAreReusedOnlyForAnUnchangedFile) {
  const fs::path source = dir_ / "big.bin";
  spit(source, "original");
  CacheStore trusting = store({}, true);
  trusting.ingest_file(source, ".bin");
  // Plant a different digest for the same fingerprint: a trusting store must
  // answer it without hashing, a store without trust must hash.
  const std::string planted = key_of("planted");
  // A member's name is the path, the size and the modification time. A change in any of them makes
  // the stored digest unreachable.
  const std::string member = "\"" + source.string() + "\\u0000" + fingerprint_member(source) + "\"";
  spit(root_ / ".fingerprints.json", "{" + member + ": \"" + planted + "\"}");
  // The planted digest does not belong to the content, so getting it back proves that the file was
  // not hashed again.
  EXPECT_EQ(trusting.ingest_file(source, ".bin").digest, planted);
  EXPECT_EQ(store().ingest_file(source, ".bin").digest, key_of("original"));

  // The size goes from 8 to 12 bytes, so the fingerprint differs even if the clock had not moved
  // between the two writes.
  spit(source, "changed size");
  EXPECT_EQ(trusting.ingest_file(source, ".bin").digest, key_of("changed size"));
}

TEST_F(CacheStoreTest, DamagedTrustTablesCountAsEmpty) {
  const fs::path source = dir_ / "s.bin";
  spit(source, "content");
  const std::string member = "\"" + source.string() + "\\u0000" + fingerprint_member(source) + "\"";
  // The damage ranges from text that is no JSON, over a list in place of an object, to members
  // whose value is a number, too short, or 64 characters that are no hex digits.
  const std::vector<std::string> damaged = {"not json", "[1, 2]", "{" + member + ": 5}", "{" + member + ": \"ABC\"}",
                                            "{" + member + ": \"" + std::string(64, 'G') + "\"}"};
  CacheStore cache = store({}, true);
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    spit(root_ / ".fingerprints.json", text);
    EXPECT_EQ(cache.ingest_file(source, ".bin").digest, key_of("content"));
    // The table is rewritten with the fresh digest alone, so the damage does not last beyond one
    // ingest.
    EXPECT_EQ(slurp(root_ / ".fingerprints.json"), "{" + member + ": \"" + key_of("content") + "\"}");
  }
}

TEST_F(CacheStoreTest, AFailedTrustTableUpdateDoesNotFailTheIngest) {
  const fs::path source = dir_ / "upload.bin";
  spit(source, "uploaded bytes");
  CacheStore cache = store({}, true);
  // A folder in the table's place: it reads as an empty table, and the
  // rename that would store the new member fails.
  fs::create_directory(root_ / ".fingerprints.json");
  // The second attempt meets the same obstacle, which shows that the first failure left nothing
  // that breaks a later ingest.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const IngestedFile ingested = cache.ingest_file(source, ".bin");
    EXPECT_EQ(ingested.digest, key_of("uploaded bytes"));
    EXPECT_EQ(ingested.path, source);
  }
  EXPECT_TRUE(fs::is_directory(root_ / ".fingerprints.json"));
  for (const auto& name : tree(root_)) EXPECT_FALSE(name.ends_with(".part")) << name;
}

TEST_F(CacheStoreTest, ConcurrentIngestsLoseNoTrustTableMember) {
  constexpr int FILES = 12;
  for (int i = 0; i < FILES; ++i) spit(dir_ / ("f" + std::to_string(i)), "file " + std::to_string(i));
  std::vector<std::thread> threads;
  for (int i = 0; i < FILES; ++i) {
    // Each thread opens its own store, so nothing in memory coordinates them. Adding a member
    // means reading the table, extending it and writing it back; without a lock across those steps
    // one thread would overwrite another's member.
    threads.emplace_back([&, i] { CacheStore(root_, {}, true).ingest_file(dir_ / ("f" + std::to_string(i)), ".bin"); });
  }
  for (auto& thread : threads) thread.join();
  const std::string table = slurp(root_ / ".fingerprints.json");
  for (int i = 0; i < FILES; ++i) {
    // Each file has different content and so a different digest, which makes a lost member show up
    // as a missing digest.
    EXPECT_NE(table.find(key_of("file " + std::to_string(i))), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace tessary::storage
