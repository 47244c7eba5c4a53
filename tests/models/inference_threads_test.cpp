#include "models/inference_threads.hpp"

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>

#include "models/internal/network_layers.hpp"
#include "support/test_support.hpp"

namespace tessary::models {
namespace {

TEST(InferenceThreads, CountsForARequest) {
  // A request is taken as it is; the default is bounded by the idle cores.
  const struct {
    int requested, default_threads, cores;
    double load;
    InferenceThreads expected;
  } cases[] = {
      {0, 4, 0, 0, {4, 1}},   {2, 8, 8, 40, {2, 1}},   {-3, 6, 0, 0, {6, 1}},           {0, 0, 0, 0, {1, 1}},
      {1, 8, 8, 0, {1, 1}},   {0, 4, 8, 1.5, {4, 1}},  {0, 4, 8, 5.2, {3, 1}},          {0, 4, 8, 40.0, {1, 1}},
      {0, 4, 8, 8.0, {1, 1}}, {0, 4, 8, -1.0, {4, 1}}, {0, 4, 8, std::nan(""), {4, 1}}, {0, 4, 4, 0.3, {4, 1}},
      {0, 4, 4, 2.6, {1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inference_threads_for(c.requested, c.default_threads, c.cores, c.load), c.expected)
        << c.requested << " of " << c.default_threads << ", load " << c.load << " on " << c.cores;
  }
}

TEST(InferenceThreads, BusyCoresAreThoseOfTheAllowedCpusOnly) {
  // CPU 1 is fully busy, CPU 2 half, CPU 3 idle; the total line and other
  // lines are not CPUs. A CPU missing from a reading gives no figure.
  const char* before =
      "cpu  900 0 0 900 0 0 0 0 0 0\n"
      "cpu1 100 0 0 100 0 0 0 0 0 0\n"
      "cpu2 100 0 0 100 0 0 0 0\n"
      "cpu3 100 0 0 100 0 0 0 0 0 0\n"
      "intr 5 6 7\n";
  const char* after =
      "cpu  999 0 0 999 0 0 0 0 0 0\n"
      "cpu1 150 10 40 100 0 0 0 0 0 0\n"
      "cpu2 125 0 0 150 25 0 0 0\n"
      "cpu3 100 0 0 200 0 0 0 0 0 0\n"
      "ctxt 9\n";
  EXPECT_DOUBLE_EQ(busy_cores_between(before, after, {1}), 1.0);
  EXPECT_DOUBLE_EQ(busy_cores_between(before, after, {2}), 0.25);
  EXPECT_DOUBLE_EQ(busy_cores_between(before, after, {1, 2, 3}), 1.25);
  EXPECT_DOUBLE_EQ(busy_cores_between(before, after, {3}), 0.0);
  EXPECT_TRUE(std::isnan(busy_cores_between(before, after, {1, 4})));
  EXPECT_TRUE(std::isnan(busy_cores_between("cpu1 1 2\n", after, {1})));
  // Counters that went backwards (a CPU taken offline and back) add nothing.
  EXPECT_DOUBLE_EQ(busy_cores_between(after, before, {1, 2, 3}), 0.0);
}

TEST(InferenceThreads, PhysicalCoresShareASiblingsList) {
  // CPUs 0-3 are two cores of two hardware threads each; CPU 4 is a core
  // alone; CPU 9 has no topology, which leaves the count at the CPUs given.
  test::TempDir root;
  const std::pair<int, const char*> siblings[] = {{0, "0,2"}, {1, "1,3"}, {2, "0,2"}, {3, "1,3"}, {4, "4"}};
  for (const auto& [cpu, list] : siblings) {
    test::spit_with_parents(root.path() / ("cpu" + std::to_string(cpu)) / "topology" / "thread_siblings_list",
                            std::string(list) + "\n");
  }
  EXPECT_EQ(physical_cores_among(root.path(), {0, 1, 2, 3}), 2);
  EXPECT_EQ(physical_cores_among(root.path(), {0, 2}), 1);
  EXPECT_EQ(physical_cores_among(root.path(), {0, 3, 4}), 3);
  EXPECT_EQ(physical_cores_among(root.path(), {0, 1, 9}), 3);
}

TEST(InferenceThreads, ChosenOnceForTheProcessWithOpenBlasOnItsCallersThread) {
  const InferenceThreads first = configure_inference_threads(3);
  EXPECT_EQ(configure_inference_threads(5), first);
  EXPECT_EQ(configure_inference_threads(0), first);
  EXPECT_EQ(first.blas, 1);
  EXPECT_EQ(at::get_num_interop_threads(), 1);
  using ThreadCount = int (*)();
  if (auto count = reinterpret_cast<ThreadCount>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"))) {
    EXPECT_EQ(count(), 1);
  }
}

TEST(InferenceThreads, ParallelLoopsRunOnTheWholeTeamInTheCallersMode) {
  // The team's threads each take a part, and each part sees the caller's
  // inference mode, on and off; a thread started after the count was set
  // (as a job's worker is) gets the whole team too.
  const int before = at::get_num_threads();
  at::set_num_threads(4);
  const auto threads_of_a_loop = [](bool inference) {
    std::optional<c10::InferenceMode> mode;
    if (inference) mode.emplace();
    std::mutex lock;
    std::set<std::thread::id> threads;
    int parts_in_another_mode = 0;
    parallel_for_as_caller(0, 4000, 1, [&](std::int64_t, std::int64_t) {
      const std::lock_guard<std::mutex> hold(lock);
      threads.insert(std::this_thread::get_id());
      if (c10::InferenceMode::is_enabled() != inference) ++parts_in_another_mode;
    });
    EXPECT_EQ(parts_in_another_mode, 0) << "inference mode " << inference;
    return threads.size();
  };
  for (const bool inference : {true, false}) EXPECT_EQ(threads_of_a_loop(inference), 4U) << inference;
  std::size_t on_a_worker = 0;
  std::thread worker([&] { on_a_worker = threads_of_a_loop(true); });
  worker.join();
  EXPECT_EQ(on_a_worker, 4U);
  at::set_num_threads(before);
}

TEST(InferenceThreads, LinearInBandsIsTheLinearLayer) {
  // Row counts below, at and above a band's 64 rows and the two-band
  // threshold, inputs of two and three axes, with and without a bias, on one
  // thread and on four.
  c10::InferenceMode inference;
  at::manual_seed(5);
  const at::Tensor weight = at::randn({48, 40});
  const at::Tensor bias = at::randn({48});
  const std::vector<std::vector<std::int64_t>> shapes = {{1, 40}, {127, 40}, {128, 40}, {1001, 40}, {3, 300, 40}};
  const int before = at::get_num_threads();
  for (const int threads : {1, 4}) {
    at::set_num_threads(threads);
    for (const auto& shape : shapes) {
      const at::Tensor x = at::randn(shape);
      for (const bool with_bias : {true, false}) {
        const at::Tensor expected = at::linear(x, weight, with_bias ? bias : at::Tensor());
        const at::Tensor ours = linear_in_bands(x, weight, with_bias ? bias : at::Tensor());
        ASSERT_EQ(ours.sizes(), expected.sizes());
        EXPECT_TRUE(at::allclose(ours, expected, 1e-5, 1e-5)) << threads << " threads, rows " << shape[0];
      }
    }
  }
  at::set_num_threads(before);
}

}  // namespace
}  // namespace tessary::models
