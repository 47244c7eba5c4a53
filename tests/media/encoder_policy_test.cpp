/*
 * Pins down how an encoder profile and a request become FFmpeg arguments, and how the profile
 * itself is found from a JSON manifest beside the video tool. Most tests walk a table of cases and
 * name the current row with SCOPED_TRACE, so a failure points at its row. Expected arguments,
 * filters and messages are compared as exact text, so a change of order, number spelling or
 * wording in the policy shows up here. Manifest lookup is tested through real files and links,
 * while the platform rules take the host as a parameter and so run on any machine.
 */
#include "media/encoder_policy.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/value_json.hpp"
#include "support/test_support.hpp"

namespace tessary::media {
namespace {

namespace fs = std::filesystem;
using core::Json;
using EncoderArgs = std::vector<std::string>;

struct EncodingArgsCase {
  const char* name;
  EncoderProfile profile;
  // Fields a row leaves out keep the request's own defaults, so an empty request also tests those
  // defaults.
  EncodingRequest request;
  EncoderArgs expected;
};

// A bit rate takes the place of the quality setting: with "2500k" the external build gets -b:v and
// no -crf. That is why quality 0, refused elsewhere on the packaged encoders, passes here once a
// bit rate is given. Without one, the packaged encoders turn quality round on a scale of 100: the
// default 18 becomes 82, and 23 becomes 77. They also tag HEVC output as hvc1, which the external
// profile does not.
TEST(EncoderPolicy, EncoderArgumentsTable) {
  const EncodingArgsCase cases[] = {
      {"external defaults", EncoderProfile::EXTERNAL, {}, {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18"}},
      {"external hevc with a bit rate",
       EncoderProfile::EXTERNAL,
       {.codec = "hevc", .preset = "slow", .bitrate = "2500k"},
       {"-c:v", "libx265", "-preset", "slow", "-b:v", "2500k"}},
      {"external, any preset passes",
       EncoderProfile::EXTERNAL,
       {.preset = "odd"},
       {"-c:v", "libx264", "-preset", "odd", "-crf", "18"}},
      {"apple defaults",
       EncoderProfile::VIDEOTOOLBOX,
       {},
       {"-c:v", "h264_videotoolbox", "-allow_sw", "1", "-prio_speed", "1", "-q:v", "82"}},
      {"apple hevc, slow preset, lossless with a bit rate",
       EncoderProfile::VIDEOTOOLBOX,
       {.codec = "hevc", .quality = 0, .preset = "medium", .bitrate = "8M"},
       {"-c:v", "hevc_videotoolbox", "-allow_sw", "1", "-prio_speed", "0", "-b:v", "8M", "-tag:v", "hvc1"}},
      {"windows defaults",
       EncoderProfile::MEDIAFOUNDATION,
       {},
       {"-c:v", "h264_mf", "-hw_encoding", "0", "-compression_level", "0", "-rate_control", "quality", "-quality",
        "82"}},
      {"windows hevc, medium, bit rate",
       EncoderProfile::MEDIAFOUNDATION,
       {.codec = "hevc", .quality = 0, .preset = "medium", .bitrate = "3000k"},
       {"-c:v", "hevc_mf", "-hw_encoding", "0", "-compression_level", "50", "-rate_control", "cbr", "-b:v", "3000k",
        "-tag:v", "hvc1"}},
      {"windows veryslow",
       EncoderProfile::MEDIAFOUNDATION,
       {.quality = 23, .preset = "veryslow"},
       {"-c:v", "h264_mf", "-hw_encoding", "0", "-compression_level", "100", "-rate_control", "quality", "-quality",
        "77"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vectors compare element by element, so the order of the options is part of what is checked.
    EXPECT_EQ(video_encoding_args(c.profile, c.request), c.expected);
  }
}

// The codec and the range 0 to 51 are checked even for the external profile, though that profile
// lets an unknown preset through. The packaged encoders add rules of their own: both refuse
// quality 0 when no bit rate is set, and the Windows one also refuses fractions such as 18.5 and
// presets it does not know.
TEST(EncoderPolicy, RefusedRequestsTable) {
  const struct {
    EncoderProfile profile;
    EncodingRequest request;
    const char* message;
  } cases[] = {
      {EncoderProfile::EXTERNAL, {.codec = "vp9"}, "Video codec must be h264 or hevc"},
      {EncoderProfile::EXTERNAL, {.quality = 52}, "Video quality must be between 0 and 51"},
      {EncoderProfile::EXTERNAL, {.quality = -1}, "Video quality must be between 0 and 51"},
      {EncoderProfile::VIDEOTOOLBOX,
       {.quality = 0},
       "Lossless H.264/HEVC export is not supported by the bundled Apple encoder. Choose a quality value of 1 or "
       "higher."},
      {EncoderProfile::MEDIAFOUNDATION,
       {.quality = 0},
       "Lossless H.264/HEVC export is not supported by the bundled Windows encoder. Choose a quality value of 1 or "
       "higher."},
      {EncoderProfile::MEDIAFOUNDATION, {.quality = 18.5}, "Windows video quality must be a whole number"},
      {EncoderProfile::MEDIAFOUNDATION, {.preset = "placebo"}, "Video encoder preset is unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto outcome = test::outcome_of([&] { video_encoding_args(c.profile, c.request); });
    EXPECT_EQ(outcome.kind, "ValueError");
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST(EncoderPolicy, ManifestBesideTheTool) {
  test::TempDir dir{"encoder-manifest"};
  const fs::path tool = dir.path() / "ffmpeg";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the profile is looked up.
  std::ofstream(tool) << "#!/bin/sh\n";
  const fs::path manifest = dir.path() / "kiv-lgpl.json";
  // No manifest: an outside build, whose render keys carry apple_encoder false only.
  EXPECT_EQ(encoder_profile(tool), EncoderProfile::EXTERNAL);
  EXPECT_EQ(core::json_ready(core::Value(encoder_cache_fields(tool))), (Json{{"apple_encoder", false}}));
  // Reached through a link to the tool, the manifest is looked for beside the real file.
  fs::create_directory(dir.path() / "links");
  fs::create_symlink(tool, dir.path() / "links" / "ffmpeg");

  const std::string invalid = "The bundled video tool profile is invalid. Rebuild or reinstall the video tools.";
  const std::string unsupported = "The bundled video tool profile is unsupported on this platform";
  // The opening text and the closing brace come to 27 bytes, so the padding makes files of exactly
  // 65,537 and 65,536 bytes. The larger is refused as invalid; the smaller gets the platform
  // message, which proves it was read and parsed. The rows expecting that message need a host that
  // is neither macOS nor Windows.
  const struct {
    const char* name;
    std::string content;  // empty: a folder in its place
    std::string message;
  } cases[] = {
      {"one byte over the limit", "{\"encoder\": \"videotoolbox\"" + std::string(65'537 - 27, ' ') + "}", invalid},
      {"at the limit, read", "{\"encoder\": \"videotoolbox\"" + std::string(65'536 - 27, ' ') + "}", unsupported},
      {"not JSON", "{encoder", invalid},
      {"not UTF-8", "{\"encoder\": \"\xff\"}", invalid},
      {"a list", "[\"videotoolbox\"]", "The bundled video tool profile must be an object"},
      {"an Apple build here", "{\"encoder\": \"videotoolbox\", \"platform\": \"darwin\"}", unsupported},
      {"a Windows build here", "{\"encoder\": \"mediafoundation\", \"platform\": \"windows-x64\"}", unsupported},
      {"a folder", "", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous row left, file or folder, since neither kind can simply be
    // written over by the other.
    fs::remove_all(manifest);
    if (c.content.empty()) {
      fs::create_directory(manifest);
    } else {
      // Binary mode keeps the byte count exact, which the two rows at the size limit depend on.
      std::ofstream(manifest, std::ios::binary) << c.content;
    }
    // The links folder holds no manifest, so a lookup beside the link itself would yield the
    // external profile instead of an error.
    for (const fs::path& reached : {tool, dir.path() / "links" / "ffmpeg"}) {
      const auto outcome = test::outcome_of([&] { encoder_profile(reached); });
      EXPECT_EQ(outcome.kind, "ValueError");
      EXPECT_EQ(outcome.message, c.message);
    }
  }
  // A dangling link counts as a manifest that cannot be read.
  fs::remove_all(manifest);
  // An existence check that follows links would report nothing here and fall back to the external
  // profile; the broken link must raise an error instead.
  fs::create_symlink(dir.path() / "missing.json", manifest);
  EXPECT_EQ(test::outcome_of([&] { encoder_profile(tool); }).message, invalid);
}

TEST(EncoderPolicy, ManifestRulesPerPlatform) {
  const struct {
    Json manifest;
    HostPlatform platform;
    // Empty means the manifest must be refused on that platform.
    std::optional<EncoderProfile> expected;
  } cases[] = {
      {{{"encoder", "videotoolbox"}}, HostPlatform::MACOS, EncoderProfile::VIDEOTOOLBOX},
      {{{"encoder", "videotoolbox"}, {"platform", "darwin"}, {"other", 1}},
       HostPlatform::MACOS,
       EncoderProfile::VIDEOTOOLBOX},
      {{{"encoder", "videotoolbox"}}, HostPlatform::WINDOWS, std::nullopt},
      {{{"encoder", "videotoolbox"}, {"platform", "windows-x64"}}, HostPlatform::MACOS, std::nullopt},
      {{{"encoder", "mediafoundation"}, {"platform", "windows-x64"}},
       HostPlatform::WINDOWS,
       EncoderProfile::MEDIAFOUNDATION},
      {{{"encoder", "mediafoundation"}}, HostPlatform::WINDOWS, std::nullopt},
      {{{"encoder", "mediafoundation"}, {"platform", "windows-x64"}}, HostPlatform::LINUX, std::nullopt},
      {{{"encoder", "x264"}}, HostPlatform::LINUX, std::nullopt},
  };
  // The two encoders differ on a missing platform: videotoolbox is accepted on macOS without one,
  // while mediafoundation must state windows-x64 even on Windows. Unknown keys such as "other" are
  // ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(core::to_compact_json(c.manifest));
    if (c.expected) {
      EXPECT_EQ(profile_from_manifest(c.manifest, c.platform), *c.expected);
    } else {
      EXPECT_EQ(test::message_of([&] { profile_from_manifest(c.manifest, c.platform); }),
                "The bundled video tool profile is unsupported on this platform");
    }
  }
  // The comparison covers the whole object, so an extra key fails it too. The Windows profile adds
  // a key of its own, which keeps its fields distinct from the external ones, where apple_encoder
  // is also false.
  EXPECT_EQ(core::json_ready(core::Value(encoder_cache_fields(EncoderProfile::MEDIAFOUNDATION))),
            (Json{{"apple_encoder", false}, {"encoder_profile", "windows-mediafoundation-v1"}}));
  EXPECT_EQ(core::json_ready(core::Value(encoder_cache_fields(EncoderProfile::VIDEOTOOLBOX))),
            (Json{{"apple_encoder", true}}));
}

// For the packaged profiles an eq filter is rewritten as lutyuv; other filters keep their text and
// place. Contrast and brightness act on luma, saturation on the two chroma planes, and values left
// out become 1.0 or 0.0. With contrast 1.2 and brightness 0.05, a luma of 200 gives
// 72*1.2+128+12.75 = 227.15, within the clip to 0..255.
TEST(EncoderPolicy, ColourFiltersForThePackagedBuilds) {
  const EncoderArgs stored{"eq=contrast=1.2:brightness=0.05", "hflip", "eq=saturation=1e-05"};
  EXPECT_EQ(compatible_filters(EncoderProfile::EXTERNAL, stored), stored);
  EXPECT_EQ(
      compatible_filters(EncoderProfile::VIDEOTOOLBOX, stored),
      (EncoderArgs{"lutyuv=y='clip((val-128)*1.2+128+0.05*255,0,255)':u='clip((val-128)*1.0+128,0,255)':v='clip((val-"
                   "128)*1.0+128,0,255)'",
                   "hflip",
                   "lutyuv=y='clip((val-128)*1.0+128+0.0*255,0,255)':u='clip((val-128)*1e-05+128,0,255)':v='clip(("
                   "val-128)*1e-05+128,0,255)'"}));
  // An unknown setting or one without a value is unsupported, while a value that is not a finite
  // number is invalid; "inf" belongs to the second group.
  for (const auto& [filter, message] : std::vector<std::pair<std::string, std::string>>{
           {"eq=gamma=1.1", "This saved video colour adjustment is unsupported by the bundled tools"},
           {"eq=contrast", "This saved video colour adjustment is unsupported by the bundled tools"},
           {"eq=contrast=inf", "Invalid video colour adjustment"},
           {"eq=brightness=abc", "Invalid video colour adjustment"},
       }) {
    SCOPED_TRACE(filter);
    EXPECT_EQ(test::message_of([&] { compatible_filters(EncoderProfile::MEDIAFOUNDATION, {filter}); }), message);
  }
}

// The message ends with the last line of the error that is not blank. The advice about Windows is
// put in front when the encoder named after -c:v is a Media Foundation one and a line tagged with
// that same encoder reports the missing MFT. That line need not be the last: in the HEVC row it
// comes first, and "Error initializing" is what gets quoted.
TEST(EncoderPolicy, FailureMessagesTable) {
  const EncoderArgs hevc_mf{"ffmpeg.exe", "-i", "in.mp4", "-c:v", "hevc_mf", "out.mp4"};
  const EncoderArgs h264_mf{"ffmpeg.exe", "-i", "in.mp4", "-c:v", "h264_mf", "out.mp4"};
  const EncoderArgs x264{"ffmpeg", "-i", "in.mp4", "-c:v", "libx264", "out.mp4"};
  const struct {
    const char* name;
    EncoderArgs command;
    std::string error;
    std::string expected;
  } cases[] = {
      {"empty error", x264, "  \n", "FFmpeg failed"},
      {"last line", x264, "first\nin.mp4: No such file or directory\n", "in.mp4: No such file or directory"},
      {"missing HEVC encoder", hevc_mf, "[hevc_mf @ 000001d2] could not create MFT\nError initializing\n",
       "HEVC encoding is unavailable on this Windows system. Choose H.264 or configure another video encoder. Error "
       "initializing"},
      {"missing H.264 encoder", h264_mf, "[h264_mf] Could not find any MFT for the given media type\n",
       "H.264 encoding is unavailable on this Windows system. Configure another video encoder. [h264_mf] Could not "
       "find any MFT for the given media type"},
      {"another encoder's line", h264_mf, "[hevc_mf @ 000001d2] could not create MFT\n",
       "[hevc_mf @ 000001d2] could not create MFT"},
      {"an outside encoder", x264, "[libx264 @ 0x1] could not create MFT\n", "[libx264 @ 0x1] could not create MFT"},
      {"no encoder named", EncoderArgs{"ffmpeg", "-i", "x"}, "[hevc_mf] could not create MFT",
       "[hevc_mf] could not create MFT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoding_failure_message(c.command, c.error), c.expected);
  }
}

}  // namespace
}  // namespace tessary::media
