/*
 * Starts the real HTTP service on loopback and checks two things about its media work. A video
 * returned by a node must reach the preview as a render and a poster that can be fetched, and a
 * child process must inherit none of the service's sockets. For the first, a test node hands back
 * a clip probed from a generated MP4, while wrappers around ffmpeg and ffprobe log each call. The
 * clip travels through a function-local static, so it has to be stored before the graph runs.
 */
#include "server/media_services.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "graph/node_registry.hpp"
#include "media/clip.hpp"
#include "media/media_probe.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "support/app_on_loopback.hpp"
#include "support/executor_test_support.hpp"
#include "support/graph_run_over_http.hpp"
#include "support/loopback_client.hpp"
#include "support/video_fixtures.hpp"
#include "support/test_support.hpp"

namespace tessary::server {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A folder of ffmpeg and ffprobe wrappers that log their arguments and run
// the real tools, named by KIV_FFMPEG_DIR while the test runs.
class LoggedVideoTools {
 public:
  // The real tools are resolved before the variable is changed. Each lookup must give a path
  // outside this folder, since a wrapper that execed itself would never end.
  explicit LoggedVideoTools(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      const fs::path real = media::resolve_tool(tool, {}, {.ffmpeg_dir = ""});
      // "$*" logs one call as one line, "$@" passes the arguments on unsplit, and exec makes the
      // tool's exit status the wrapper's own.
      std::ofstream(folder_ / tool) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (folder_ / "calls.log").string()
                                    << "'\nexec '" << real.string() << "' \"$@\"\n";
      // A file made by ofstream has no execute bit. The temporary stream is already closed here,
      // so the script is complete.
      fs::permissions(folder_ / tool, fs::perms::owner_all);
    }
    const char* before = std::getenv("KIV_FFMPEG_DIR");
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    if (before != nullptr) before_ = before;
    ::setenv("KIV_FFMPEG_DIR", folder_.c_str(), 1);
  }
  ~LoggedVideoTools() {
    if (before_) {
      ::setenv("KIV_FFMPEG_DIR", before_->c_str(), 1);
    } else {
      ::unsetenv("KIV_FFMPEG_DIR");
    }
  }
  std::string calls() const {
    return test::slurp(folder_ / "calls.log");
  }

 private:
  fs::path folder_;
  // Empty when the variable was unset, so the destructor can tell that from a variable set to an
  // empty text.
  std::optional<std::string> before_;
};

// The clip the test node returns.
core::Value& source_clip_of_the_run() {
  static core::Value clip;
  return clip;
}

void register_source_clip_node(graph::NodeRegistry& registry) {
  using namespace tessary::executor::testing;
  registry.register_definition(
      define("test_source_clip", {}, {executor::testing::port("video", graph::PortType::VIDEO, {.many = true})}, {},
             [](graph::NodeDefinition::Fields& f) {
               f.handler = [](graph::NodeContext&, const core::Mapping&, const core::Mapping&) {
                 // The port is declared many, so the clip goes out as a one-element list. The
                 // static is read when the node runs, not at registration.
                 return core::Value(core::List{source_clip_of_the_run()});
               };
             }));
}

TEST(LocalMediaServicesOverHttp, AVideoNodePreviewCarriesItsRenderAndPoster) {
  test::TempDir scratch{"video-preview-run"};
  // Declared before the service, so it is destroyed after it and the variable holds for the
  // service's whole life.
  LoggedVideoTools tools(scratch.path() / "tools");
  const fs::path source = scratch.path() / "take.mp4";
  test::write_mp4(source, {.width = 64, .height = 48, .seconds = "0.5", .audio = true});
  source_clip_of_the_run() =
      media::source_clip(media::probe_source(source, media::resolve_tool("ffprobe")), "take").to_value();

  test::AppOnLoopback service("video-preview-service",
                              [](AppOptions& options) { options.extra_node_definitions = register_source_clip_node; });
  const test::GraphRun run =
      test::run_graph_over_http(service.port, Json::array({test::graph_node("v", "test_source_clip")}));
  ASSERT_EQ(run.http_status, 200) << run.answer;
  EXPECT_EQ(run.status, "done");
  EXPECT_TRUE(run.failures.empty());
  ASSERT_TRUE(run.previews.contains("v"));
  const Json& preview = run.previews.at("v");
  EXPECT_EQ(preview["video_width"], 64);
  EXPECT_EQ(preview["video_height"], 48);
  EXPECT_EQ(preview["video_content_type"], "video/mp4");
  auto client = test::loopback_client(service.port);
  const auto video = client.Get(preview["video_url"].get<std::string>());
  ASSERT_TRUE(video);
  EXPECT_EQ(video->status, 200);
  // An MP4 opens with a four-byte box size, then the box type.
  EXPECT_EQ(video->body.substr(4, 4), "ftyp");
  EXPECT_EQ(core::sha256_hex(video->body), preview["video_file_sha256"]);
  const auto poster = client.Get(preview["video_poster_url"].get<std::string>());
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->status, 200);
  EXPECT_EQ(poster->body.substr(0, 3), "\xFF\xD8\xFF");
  // Both were made by the tools KIV_FFMPEG_DIR names.
  const std::string calls = tools.calls();
  EXPECT_NE(calls.find("+faststart"), std::string::npos) << calls;
  EXPECT_NE(calls.find("-frames:v 1"), std::string::npos) << calls;
}

TEST(LocalMediaServicesOverHttp, AChildOfTheRunningServiceHoldsNoSocket) {
  test::AppOnLoopback service("video-child-descriptors");
  auto client = test::loopback_client(service.port);
  ASSERT_TRUE(client.Get("/api/health"));  // a connection the service holds open
  // /proc/self is ls itself, so the listing shows what the child inherited; Linux prints a socket
  // as "socket:[inode]".
  const auto listing = media::run_media_process_checked({"/bin/ls", "-l", "/proc/self/fd"});
  EXPECT_EQ(listing.output.find("socket:"), std::string::npos) << listing.output;
}

}  // namespace
}  // namespace tessary::server
