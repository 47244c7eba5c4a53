// The smoke modes of the program as a package installs it: `cmake --install`
// into a prefix of the test's own, then the installed launcher run from
// there, finding its modules beside itself and its resources in
// <prefix>/share/tessary. The install names no folder of the build, so it
// still runs once moved elsewhere.
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <elf.h>
#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "core/release_identity.hpp"
#include "support/heic_release_fixtures.hpp"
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

  // One run of the installed program (of the one at `installed`, if given)
  // in `mode` on its own smoke root.
  static int run(const std::string& name, const std::string& mode, std::vector<std::string> more = {},
                 const std::optional<fs::path>& installed = std::nullopt) {
    std::vector<std::string> environment = {"KIV_SMOKE_TEST=" + mode,
                                            "KIV_SMOKE_ROOT=" + (work() / name / "root").string(),
                                            "KIV_SMOKE_REPORT=" + (work() / name / "smoke.json").string()};
    for (auto& entry : more) environment.push_back(std::move(entry));
    fs::create_directories(work() / name);
    test::ProgramLaunch launch((installed.value_or(prefix()) / "bin" / "tessary").string(), work() / name / "run",
                               {"--port", "0"}, environment);
    const int status = launch.wait(RUN_TIMEOUT);
    if (status != 0 && status != 2) ADD_FAILURE() << name << ": " << launch.stderr_text();
    return status;
  }

  static test::TempDir* dir_;
  static int install_status_;
  static std::string install_errors_;
};

// The run-path entries (DT_RPATH, then DT_RUNPATH) of a 64-bit ELF file,
// or nothing when the file is not one.
std::optional<std::vector<std::string>> run_paths(const fs::path& file) {
  const std::string bytes = test::slurp(file);
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, SELFMAG, ELFMAG) != 0 || bytes[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;
  }
  const auto read = [&]<typename T>(std::uint64_t offset, T& out) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) throw std::runtime_error("truncated ELF file");
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
  };
  Elf64_Ehdr header;
  read(0, header);
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  for (std::size_t i = 0; i < segments.size(); ++i) read(header.e_phoff + i * header.e_phentsize, segments[i]);
  // A dynamic entry's address as an offset into the file.
  const auto file_offset = [&](std::uint64_t address) -> std::uint64_t {
    for (const Elf64_Phdr& segment : segments) {
      if (segment.p_type == PT_LOAD && address >= segment.p_vaddr && address < segment.p_vaddr + segment.p_filesz) {
        return address - segment.p_vaddr + segment.p_offset;
      }
    }
    throw std::runtime_error("address outside the file");
  };
  std::vector<Elf64_Dyn> entries;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type != PT_DYNAMIC) continue;
    for (std::uint64_t at = segment.p_offset; at + sizeof(Elf64_Dyn) <= segment.p_offset + segment.p_filesz;
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      read(at, entry);
      if (entry.d_tag == DT_NULL) break;
      entries.push_back(entry);
    }
  }
  std::uint64_t strings = 0;
  for (const Elf64_Dyn& entry : entries) {
    if (entry.d_tag == DT_STRTAB) strings = file_offset(entry.d_un.d_ptr);
  }
  std::vector<std::string> paths;
  for (const auto tag : {DT_RPATH, DT_RUNPATH}) {
    for (const Elf64_Dyn& entry : entries) {
      if (entry.d_tag != tag) continue;
      const std::uint64_t at = strings + entry.d_un.d_val;
      if (at >= bytes.size()) throw std::runtime_error("run path outside the file");
      const std::string text(bytes.c_str() + at);
      for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find(':', start), text.size());
        paths.push_back(text.substr(start, end - start));
        start = end + 1;
      }
    }
  }
  return paths;
}

test::TempDir* InstalledPackage::dir_ = nullptr;
int InstalledPackage::install_status_ = -1;
std::string InstalledPackage::install_errors_;

