// The local networks' module: looked for beside the program only, refused
// with its reason when it is missing or no module, and a program without it,
// whose local networks fail with that reason while the rest of it runs.
#include "models/internal/network_module.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "models/inference_threads.hpp"
#include "models/internal/birefnet.hpp"
#include "models/internal/depth_anything_v2.hpp"
#include "models/internal/lineart_generator.hpp"
#include "models/internal/torch_weights.hpp"
#include "models/local_model_runtime.hpp"
#include "models/model_pins.hpp"
#include "support/local_model_weights.hpp"
#include "support/model_hub_fake.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tessary::models {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* WITHOUT_MODULE = "TESSARY_TEST_PROGRAM_WITHOUT_NETWORK_MODULE";

std::string refusal_of(const fs::path& file) {
  return "The local models are not available: their module " + file.string() + " could not be loaded (";
}

TEST(NetworkModule, IsOpenedOnceFromBesideTheProgram) {
  if (std::getenv(WITHOUT_MODULE) != nullptr) GTEST_SKIP() << "the copy without its module";
  const fs::path program = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(network_module_path(), program.parent_path() / "libtessary_local_networks.so");
  const LocalNetworkModule& module = network_module();
  EXPECT_EQ(&module, &network_module());
  EXPECT_EQ(&module, &open_network_module(network_module_path()));
  EXPECT_GE(module.default_intra_op_threads(), 1);
}

TEST(NetworkModule, WhatIsNoModuleIsRefusedWithItsReason) {
  test::TempDir dir;
  const fs::path text = dir.path() / "text.so";
  core::write_file_atomic(text, "not a library");
  // The real module cut short: within its segments, and within its headers.
  const std::string whole = core::read_file(network_module_path(), core::Links::follow, 1 << 30);
  const fs::path truncated = dir.path() / "truncated.so";
  core::write_file_atomic(truncated, whole.substr(0, 4096));
  const fs::path headless = dir.path() / "headless.so";
  core::write_file_atomic(headless, whole.substr(0, 80));
  fs::create_directory(dir.path() / "folder.so");
  struct Case {
    fs::path file;
    std::string reason;  // empty: the loader's own words
  };
  const std::vector<Case> cases = {
      {dir.path() / "missing.so", "no such file)."},
      {dir.path() / "folder.so", "no such file)."},
      {"libtessary_local_networks.so", "not an absolute path)."},
      {"", "not an absolute path)."},
      {text, "not a 64-bit ELF file)."},
      {truncated, "the file is cut short)."},
      {headless, "its program headers lie beyond its end)."},
      // A program, not a library: the loader's own words.
      {fs::read_symlink("/proc/self/exe"), ""},
      {fs::path(TESSARY_TEST_PLUGIN_DIR) / "no_entry.so", "it has no tessary_local_network_module)."},
  };
  for (const auto& c : cases) {
    try {
      open_network_module(c.file);
      ADD_FAILURE() << c.file << " opened";
    } catch (const RuntimeError& error) {
      EXPECT_THAT(error.message(), StartsWith(refusal_of(c.file))) << c.file;
      if (!c.reason.empty()) {
        EXPECT_THAT(error.message(), HasSubstr(c.reason)) << c.file;
      }
      EXPECT_GT(error.message().size(), refusal_of(c.file).size() + 2) << c.file;
    }
  }
}

// What a load refuses crosses the module's boundary as the same kind of
// error with the same message as the networks linked into this program give.
TEST(NetworkModule, RefusedWeightsCrossAsTheirOwnErrorKinds) {
  if (std::getenv(WITHOUT_MODULE) != nullptr) GTEST_SKIP() << "the copy without its module";
  test::TempDir dir;
  const fs::path garbage = dir.path() / "weights";
  core::write_file_atomic(garbage, std::string(64, '\xff'));
  const fs::path missing = dir.path() / "missing";
  const LocalNetworkModule& module = network_module();
  struct Case {
    const char* name;
    std::function<void()> through_module;
    std::function<void()> linked;
  };
  const std::vector<Case> cases = {
      {"subject, garbage", [&] { module.load_subject("fast", garbage); }, [&] { read_safetensors(garbage); }},
      {"subject, missing", [&] { module.load_subject("fast", missing); }, [&] { read_safetensors(missing); }},
      {"depth, empty folder", [&] { module.load_depth(dir.path()); }, [&] { load_depth_anything(dir.path()); }},
      {"line art, garbage", [&] { module.load_lineart(garbage); }, [&] { load_lineart_generator(garbage); }},
  };
  const auto caught = [](const std::function<void()>& step) -> std::pair<std::string, std::string> {
    try {
      step();
    } catch (const Error& error) {
      return {error.kind(), error.message()};
    }
    return {"nothing", ""};
  };
  for (const auto& c : cases) {
    const auto expected = caught(c.linked);
    EXPECT_NE(expected.first, "nothing") << c.name;
    EXPECT_EQ(caught(c.through_module), expected) << c.name;
  }
}

// Runs in the copy of this program made by the test below, which has no
// module beside it: every use of a network fails with the loader's reason
// before anything is downloaded, again at every later call, and the rest of
// the program (the runtime's other work, the process itself) goes on.
void check_without_module() {
  const fs::path missing = network_module_path();
  ASSERT_FALSE(fs::exists(missing));
  const std::string refusal = refusal_of(missing) + "no such file).";
  test::TempDir root;
  test::LoopbackModelHub fake;
  ModelPins pins = read_model_pins(packaged_model_pins_path());
  test::serve_local_models(fake.hub, pins, {.subject = false, .depth = false});
  LocalModelRuntime runtime(LocalModelRuntimeOptions{
      .models_root = root.path(), .pins = pins, .endpoints = fake.endpoints(), .intra_op_threads = 2});
  const cv::Mat picture(32, 32, CV_8UC3, cv::Scalar(10, 20, 30));
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      runtime.lineart_map(picture, {}, 512);
      ADD_FAILURE() << "line art ran without its module";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.message(), refusal);
    }
    EXPECT_THROW(runtime.load_depth(DepthModelSize::small), RuntimeError);
    EXPECT_THROW(configure_inference_threads(2), RuntimeError);
  }
  EXPECT_FALSE(runtime.lineart_loaded());
  EXPECT_EQ(fake.hub.requests.load(), 0);
  EXPECT_EQ(bounded_lineart_size(1000, 500, 512), std::make_pair(512, 256));
}

TEST(NetworkModule, AProgramWithoutItFailsOnlyItsLocalNetworks) {
  if (std::getenv(WITHOUT_MODULE) != nullptr) return check_without_module();
  // A copy of this program in a folder of its own (a hard link: the kernel
  // names the link's path as the running program).
  test::TempDir dir;
  const fs::path program = dir.path() / "program";
  std::error_code error;
  fs::create_hard_link(fs::read_symlink("/proc/self/exe"), program, error);
  if (error) fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
  const fs::path output = dir.path() / "output.txt";
  const std::string filter = "--gtest_filter=NetworkModule.AProgramWithoutItFailsOnlyItsLocalNetworks";
  std::vector<std::string> environment = {std::string(WITHOUT_MODULE) + "=1"};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program_text = program.string();
  std::string filter_text = filter;
  char* argv[] = {program_text.data(), filter_text.data(), nullptr};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string printed = core::read_file(output, core::Links::follow, 1 << 24);
  ASSERT_TRUE(WIFEXITED(status)) << printed;
  EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
  EXPECT_THAT(printed, HasSubstr("[  PASSED  ] 1 test.")) << printed;
}

}  // namespace
}  // namespace tessary::models
