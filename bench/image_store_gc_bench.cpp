// The image store's usage report against the file work it comes down to,
// measured in alternation in the same run on a real disk
// ($TESSARY_BENCH_DISK_DIR, default /var/tmp), page cache warm for both:
// - `image_store_usage` over 100,000 stored images (a ".npy" and a ".json"
//   each) and 10,000 node-cache entries of three image handles each, against
//   a bare stat walk of the image store plus one read and decode of every
//   cache entry (goal 1.3x);
// - a memo hit of `NodeCacheProvenanceCache` on that cache against the bare
//   signature walk (every file's name, size and both times, sorted) (1.1x);
// - `build_storage_cleanup_plan` of every non-destructive category over the
//   same stores against the same stat walk and decodes (1.5x).
// The bare walks use the same system calls as ours (readdir, fstatat, open,
// read), so the ratio is what the classification, the sets and the report
// add.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "cleanup/image_store_gc.hpp"
#include "cleanup/storage_cleanup.hpp"
#include "core/digest.hpp"
#include "core/value.hpp"
#include "executor/node_cache.hpp"
#include "executor/node_cache_format.hpp"
#include "image_io/image_result.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = tessary::cleanup;
using tessary::core::Json;
using tessary::core::Value;

constexpr int IMAGES = 100000;
constexpr int ENTRIES = 10000;

const fs::path& work_dir() {
  return tessary::bench::work_folder(tessary::bench::data_root_folder("disk"), "tessary-image-gc-bench");
}

std::string image_digest(int i) { return tessary::core::sha256_hex("image " + std::to_string(i)); }
std::string entry_key(int i) { return tessary::core::sha256_hex("entry " + std::to_string(i)); }

void write_bytes(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);
}

fs::path shard(const fs::path& root, const std::string& key) {
  const fs::path folder = root / key.substr(0, 2) / key.substr(2, 2);
  fs::create_directories(folder);
  return folder;
}

Value handle(int i) {
  tessary::image_io::ImageResult image;
  image.path = "/profile/images/" + image_digest(i) + ".npy";
  image.content_sha256 = image_digest(i);
  image.width = 1024;
  image.height = 768;
  image.has_alpha = true;
  image.name = "image " + std::to_string(i);
  return image.to_value();
}

// The stores, the facts and the owners of one report.
struct Profile {
  Profile() {
    const std::string npy(128, 'p');
    const std::string record(64, 'j');
    for (int i = 0; i < IMAGES; ++i) {
      const std::string d = image_digest(i);
      const fs::path folder = shard(images, d);
      write_bytes(folder / (d + ".npy"), npy);
      write_bytes(folder / (d + ".json"), record);
    }
    // Entries of a content type and of a latest-result type, each with three
    // handles: images 0 to 29,999 are in the cache.
    for (int i = 0; i < ENTRIES; ++i) {
      const bool live = i % 2 == 1;
      tessary::core::Mapping envelope;
      envelope.set("format_version", Value(tessary::executor::NODE_CACHE_FORMAT_VERSION));
      envelope.set("implementation_version", Value("1"));
      envelope.set("node_type", Value(live ? "live" : "keep"));
      envelope.set("schema_version", Value(tessary::executor::NODE_CACHE_SCHEMA_VERSION));
      tessary::core::Mapping outputs;
      outputs.set("image", Value(tessary::core::List{handle(3 * i), handle(3 * i + 1), handle(3 * i + 2)}));
      tessary::core::Mapping entry;
      entry.set(std::string(tessary::executor::NODE_CACHE_ENVELOPE_KEY), Value(std::move(envelope)));
      entry.set("outputs", Value(std::move(outputs)));
      const std::string key = entry_key(i);
      write_bytes(shard(cache, key) / (key + ".json"), tessary::executor::encode_cache_value(Value(std::move(entry))));
      if (live && i % 4 == 1) owned.insert(key);
    }
    // 100 saved workflows of 100 images each, from the middle of the store.
    for (int w = 0; w < 100; ++w) {
      Json nodes = Json::array();
      for (int n = 0; n < 100; ++n) {
        nodes.push_back(Json{{"id", "n" + std::to_string(n)},
                             {"params", Json{{"image", Json{{"content_sha256", image_digest(20000 + w * 100 + n)}}}}}});
      }
      saved.push_back(Json{{"id", "w" + std::to_string(w)}, {"nodes", std::move(nodes)}});
    }
    for (int i = 40000; i < 41000; ++i) assets.insert(image_digest(i));
    facts = {{"keep", {.label = "Keep", .version = "1"}},
             {"live",
              {.cache_retention = tessary::graph::CacheRetention::LATEST_PER_NODE, .label = "Live", .version = "1"}}};
  }

  fs::path images = work_dir() / "images";
  fs::path cache = work_dir() / "node-cache";
  lib::NodeTypeFactsMap facts;
  lib::DigestSet owned;
  lib::DigestSet assets;
  std::vector<Json> saved;
};

