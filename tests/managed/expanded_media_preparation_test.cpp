// The expanded media preparation with the real ffmpeg and ffprobe on small
// lavfi sources: what is published and answered, the bounds of the native
// limits, damaged and hostile files, links and approval, a source that grows
// while it is copied, the one deadline, killed and refused writers, and
// references fetched from the HTTPS fake.
#include "managed/expanded_media_preparation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "image_io/opencv_codecs.hpp"
#include "managed/expanded_media_inputs.hpp"
#include "managed/managed_inputs.hpp"
#include "managed/operation_bindings.hpp"
#include "managed/public_reference.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "net/pinned_https.hpp"
#include "providers/fal_profiles.hpp"
#include "support/logged_media_tools.hpp"
#include "support/provider_fakes.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::int64_t FILE_LIMIT = 16'777'216;
constexpr std::int64_t AGGREGATE_LIMIT = 33'538'048;

const providers::FalProfiles& route_profiles() {
  static const providers::FalProfiles profiles(core::parse_json(R"({"models": {"minimax-h3": {"routes": {
    "text-to-video": {"input": {"properties": {"prompt": {}, "target_audio_url": {}}}},
    "image-to-video": {"input": {"properties": {"prompt": {}, "image_url": {}}, "required": ["image_url"]}},
    "reference-to-video": {"input": {"properties": {"prompt": {}, "image_url": {}, "end_image_url": {},
      "middle_image_url": {}, "target_audio_url": {}, "reference_image_urls": {}, "reference_video_urls": {},
      "reference_audio_urls": {}, "reference_conditions": {}}}}}}}})"));
  return profiles;
}

// Writes what ffmpeg makes of `inputs` (lavfi sources and codecs) to `path`.
void encode(const fs::path& path, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{media::resolve_tool("ffmpeg").string(), "-v", "error", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(path.string());
  media::run_media_process_checked(argv);
}

// A tone of exactly `seconds` (48 kHz samples): WAV, or FLAC for ".flac".
void write_tone(const fs::path& path, const std::string& seconds, int channels = 1) {
  encode(path, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + seconds, "-ac",
                std::to_string(channels), "-c:a", path.extension() == ".flac" ? "flac" : "pcm_s16le"});
}

