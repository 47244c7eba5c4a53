// The smoke modes of the program as a package installs it: `cmake --install`
// into a prefix of the test's own, then the installed launcher run from
// there, finding its modules beside itself and its resources in
// <prefix>/share/tessary.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "support/program_launch.hpp"
#include "support/test_support.hpp"

namespace tessary::qualification {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr auto INSTALL_TIMEOUT = std::chrono::seconds(300);
constexpr auto RUN_TIMEOUT = std::chrono::seconds(300);

class InstalledPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir("tessary-package");
    test::ProgramLaunch install(TESSARY_CMAKE_COMMAND, dir_->path() / "install",
                                {"--install", TESSARY_BUILD_DIR, "--prefix", (dir_->path() / "prefix").string()});
    install_status_ = install.wait(INSTALL_TIMEOUT);
    install_errors_ = install.stderr_text();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_status_, 0) << install_errors_; }

  static fs::path prefix() { return dir_->path() / "prefix"; }
  static fs::path work() { return dir_->path(); }

  // One run of the installed program in `mode` on its own smoke root.
  static int run(const std::string& name, const std::string& mode, std::vector<std::string> more = {}) {
    std::vector<std::string> environment = {"KIV_SMOKE_TEST=" + mode,
                                            "KIV_SMOKE_ROOT=" + (work() / name / "root").string(),
                                            "KIV_SMOKE_REPORT=" + (work() / name / "smoke.json").string()};
    for (auto& entry : more) environment.push_back(std::move(entry));
    fs::create_directories(work() / name);
    test::ProgramLaunch launch((prefix() / "bin" / "tessary").string(), work() / name / "run", {"--port", "0"},
                               environment);
    const int status = launch.wait(RUN_TIMEOUT);
    if (status != 0 && status != 2) ADD_FAILURE() << name << ": " << launch.stderr_text();
    return status;
  }

  static test::TempDir* dir_;
  static int install_status_;
  static std::string install_errors_;
};

test::TempDir* InstalledPackage::dir_ = nullptr;
int InstalledPackage::install_status_ = -1;
std::string InstalledPackage::install_errors_;

TEST_F(InstalledPackage, HoldsTheProgramItsModulesAndItsResources) {
  for (const char* file : {"bin/tessary", "bin/libtessary_local_networks.so", "share/tessary/web",
                           "share/tessary/bundled_workflows/manifest.json"}) {
    EXPECT_TRUE(fs::exists(prefix() / file)) << file;
  }
}

TEST_F(InstalledPackage, PersistenceRunsOnThePackagesResources) {
  ASSERT_EQ(run("persistence", "persistence"), 0);
  const Json receipt = core::parse_json(test::slurp(work() / "persistence" / "smoke.json"));
  EXPECT_EQ(receipt["health"]["project_root"], (prefix() / "share" / "tessary").string());
  EXPECT_EQ(receipt["config_round_trip"], true);
  EXPECT_EQ(receipt["graph_round_trip"], true);
}

TEST_F(InstalledPackage, NodesScansTheInstallTreeAndReadsThePackagedProfiles) {
  ASSERT_EQ(run("nodes", "nodes"), 2);
  const Json nodes = core::parse_json(test::slurp(work() / "nodes" / "nodes.json"));
  EXPECT_FALSE(nodes.contains("current_check"));
  EXPECT_EQ(nodes["excluded_dependencies"]["ok"], true);
  EXPECT_EQ(nodes["libtorch_tensor_probe"], true);
  EXPECT_EQ(nodes["local_graph_probe"], true);
  EXPECT_EQ(nodes["canvas_memory_guard"]["ok"], true);
  // The packaged OpenAI profiles are looked for in the package, which does
  // not carry them yet.
  const std::string expected =
      "direct OpenAI packaged profiles: FileNotFoundError: open " + (prefix() / "share" / "tessary" / "web").string();
  ASSERT_FALSE(nodes["errors"].empty());
  EXPECT_TRUE(nodes["errors"][0].get<std::string>().starts_with(expected)) << nodes["errors"];
}

}  // namespace
}  // namespace tessary::qualification