Profile& profile() {
  static Profile built;
  return built;
}

// Every regular file beneath `root` with its folder descriptor, name and
// status: the bare walk both references share.
template <typename Visit>
void bare_walk(const fs::path& root, Visit&& visit) {
  std::vector<std::string> pending{root.string()};
  while (!pending.empty()) {
    const std::string folder_path = std::move(pending.back());
    pending.pop_back();
    DIR* folder = ::opendir(folder_path.c_str());
    if (folder == nullptr) std::abort();
    while (const dirent* entry = ::readdir(folder)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat info {};
      if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) std::abort();
      if (S_ISDIR(info.st_mode)) {
        pending.push_back(folder_path + "/" + entry->d_name);
      } else if (S_ISREG(info.st_mode)) {
        visit(::dirfd(folder), entry->d_name, info, folder_path);
      }
    }
    ::closedir(folder);
  }
}

std::string bare_read(int folder_fd, const char* name, const struct stat& info) {
  const int fd = ::openat(folder_fd, name, O_RDONLY | O_CLOEXEC);
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  if (fd < 0 || ::read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  return text;
}

// The reference of the whole-store measurements: a stat of every image file
// and one read and decode of every cache entry.
void stat_walk_and_decode(const Profile& p) {
  std::uint64_t total = 0;
  bare_walk(p.images, [&](int, const char*, const struct stat& info, const std::string&) { total += info.st_size; });
  std::size_t decoded = 0;
  bare_walk(p.cache, [&](int folder_fd, const char* name, const struct stat& info, const std::string&) {
    if (std::string_view(name).ends_with(".lock")) return;  // the store lock our scan takes
    const Value value = tessary::executor::decode_cache_value(bare_read(folder_fd, name, info));
    decoded += value.is_null() ? 0 : 1;
  });
  benchmark::DoNotOptimize(total);
  benchmark::DoNotOptimize(decoded);
}

void BM_UsageVsStatWalkAndDecode(benchmark::State& state) {
  Profile& p = profile();
  const lib::ImageStoreUsageOptions options{
      .node_cache_root = p.cache, .facts = &p.facts, .owned_keys = &p.owned, .asset_digests = p.assets};
  tessary::bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(lib::image_store_usage(p.images, p.saved, options)); },
      [&] { stat_walk_and_decode(p); });
}
BENCHMARK(BM_UsageVsStatWalkAndDecode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// A cleanup plan of every category but the destructive one: the image store
// walked with written times, the node cache classified in the same walk that
// measures its folder, every owner class, both snapshots and the signature.
void BM_CleanupPlanVsStatWalkAndDecode(benchmark::State& state) {
  Profile& p = profile();
  const lib::StorageCleanupInputs inputs{
      .roots = {.images = p.images,
                .node_cache = p.cache,
                .previews = work_dir() / "previews",
                .work = work_dir() / "work",
                .cache = work_dir() / "cache"},
      .saved_workflows = p.saved,
      .categories = {"work", "previews", "node_cache", "stale_cache", "replaced_live_cache", "unused_images"},
      .facts = &p.facts,
      .owned_keys = &p.owned,
      .asset_digests = p.assets,
      .token = "bench",
  };
  tessary::bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(lib::build_storage_cleanup_plan(inputs)); },
      [&] { stat_walk_and_decode(p); });
}
BENCHMARK(BM_CleanupPlanVsStatWalkAndDecode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

void BM_MemoHitVsSignatureWalk(benchmark::State& state) {
  Profile& p = profile();
  lib::NodeCacheProvenanceCache memo;
  (void)memo.get(p.cache, &p.facts, &p.owned);
  const std::string root = p.cache.string();
  tessary::bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(memo.get(p.cache, &p.facts, &p.owned)); },
      [&] {
        std::vector<std::tuple<std::string, std::uint64_t, std::int64_t, std::int64_t>> signature;
        bare_walk(p.cache, [&](int, const char* name, const struct stat& info, const std::string& folder) {
          signature.emplace_back(folder.substr(root.size()) + "/" + name, info.st_size,
                                 info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
                                 info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec);
        });
        std::sort(signature.begin(), signature.end());
        benchmark::DoNotOptimize(signature);
      });
}
BENCHMARK(BM_MemoHitVsSignatureWalk)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  std::printf("\n%s\n", tessary::bench::load_average().c_str());
  tessary::bench::print_pair_ratio(reporter, "BM_UsageVsStatWalkAndDecode",
                                   "usage (100,000 images) / stat walk + decodes", 1.3);
  tessary::bench::print_pair_ratio(reporter, "BM_MemoHitVsSignatureWalk", "memo hit / signature walk", 1.1);
  tessary::bench::print_pair_ratio(reporter, "BM_CleanupPlanVsStatWalkAndDecode",
                                   "cleanup plan (100,000 images, 10,000 entries) / stat walk + decodes", 1.5);
  benchmark::Shutdown();
  tessary::bench::remove_work_folders();
  return 0;
}