TEST_F(InstalledPackage, HoldsTheProgramItsModulesAndItsResources) {
  for (const char* file : {"bin/tessary", "bin/libtessary_local_networks.so", "share/tessary/web",
                           "share/tessary/bundled_workflows/manifest.json", "share/tessary/external_plugins"}) {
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

TEST_F(InstalledPackage, NamesNoFolderOfTheBuildOrTheSources) {
  const std::string build = fs::weakly_canonical(TESSARY_BUILD_DIR).string();
  std::size_t programs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(prefix())) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    const auto paths = run_paths(entry.path());
    if (!paths) continue;
    ++programs;
    for (const std::string& path : *paths) {
      // Only folders of the system, or of the install relative to the file.
      EXPECT_TRUE(path.starts_with("$ORIGIN") || path.starts_with("/usr/") || path.starts_with("/lib"))
          << entry.path() << " looks in " << path;
      EXPECT_EQ(path.find(build), std::string::npos) << entry.path() << " looks in " << path;
    }
  }
  EXPECT_GT(programs, 0u);
  EXPECT_EQ(run_paths(prefix() / "bin" / "tessary"), std::vector<std::string>{"$ORIGIN/../lib/tessary"});
  // The BLAS the program's run path finds first is the lazy one installed
  // beside it, under both of the system library's names.
  for (const char* name : {"libblas.so.3", "liblapack.so.3"}) {
    const fs::path installed = prefix() / "lib" / "tessary" / name;
    ASSERT_TRUE(fs::exists(installed)) << name;
    EXPECT_EQ(fs::canonical(installed).parent_path(), fs::canonical(prefix() / "lib" / "tessary")) << name;
  }
  // So are the stand-ins of the libraries loaded at their first call.
  for (const char* name :
       {"libtessary_lazy_curl.so", "libtessary_lazy_heif.so", "libtessary_lazy_cairo.so", "libtessary_lazy_pango.so",
        "libtessary_lazy_shaping.so", "libtessary_lazy_notify.so", "libtessary_lazy_secret.so",
        "libtessary_lazy_zip.so", "libtessary_lazy_tiff.so", "libtessary_lazy_gif.so", "libtessary_lazy_webp.so"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix() / "lib" / "tessary" / name)) << name;
  }
}

TEST_F(InstalledPackage, AMovedInstallRunsFromWhereItLies) {
  const fs::path moved = work() / "moved" / "elsewhere";
  fs::create_directories(moved.parent_path());
  fs::rename(prefix(), moved);
  // Put back for the suite's other tests, whatever this one meets.
  struct MoveBack {
    fs::path from, to;
    ~MoveBack() { fs::rename(from, to); }
  } move_back{moved, prefix()};

  test::ProgramLaunch version((moved / "bin" / "tessary").string(), work() / "moved-version", {"--version"});
  const std::string printed = version.read_rest();
  EXPECT_EQ(version.wait(RUN_TIMEOUT), 0) << version.stderr_text();
  EXPECT_EQ(printed, std::string(core::APP_NAME) + " " + std::string(core::APP_VERSION) + "\n");

  ASSERT_EQ(run("moved-persistence", "persistence", {}, moved), 0);
  const Json receipt = core::parse_json(test::slurp(work() / "moved-persistence" / "smoke.json"));
  EXPECT_EQ(receipt["health"]["project_root"], fs::canonical(moved / "share" / "tessary").string());
  EXPECT_EQ(receipt["config_round_trip"], true);
}

TEST_F(InstalledPackage, TheBundledVideoCheckDecodesTheReleaseHeicFixturesTheBuildInstalled) {
  // The fresh install carries the fixtures the build wrote: the test writes
  // none before the first run.
  const fs::path fixtures = prefix() / "share" / "tessary" / "release-fixtures" / "heic";
  for (const auto& fixture : test::heic_release_fixtures()) {
    EXPECT_TRUE(fs::is_regular_file(fixtures / (std::string(fixture.name) + ".heic"))) << fixture.name;
  }
  ASSERT_EQ(run("bundled-video", "nodes", {"KIV_REQUIRE_BUNDLED_VIDEO=1"}), 2);
  const Json nodes = core::parse_json(test::slurp(work() / "bundled-video" / "nodes.json"));
  ASSERT_TRUE(nodes.contains("bundled_video")) << nodes["errors"];
  EXPECT_EQ(nodes["bundled_video"]["ok"], true);
  EXPECT_EQ(nodes["bundled_video"]["heic_import"], true);
  EXPECT_EQ(nodes["bundled_video"]["width"], 1920);
  EXPECT_EQ(nodes["bundled_video"]["workflow_roundtrip"], true);

  // A fixture that decodes to other pixels fails the check by name.
  const auto& upright = test::heic_release_fixtures()[1];
  test::HeicReleaseFixture other = upright;
  other.bits = 8;
  test::write_heic_release_fixture(fixtures, other);
  ASSERT_EQ(run("bundled-video-changed", "nodes", {"KIV_REQUIRE_BUNDLED_VIDEO=1"}), 2);
  const Json changed = core::parse_json(test::slurp(work() / "bundled-video-changed" / "nodes.json"));
  EXPECT_FALSE(changed.contains("bundled_video"));
  EXPECT_EQ(changed["errors"].back(), "bundled video export: RuntimeError: Bundled HEIC decoding changed: depth")
      << changed["errors"];
  test::write_heic_release_fixture(fixtures, upright);
}

}  // namespace
}  // namespace tessary::qualification