// A test picture with `frames` at `rate` of `size` in H.264 (even sizes).
void write_video(const fs::path& path, const std::string& size, const std::string& rate, const std::string& seconds) {
  encode(path, {"-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=" + rate + ":duration=" + seconds, "-c:v",
                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

Json binding_list(const std::vector<std::pair<std::string, std::string>>& items) {
  Json out = Json::array();
  for (const auto& [field, kind] : items) out.push_back(Json{{"field", field}, {"kind", kind}});
  return out;
}

std::vector<std::string> children_of(const fs::path& folder, std::string_view prefix) {
  return fs::exists(folder) ? test::names_like(folder, prefix, "") : std::vector<std::string>{};
}

class ExpandedPreparation : public testing::Test {
 protected:
  ExpandedPreparation() {
    test::spit_with_parents(dir / "resources" / OPERATION_BINDINGS_DOCUMENT,
                            R"({"schema_version": 1, "operations": {}})");
    fs::create_directories(approved);
    environment.set("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
  }

  ExpandedRequest request(std::string task = "reference-to-video") {
    return ExpandedRequest{
        .model = "minimax-h3",
        .task = std::move(task),
        .cache = cache,
        .render_result = [](const Json&) -> providers::DecodedInput {
          return providers::DecodedInput{.pixels = cv::Mat(12, 16, CV_8UC3, cv::Scalar(10, 200, 30)),
                                         .icc_profile = std::nullopt,
                                         .owner = nullptr};
        },
        .authorize_source = [this](const std::string& path) { return path.starts_with(approved.string() + "/"); },
        .byte_limit = FILE_LIMIT,
        .aggregate_byte_limit = AGGREGATE_LIMIT,
        .timeout_seconds = 300,
    };
  }
  ExpandedServices services() {
    return ExpandedServices{.profiles = route_profiles(), .images = images, .downloads = session};
  }
  static Json local(const std::string& field, const fs::path& path, const std::string& type) {
    return Json{{"field_name", field}, {"source_path", path.string()}, {"content_type", type}};
  }
  Json prepare(const Json& descriptors, const Json& declared, const ExpandedRequest& options) {
    return prepare_expanded_managed_video_inputs(services(), descriptors, declared, options);
  }
  test::Outcome outcome(const Json& descriptors, const Json& declared, const ExpandedRequest& options) {
    return test::outcome_of([&] { prepare(descriptors, declared, options); });
  }
  // One reference of `kind` from `path`.
  test::Outcome one(const std::string& kind, const fs::path& path, const std::string& type) {
    const std::string field = "reference_" + kind + "_0";
    return outcome(Json::array({local(field, path, type)}), binding_list({{field, kind}}), request());
  }
  std::vector<std::string> published() const {
    std::vector<std::string> out;
    for (const char* ext : {".mp4", ".wav"}) {
      for (auto& name : test::files_ending_with(cache / PREPARED_INPUT_FOLDER, ext)) out.push_back(name);
    }
    return out;
  }
  // Nothing under a final name, no work folder, no download folder.
  void expect_nothing_left() {
    EXPECT_EQ(published(), std::vector<std::string>{});
    EXPECT_EQ(children_of(cache, EXPANDED_WORK_PREFIX), std::vector<std::string>{});
    EXPECT_EQ(children_of(dir / "tmp", EXPANDED_DOWNLOAD_PREFIX), std::vector<std::string>{});
  }

  test::TempDir dir{"expanded-preparation"};
  test::ScopedEnvironment environment;
  fs::path cache = dir / "cache";
  fs::path approved = dir / "approved";
  ManagedInputs images{std::make_shared<OperationBindings>(dir / "resources")};
  net::PinnedHttpsSession session;
};

TEST_F(ExpandedPreparation, VideoAudioAndImagesArePublishedByDigestWithTheirFacts) {
  // An odd-sized lossless video with sound in Matroska (whose stream has no
  // duration of its own), a stereo FLAC tone and a PNG.
  const fs::path video = approved / "odd.mkv";
  encode(video, {"-f", "lavfi", "-i", "testsrc=size=65x49:rate=25:duration=2", "-f", "lavfi", "-i", "sine=duration=2",
                 "-c:v", "ffv1", "-c:a", "flac", "-shortest"});
  const fs::path tone = approved / "tone.flac";
  write_tone(tone, "2.5", 2);
  const fs::path picture = approved / "frame.png";
  ASSERT_TRUE(tessary::image_io::imwrite(picture.string(), cv::Mat(30, 40, CV_8UC3, cv::Scalar(1, 2, 3))));
  const Json declared = binding_list({{"start_image", "image"},
                                      {"reference_video_0", "video"},
                                      {"reference_audio_0", "audio"},
                                      {"reference_image_0", "image"}});
  const Json answer = prepare(
      Json::array({local("start_image", picture, "image/png"), local("reference_video_0", video, "video/x-matroska"),
                   local("reference_audio_0", tone, "audio/flac"),
                   Json{{"field_name", "reference_image_0"},
                        {"content_type", "image/png"},
                        {"source_result", Json{{"path", "saved.npy"}}}}}),
      declared, request());

  EXPECT_EQ(answer["preparation_version"], 1);
  EXPECT_EQ(answer["byte_limit"], FILE_LIMIT);
  EXPECT_EQ(answer["aggregate_byte_limit"], AGGREGATE_LIMIT);
  EXPECT_EQ(answer["media_bindings"], declared);
  const Json& uploads = answer["uploads"];
  ASSERT_EQ(uploads.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(uploads[i]["field_name"], declared[i]["field"]);
    EXPECT_EQ(uploads[i]["source_path"], "");
  }
  EXPECT_EQ(uploads[0]["width"], 40);
  EXPECT_EQ(uploads[3]["width"], 16);

  // The video is padded to even sides and keeps every frame.
  const Json& mp4 = uploads[1];
  EXPECT_EQ(mp4["content_type"], "video/mp4");
  EXPECT_EQ((std::vector<Json>{mp4["width"], mp4["height"], mp4["frame_count"]}), (std::vector<Json>{66, 50, 50}));
  EXPECT_EQ(mp4["duration_milliseconds"], "2000");
  // The audio is mono 16-bit 48 kHz: two bytes a sample.
  const Json& wav = uploads[2];
  EXPECT_EQ(wav["content_type"], "audio/wav");
  EXPECT_EQ(wav["duration_milliseconds"], "2500");
  EXPECT_FALSE(wav.contains("width"));
  EXPECT_GE(wav["byte_count"].get<std::int64_t>(), 2 * 48'000 * 5 / 2);
  EXPECT_LE(wav["byte_count"].get<std::int64_t>(), 2 * 48'000 * 5 / 2 + 128);

  for (const auto& [upload, type] : {std::pair{mp4, "video/mp4"}, std::pair{wav, "audio/wav"}}) {
    const std::string digest = upload["prepared_sha256"];
    const fs::path path = read_expanded_prepared_media(images, cache, digest, type);
    EXPECT_EQ(core::sha256_hex(test::slurp(path)), digest);
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(path)), upload["byte_count"].get<std::int64_t>());
    EXPECT_EQ(test::mode_of(path), 0600u);
  }
  EXPECT_EQ(answer["media_metadata"],
            Json::array({{{"field", "start_image"}, {"kind", "image"}, {"width", 40}, {"height", 30}},
                         {{"field", "reference_video_0"},
                          {"kind", "video"},
                          {"width", 66},
                          {"height", 50},
                          {"frame_count", 50},
                          {"duration_milliseconds", "2000"}},
                         {{"field", "reference_audio_0"}, {"kind", "audio"}, {"duration_milliseconds", "2500"}},
                         {{"field", "reference_image_0"}, {"kind", "image"}, {"width", 16}, {"height", 12}}}));
  EXPECT_EQ(children_of(cache, EXPANDED_WORK_PREFIX), std::vector<std::string>{});
}

TEST_F(ExpandedPreparation, DurationsAndCountsHoldAtTheirBounds) {
  struct Source {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Source> sources{
      {"2.wav", [](const fs::path& p) { write_tone(p, "2"); }},
      {"1.999.wav", [](const fs::path& p) { write_tone(p, "1.999"); }},
      {"15.wav", [](const fs::path& p) { write_tone(p, "15"); }},
      {"15.001.wav", [](const fs::path& p) { write_tone(p, "15.001"); }},
      {"16.flac", [](const fs::path& p) { write_tone(p, "16"); }},
      {"180.flac", [](const fs::path& p) { write_tone(p, "180"); }},
      {"1.999.mp4", [](const fs::path& p) { write_video(p, "16x16", "1000", "1.999"); }},
      {"8.mp4", [](const fs::path& p) { write_video(p, "16x16", "2", "8"); }},
  };
  for (const Source& source : sources) source.make(approved / source.name);
  const auto file = [&](const std::string& name) { return approved / name; };
  const std::string too_long = "The reference duration exceeds the native limits.";

  EXPECT_EQ(one("audio", file("1.999.wav"), "audio/wav"), (test::Outcome{"ValueError", too_long}));
  EXPECT_EQ(one("audio", file("15.wav"), "audio/wav"), test::Outcome{});
  EXPECT_EQ(one("audio", file("15.001.wav"), "audio/wav"), (test::Outcome{"ValueError", too_long}));
  EXPECT_EQ(one("video", file("1.999.mp4"), "video/mp4"), (test::Outcome{"ValueError", too_long}));
  EXPECT_EQ(one("audio", file("16.flac"), "audio/flac"), (test::Outcome{"ValueError", too_long}));
  // A target track may run far longer, as long as its WAV fits the limit:
  // three minutes of samples need 17,280,000 bytes.
  const auto target = [&](const std::string& name) {
    return outcome(Json::array({local("target_audio", file(name), "audio/flac")}),
                   binding_list({{"target_audio", "audio"}}), request("text-to-video"));
  };
  EXPECT_EQ(target("16.flac"), test::Outcome{});
  EXPECT_EQ(target("180.flac"),
            (test::Outcome{"ValueError", "The normalized audio exceeds the reviewed input limit."}));
  // Two 8-second videos pass one by one but not together.
  EXPECT_EQ(outcome(Json::array({local("reference_video_0", file("8.mp4"), "video/mp4"),
                                 local("reference_video_1", file("8.mp4"), "video/mp4")}),
                    binding_list({{"reference_video_0", "video"}, {"reference_video_1", "video"}}), request()),
            (test::Outcome{"ValueError", "The total reference duration exceeds the native per-kind limit."}));

  // Sixteen bindings with twelve conditions are the most; one more binding
  // or reference is refused before anything is read.
  Json declared = binding_list(
      {{"start_image", "image"}, {"end_image", "image"}, {"middle_image", "image"}, {"target_audio", "audio"}});
  Json descriptors = Json::array();
  const fs::path png = approved / "p.png";
  ASSERT_TRUE(tessary::image_io::imwrite(png.string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(9, 9, 9))));
  for (const Json& binding : declared) {
    const bool image = binding["kind"] == "image";
    descriptors.push_back(local(binding["field"], image ? png : file("2.wav"), image ? "image/png" : "audio/wav"));
  }
  for (int i = 0; i < 12; ++i) {
    const bool image = i < 9;
    const std::string field = "condition_" + std::to_string(i);
    declared.push_back(Json{{"field", field}, {"kind", image ? "image" : "audio"}});
    descriptors.push_back(local(field, image ? png : file("2.wav"), image ? "image/png" : "audio/wav"));
  }
  const Json answer = prepare(descriptors, declared, request());
  EXPECT_EQ(answer["uploads"].size(), 16u);
  EXPECT_EQ(answer["uploads"][15]["duration_milliseconds"], "2000");

  Json seventeen = declared;
  seventeen.push_back(Json{{"field", "reference_image_0"}, {"kind", "image"}});
  Json thirteen = Json::array();
  for (int i = 0; i < 9; ++i)
    thirteen.push_back(Json{{"field", "reference_image_" + std::to_string(i)}, {"kind", "image"}});
  for (int i = 0; i < 3; ++i)
    thirteen.push_back(Json{{"field", "reference_video_" + std::to_string(i)}, {"kind", "video"}});
  thirteen.push_back(Json{{"field", "reference_audio_0"}, {"kind", "audio"}});
  for (const auto& [list, message] : {std::pair{seventeen, "Invalid expanded media bindings."},
                                      std::pair{thirteen, "Expanded media exceeds the native reference limits."}}) {
    Json many = Json::array();
    for (const Json& binding : list) many.push_back(local(binding["field"], approved / "absent", "image/png"));
    EXPECT_EQ(outcome(many, list, request()), (test::Outcome{"ValueError", message}));
  }
}

TEST_F(ExpandedPreparation, DamagedAndHostileFilesAreRefusals) {
  const fs::path video = approved / "clip.mp4";
  write_video(video, "32x32", "25", "2");
  const std::string good = test::slurp(video);
  struct Case {
    std::string name;
    std::string bytes;
    std::string kind;
    std::string message;  // empty: any message from the tool
  };
  // The tool's own last line tells what it found wrong; the copy it read is
  // named without its folder.
  const std::vector<Case> cases{
      {"cut.mp4", good.substr(0, good.size() / 3), "video", "source: Invalid data found when processing input"},
      {"noise.mp4",
       std::string("\0\0\0\x18"
                   "ftypisom",
                   12) +
           std::string(4000, 'z'),
       "video", ""},
      // A playlist naming a local file: no demuxer that follows it may open.
      {"list.mp4", "#EXTM3U\n#EXTINF:2,\nfile:" + video.string() + "\n#EXT-X-ENDLIST\n", "video", ""},
      {"empty.mp4", "", "video", "The media exceeds the reviewed input limit."},
      {"video-as-audio.wav", good, "audio", "The selected media does not contain the declared kind."},
  };
  for (const Case& c : cases) {
    test::spit(approved / c.name, c.bytes);
    const test::Outcome result = one(c.kind, approved / c.name, c.kind == "video" ? "video/mp4" : "audio/wav");
    EXPECT_EQ(result.kind, "ValueError") << c.name << ": " << result.message;
    if (c.message.empty()) {
      // The tool's own last line, without where the cache lies.
      EXPECT_FALSE(result.message.empty()) << c.name;
      EXPECT_EQ(result.message.find(cache.string()), std::string::npos) << result.message;
    } else {
      EXPECT_EQ(result.message, c.message) << c.name;
    }
  }
  expect_nothing_left();
}

TEST_F(ExpandedPreparation, LinksUnapprovedAndChangedSourcesAreRefused) {
  const fs::path tone = approved / "tone.wav";
  write_tone(tone, "2");
  const fs::path outside = dir / "outside.wav";
  fs::copy_file(tone, outside);
  fs::create_symlink(tone, approved / "link.wav");
  fs::create_directory_symlink(dir.path(), approved / "up");
  ASSERT_EQ(::mkfifo((approved / "fifo.wav").c_str(), 0600), 0);
  const std::string digest = core::sha256_hex(test::slurp(tone));

  const auto with = [&](Json descriptor) {
    descriptor["field_name"] = "reference_audio_0";
    descriptor["content_type"] = "audio/wav";
    return outcome(Json::array({descriptor}), binding_list({{"reference_audio_0", "audio"}}), request());
  };
  const auto refused = [](const std::string& message) { return test::Outcome{"ValueError", message}; };
  EXPECT_EQ(with({{"source_path", (approved / "link.wav").string()}}), refused("The media source is a symlink."));
  EXPECT_EQ(with({{"source_path", (approved / "up" / "outside.wav").string()}}),
            refused("The media source is not approved on this computer."));
  EXPECT_EQ(with({{"source_path", outside.string()}}), refused("The media source is not approved on this computer."));
  EXPECT_EQ(with({{"source_path", (approved / "absent.wav").string()}}),
            refused("The media source is not approved on this computer."));
  // A FIFO opens without blocking and is no regular file.
  EXPECT_EQ(with({{"source_path", (approved / "fifo.wav").string()}}),
            refused("The media exceeds the reviewed input limit."));
  EXPECT_EQ(with({{"source_path", tone.string()}, {"source_result", Json{{"path", outside.string()}}}}),
            refused("The selected media path does not match its saved result."));
  EXPECT_EQ(with({{"source_result", Json{{"path", tone.string()}, {"content_sha256", std::string(64, '0')}}}}),
            refused("The saved media changed after selection."));
  EXPECT_EQ(with({{"source_result", "tone.wav"}}), refused("Invalid saved media result."));
  EXPECT_EQ(with({{"source_path", tone.string()}, {"source_url", "https://media.example.com/a.wav"}}),
            refused("Invalid expanded input descriptor."));
  EXPECT_EQ(with({{"source_path", tone.string()}, {"note", 1}}), refused("Invalid expanded input descriptor."));
  EXPECT_EQ(outcome(Json::array({local("reference_audio_0", tone, "video/mp4")}),
                    binding_list({{"reference_audio_0", "audio"}}), request()),
            refused("Invalid expanded input content type."));
  ExpandedRequest small = request();
  small.byte_limit = static_cast<std::int64_t>(fs::file_size(tone)) - 1;
  EXPECT_EQ(outcome(Json::array({local("reference_audio_0", tone, "audio/wav")}),
                    binding_list({{"reference_audio_0", "audio"}}), small),
            refused("The media exceeds the reviewed input limit."));
  expect_nothing_left();

  // The saved result's own digest passes.
  EXPECT_EQ(with({{"source_result", Json{{"path", tone.string()}, {"content_sha256", digest}}}}), test::Outcome{});
  // A budget the first input spends whole leaves nothing for the next.
  // (A coarse source, smaller than what it is normalised to.)
  const fs::path clip = approved / "clip.mp4";
  encode(clip, {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=25:duration=2", "-c:v", "libx264", "-crf", "51",
                "-pix_fmt", "yuv420p"});
  const Json first = prepare(Json::array({local("reference_video_0", clip, "video/mp4")}),
                             binding_list({{"reference_video_0", "video"}}), request());
  const fs::path png = approved / "p.png";
  ASSERT_TRUE(tessary::image_io::imwrite(png.string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(9, 9, 9))));
  ExpandedRequest tight = request();
  tight.aggregate_byte_limit = first["uploads"][0]["byte_count"].get<std::int64_t>();
  for (const auto& [field, kind, path, type] : {std::tuple{"reference_image_0", "image", png, "image/png"},
                                                std::tuple{"reference_video_1", "video", clip, "video/mp4"}}) {
    EXPECT_EQ(outcome(Json::array({local("reference_video_0", clip, "video/mp4"), local(field, path, type)}),
                      binding_list({{"reference_video_0", "video"}, {field, kind}}), tight),
              refused("The media exceeds the aggregate input limit."))
        << field;
  }

  // A linked prepared-media folder is refused before any file is read.
  fs::rename(cache / PREPARED_INPUT_FOLDER, dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", cache / PREPARED_INPUT_FOLDER);
  EXPECT_EQ(with({{"source_path", tone.string()}}), refused("The prepared media cache is a symlink."));
}

TEST_F(ExpandedPreparation, ASourceGrowingDuringTheCopyIsRefused) {
  const fs::path growing = approved / "growing.wav";
  test::spit(growing, std::string(8u << 20, '\0'));
  std::atomic<bool> stop = false;
  std::atomic<bool> started = false;
  std::thread appender([&] {
    const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    while (!stop) {
      if (::write(fd, "grow", 4) != 4) break;
      started = true;
    }
    ::close(fd);
  });
  while (!started) std::this_thread::yield();
  const test::Outcome result = one("audio", growing, "audio/wav");
  stop = true;
  appender.join();
  EXPECT_EQ(result, (test::Outcome{"ValueError", "The media changed during preparation."}));
  expect_nothing_left();
}

TEST_F(ExpandedPreparation, TheDeadlineStopsALongEncodeAndLeavesNothing) {
  // Fourteen seconds of video encoded again take fourteen seconds when
  // ffmpeg reads its input no faster than it plays (as from a live source):
  // far longer than the one-second deadline, without keeping a core busy.
  const fs::path large = approved / "large.mp4";
  encode(large, {"-f", "lavfi", "-i", "color=c=gray:size=64x48:rate=30:duration=14", "-c:v", "libx264", "-preset",
                 "ultrafast", "-pix_fmt", "yuv420p"});
  test::LoggedMediaTools tools(dir / "tools");
  const fs::path pids = dir / "tools" / "pids";
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    const std::string paced = std::string(tool) == "ffmpeg" ? " -re" : "";
    tools.write_wrapper(
        tool, "echo $$ >> '" + pids.string() + "'\nexec '" + tools.real(tool).string() + "'" + paced + " \"$@\"\n");
  }
  ExpandedServices logged = services();
  logged.ffmpeg = [&] { return tools.ffmpeg(); };
  logged.ffprobe = [&] { return tools.ffprobe(); };
  ExpandedRequest quick = request();
  quick.timeout_seconds = 1;
  const test::Outcome result = test::outcome_of([&] {
    prepare_local_expanded_inputs(logged, Json::array({local("reference_video_0", large, "video/mp4")}),
                                  binding_list({{"reference_video_0", "video"}}), quick);
  });
  EXPECT_EQ(result, (test::Outcome{"TimeoutError", std::string(EXPANDED_TIMED_OUT)}));
  expect_nothing_left();
  std::ifstream started(pids);
  int runs = 0;
  for (pid_t pid = 0; started >> pid; ++runs) EXPECT_NE(::kill(pid, 0), 0) << "a tool outlived the call: " << pid;
  EXPECT_GE(runs, 1);
}

TEST_F(ExpandedPreparation, KilledAndRefusedWritersLeaveNoFinalName) {
  // FLAC: the copy is far smaller than the WAV ffmpeg writes from it.
  const fs::path tone = approved / "tone.flac";
  write_tone(tone, "3");
  const Json descriptors = Json::array({local("reference_audio_0", tone, "audio/flac")});
  const Json declared = binding_list({{"reference_audio_0", "audio"}});
  {
    test::WriterInsideWrite killed([&] { prepare(descriptors, declared, request()); });
    ASSERT_TRUE(killed.inside_write());
    killed.kill();
  }
  EXPECT_EQ(published(), std::vector<std::string>{});
  EXPECT_EQ(children_of(cache, EXPANDED_WORK_PREFIX).size(), 1u);

  // A disk that refuses the copy, then one that refuses ffmpeg's output; the
  // first also sweeps the killed writer's folder.
  for (const std::uint64_t room : {std::uint64_t{100}, fs::file_size(tone) + 4096}) {
    const test::Outcome refused =
        test::outcome_with_file_size_limit(room, [&] { prepare(descriptors, declared, request()); });
    EXPECT_NE(refused, test::Outcome{}) << room;
    EXPECT_EQ(published(), std::vector<std::string>{}) << room;
    EXPECT_EQ(children_of(cache, EXPANDED_WORK_PREFIX), std::vector<std::string>{}) << room;
  }

  const Json answer = prepare(descriptors, declared, request());
  EXPECT_EQ(published(), std::vector<std::string>{answer["uploads"][0]["prepared_sha256"].get<std::string>() + ".wav"});
  EXPECT_EQ(children_of(cache, EXPANDED_WORK_PREFIX), std::vector<std::string>{});
}

// --- references fetched by address ------------------------------------------

TEST_F(ExpandedPreparation, PublicReferencesAreFetchedIntoPrivateFoldersThenPrepared) {
  const std::string host = "media.example.com";
  test::TestAuthority authority{dir.path()};
  test::TlsFake fake{authority, {host}};
  net::PinnedHttpsSession pinned{authority.pem_file()};
  pinned.resolver = [](const std::string&) { return std::vector<std::string>{"93.184.216.34"}; };
  pinned.connect_to = net::ConnectTo{.host = host, .port = 443, .address = "127.0.0.1", .to_port = fake.port()};
  pinned.timeout = std::chrono::seconds(60);
  const fs::path tone = dir / "served.wav";
  write_tone(tone, "2");
  const std::string body = test::slurp(tone);
  fake.server().Get("/tone.wav", [body](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "audio/wav");
  });
  const ExpandedServices remote{.profiles = route_profiles(), .images = images, .downloads = pinned};
  const Json declared = binding_list({{"reference_audio_0", "audio"}});
  // The modes of the work folders seen while the preparation runs.
  std::set<std::string> modes;
  const auto look = [&] {
    for (const auto& [parent, prefix] :
         {std::pair{dir / "tmp", EXPANDED_DOWNLOAD_PREFIX}, std::pair{cache, EXPANDED_WORK_PREFIX}}) {
      for (const std::string& name : children_of(parent, prefix)) {
        modes.insert(std::string(prefix) + std::to_string(test::mode_of(parent / name)));
      }
    }
  };
  const auto fetch = [&](const std::string& address) {
    return test::outcome_of([&] {
      ExpandedRequest watched = request();
      watched.check_cancelled = look;
      prepare_expanded_managed_video_inputs(
          remote, Json::array({Json{{"field_name", "reference_audio_0"}, {"source_url", address}}}), declared, watched);
    });
  };

  // A preparation killed inside its download leaves its folder to the next.
  {
    test::WriterInsideWrite killed([&] { fetch("https://" + host + "/tone.wav"); });
    ASSERT_TRUE(killed.inside_write());
    killed.kill();
  }
  EXPECT_EQ(children_of(dir / "tmp", EXPANDED_DOWNLOAD_PREFIX).size(), 1u);
  modes.clear();
  EXPECT_EQ(fetch("https://" + host + "/tone.wav"), test::Outcome{});
  EXPECT_EQ(published().size(), 1u);
  const std::string owner_only = std::to_string(0700);
  EXPECT_EQ(modes, (std::set<std::string>{std::string(EXPANDED_DOWNLOAD_PREFIX) + owner_only,
                                          std::string(EXPANDED_WORK_PREFIX) + owner_only}));
  EXPECT_EQ(children_of(dir / "tmp", EXPANDED_DOWNLOAD_PREFIX), std::vector<std::string>{});
  EXPECT_EQ(fetch("http://" + host + "/tone.wav"), (test::Outcome{"ValueError", std::string(DOWNLOAD_REFUSED)}));
  EXPECT_EQ(fetch("https://" + host + "/missing.wav"), (test::Outcome{"ValueError", std::string(DOWNLOAD_REFUSED)}));
  EXPECT_EQ(children_of(dir / "tmp", EXPANDED_DOWNLOAD_PREFIX), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessary::managed
