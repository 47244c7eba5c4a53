// The WAV and MP4 fact parsers on hand-built files (one change from a valid
// file per case, every limit at its value and one past it), on ffmpeg's own
// output, and under 100,000 random mutations.
#include "managed/expanded_media_metadata.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "support/byte_mutations.hpp"
#include "support/expanded_media_fixtures.hpp"
#include "support/test_support.hpp"
#include "support/video_fixtures.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using test::be_bytes;
using test::box;
using test::Entries;
using test::le_bytes;
using Mp4 = test::Mp4File;

// Runs the two parsers on bytes and compares either the complete JSON facts or the one refusal
// text they share, EXPANDED_MEDIA_INVALID. A case starts from a default Mp4 or Wav description,
// changes some fields, and bytes() turns the result into a file. Durations are strings of whole
// milliseconds, rounded up. As refusals all read the same, a failing case is told apart only by
// its printed name, and a new case should leave the rest of the file valid so that it tests the
// rule it names.
Json video_facts(int width, int height, int frames, const char* milliseconds) {
  return Json{{"width", width}, {"height", height}, {"frame_count", frames}, {"duration_milliseconds", milliseconds}};
}

std::string refusal(const std::function<void()>& parse) { return test::message_of<ValueError>(parse); }

TEST(ExpandedMediaMetadata, VideoFactsAndEveryRefusal) {
  const std::string invalid(EXPANDED_MEDIA_INVALID);
  // As stts this is 10,000 entries of one sample lasting 512 ticks each; as ctts the same pairs
  // mean an offset of 512 for each sample.
  Entries many(10'000, {1, 512});
  struct Case {
    const char* name;
    std::function<void(Mp4&)> change;
    Json expected;  // null: refused
  };
  // The default file has 300 samples of 512 ticks, 153,600 in all. Ten seconds for that means
  // 15,360 ticks per second, the scale behind the other durations in the table.
  const Json ten_seconds = video_facts(64, 48, 300, "10000");
  // The two box cases count the whole file: 9,997 free boxes reach the limit of 10,000 because the
  // rest of the file adds three top-level boxes.
  const std::vector<Case> cases{
      {"valid", [](Mp4&) {}, ten_seconds},
      {"mdhd version 1", [](Mp4& m) { m.mdhd_version = 1; }, ten_seconds},
      {"variable sample sizes", [](Mp4& m) { m.fixed_size = false; }, ten_seconds},
      {"a sound track beside", [](Mp4& m) { m.sound_track = true; }, ten_seconds},
      {"a last box of size 0", [](Mp4& m) { m.last_size_zero = true; }, ten_seconds},
      {"rounded up",
       [](Mp4& m) {
         // 299 * 512 + 513 = 153,601 ticks, one past ten seconds, and a started millisecond counts
         // in full: 10001.
         m.stts = {{299, 512}, {1, 513}};
       },
       video_facts(64, 48, 300, "10001")},
      {"fragmented", [](Mp4& m) { m.fragment = true; }, nullptr},
      {"a second video track", [](Mp4& m) { m.video_tracks = 2; }, nullptr},
      {"no video track", [](Mp4& m) { m.video_tracks = 0; }, nullptr},
      {"hvc1", [](Mp4& m) { m.entry = "hvc1"; }, nullptr},
      {"empty mdat", [](Mp4& m) { m.media.clear(); }, nullptr},
      {"zero width", [](Mp4& m) { m.width = 0; }, nullptr},
      {"zero time scale", [](Mp4& m) { m.time_scale = 0; }, nullptr},
      {"timed count short",
       [](Mp4& m) {
         // The stts counts must add up to the number of samples; here 299 of 300 are timed.
         m.stts = {{299, 512}};
       },
       nullptr},
      {"zero delta",
       [](Mp4& m) {
         // The counts add up to 300 again, so what is left to refuse is the sample that lasts no
         // time.
         m.stts = {{299, 512}, {1, 0}};
       },
       nullptr},
      {"media shorter than timed", [](Mp4& m) { m.media_ticks = 300 * 512 - 1; }, nullptr},
      {"1,024 ticks longer, no ctts", [](Mp4& m) { m.media_ticks = 300 * 512 + 1024; }, nullptr},
      {"1,024 ticks longer, offset 1,023",
       [](Mp4& m) {
         // The media may run longer than the sum of its sample times only as far as a composition
         // offset accounts for it. An offset of 1,023 falls one tick short of the extra 1,024.
         m.media_ticks = 300 * 512 + 1024;
         m.ctts = Entries{{300, 1023}};
       },
       nullptr},
      {"1,024 ticks longer, offset 1,024",
       [](Mp4& m) {
         // One sample with a large enough offset is sufficient. The duration stays at 10000
         // because it comes from the timed 153,600 ticks and not from the longer media length,
         // which would give 10067.
         m.media_ticks = 300 * 512 + 1024;
         m.ctts = Entries{{299, 0}, {1, 1024}};
       },
       ten_seconds},
      {"signed offset of INT32_MIN",
       [](Mp4& m) {
         // Offsets are signed in version 1, so these bits mean -2,147,483,648, and a negative
         // offset can account for the extra ticks too. Its magnitude does not fit a signed 32-bit
         // integer, so negating it needs a wider type.
         m.media_ticks = 300 * 512 + 1024;
         m.ctts_version = 1;
         m.ctts = Entries{{300, 0x80000000u}};
       },
       ten_seconds},
      {"ctts counts short",
       [](Mp4& m) {
         // Like stts, a ctts table has to cover exactly as many samples as the file has.
         m.ctts = Entries{{299, 0}};
       },
       nullptr},
      {"ctts version 2",
       [](Mp4& m) {
         // The offsets are zero and cover all 300 samples, which leaves the version as the reason
         // to refuse.
         m.ctts_version = 2;
         m.ctts = Entries{{300, 0}};
       },
       nullptr},
      {"10,000 samples",
       [&](Mp4& m) {
         // 10,000 * 512 = 5,120,000 ticks, or 333.333... seconds at 15,360 per second, which
         // rounds up to 333334.
         m.sample_count = 10'000;
         m.stts = {{10'000, 512}};
       },
       video_facts(64, 48, 10'000, "333334")},
      {"10,001 samples",
       [](Mp4& m) {
         m.sample_count = 10'001;
         m.stts = {{10'001, 512}};
       },
       nullptr},
      {"10,000 stts and ctts entries",
       [&](Mp4& m) {
         m.sample_count = 10'000;
         m.stts = many;
         m.ctts = many;
         // The extra 512 ticks match the offset that each ctts entry in many carries.
         m.media_ticks = 10'000 * 512 + 512;
       },
       video_facts(64, 48, 10'000, "333334")},
      {"10,001 stts entries",
       [&](Mp4& m) {
         m.sample_count = 10'000;
         m.stts = many;
         m.stts.push_back({1, 512});
       },
       nullptr},
      {"10,001 ctts entries",
       [&](Mp4& m) {
         m.sample_count = 10'000;
         m.stts = many;
         m.ctts = many;
         m.ctts->push_back({1, 0});
       },
       nullptr},
      {"10,000 top-level boxes", [](Mp4& m) { m.free_boxes = 9'997; }, ten_seconds},
      {"10,001 top-level boxes", [](Mp4& m) { m.free_boxes = 9'998; }, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh description for each case keeps one change from leaking into the next.
    Mp4 spec;
    c.change(spec);
    const std::string bytes = spec.bytes();
    if (c.expected.is_null()) {
      EXPECT_EQ(refusal([&] { expanded_video_metadata(bytes); }), invalid) << c.name;
    } else {
      Json facts;
      // Passing video/quicktime shows that this type is accepted as well; the refused cases use
      // the default type.
      EXPECT_NO_THROW(facts = expanded_video_metadata(bytes, "video/quicktime")) << c.name;
      EXPECT_EQ(facts, c.expected) << c.name;
    }
  }
}

// A box size must be compared with the bytes left, not added to the position first. A size of 2^64
// - 8 added to position p wraps round to p - 8, which would look like a box that ends inside the
// file.
TEST(ExpandedMediaMetadata, VideoSizesAreComparedWithWhatRemains) {
  const std::string invalid(EXPANDED_MEDIA_INVALID);
  const std::string valid = Mp4{}.bytes();
  // Declared sizes near 2^64, and 32-bit sizes past the end.
  for (const std::string& tail :
       {be_bytes(1, 4) + "free" + be_bytes(~std::uint64_t{0}, 8),
        be_bytes(1, 4) + "free" + be_bytes(~std::uint64_t{0} - 7, 8), be_bytes(1, 4) + "free" + be_bytes(15, 8),
        be_bytes(0xffffffff, 4) + "free", be_bytes(7, 4) + "free", be_bytes(1, 4) + "free"}) {
    // A size of 1 announces a 64-bit size after the box type. Apart from the oversized values, the
    // tails hold sizes smaller than their own header (15 of 16 bytes, 7 of 8) and a 64-bit size
    // that is announced but absent.
    EXPECT_EQ(refusal([&] { expanded_video_metadata(valid + tail); }), invalid) << tail.size();
  }
  // Sixteen is the smallest valid 64-bit size: the header alone, with an empty body.
  EXPECT_EQ(expanded_video_metadata(valid + be_bytes(1, 4) + "free" + be_bytes(16, 8))["frame_count"], 300);

  // The byte limit, with a free box filling up to it.
  const auto sized = [&](std::size_t total) { return valid + box("free", std::string(total - valid.size() - 8, 'f')); };
  // The free box spends 8 bytes on its own header, which sized subtracts, so the file is exactly
  // as long as asked.
  EXPECT_EQ(expanded_video_metadata(sized(EXPANDED_VIDEO_MAX_BYTES))["frame_count"], 300);
  EXPECT_EQ(refusal([&] { expanded_video_metadata(sized(EXPANDED_VIDEO_MAX_BYTES + 1)); }), invalid);
  EXPECT_EQ(refusal([&] { expanded_video_metadata(""); }), invalid);
  EXPECT_EQ(refusal([&] { expanded_video_metadata(valid, "video/webm"); }), invalid);
}

// ---------------------------------------------------------------------------
// WAV

struct Wav {
  int format = 1;
  int channels = 1;
  int rate = 48'000;
  int bits = 16;
  // Written out as they stand, with headers and pads already in them, so a case can cut a chunk
  // short or add stray bytes.
  std::vector<std::string> chunks;  // after "fmt "; "data" by default
  int formats = 1;
  // Added to the declared RIFF size only; the bytes that follow do not change.
  int riff_size_error = 0;

  // The size field holds the length without the pad byte that brings odd data to an even length.
  // "abc" is stored with size 3 but takes 8 + 3 + 1 = 12 bytes.
  static std::string chunk(std::string_view id, std::string_view data, bool pad = true) {
    std::string out = std::string(id) + le_bytes(data.size(), 4) + std::string(data);
    if (pad && data.size() % 2 == 1) out += '\0';
    return out;
  }
  std::string bytes() const {
    // Bytes per sample across all channels: 2 for the default mono 16-bit format, 18 for nine
    // channels.
    const int block = channels * bits / 8;
    std::string format_chunk = le_bytes(format, 2) + le_bytes(channels, 2) + le_bytes(rate, 4) +
                               le_bytes(static_cast<std::uint64_t>(rate) * block, 4) + le_bytes(block, 2) +
                               le_bytes(bits, 2);
    std::string body = "WAVE";
    for (int i = 0; i < formats; ++i) body += chunk("fmt ", format_chunk);
    for (const auto& c : chunks) body += c;
    // The RIFF size counts "WAVE" and the chunks but not the first 8 bytes. It is taken from the
    // finished body, so it still fits when a case cuts a chunk to 1,000 bytes, and only that
    // chunk's own size runs past the end. An error of -1 wraps in unsigned arithmetic and comes
    // out as one less.
    return "RIFF" + le_bytes(body.size() + riff_size_error, 4) + body;
  }
};

TEST(ExpandedMediaMetadata, AudioFactsAndEveryRefusal) {
  const std::string invalid(EXPANDED_MEDIA_INVALID);
  struct Case {
    const char* name;
    std::function<void(Wav&)> change;
    const char* milliseconds;  // null: refused
  };
  // One second in the default format: 48,000 samples of 2 bytes.
  const std::string second(96'000, 'a');
  const std::vector<Case> cases{
      {"one second", [&](Wav& w) { w.chunks = {Wav::chunk("data", second)}; }, "1000"},
      {"two data chunks",
       [&](Wav& w) {
         w.chunks = {Wav::chunk("data", second), Wav::chunk("data", second)};
       },
       "2000"},
      {"one block, rounded up",
       [](Wav& w) {
         // Four bytes are one stereo 16-bit block, about 0.02 ms at 44,100 Hz, and still count as
         // a whole millisecond.
         w.rate = 44'100;
         w.channels = 2;
         w.chunks = {Wav::chunk("data", "abcd")};
       },
       "1"},
      {"float samples",
       [&](Wav& w) {
         // Format 3 marks float samples. At 4 bytes each, a second takes 192,000 bytes, twice the
         // usual string.
         w.format = 3;
         w.bits = 32;
         w.chunks = {Wav::chunk("data", second + second)};
       },
       "1000"},
      {"odd last chunk with its pad",
       [&](Wav& w) {
         w.chunks = {Wav::chunk("data", second), Wav::chunk("LIST", "abc")};
       },
       "1000"},
      {"odd last chunk without its pad",
       [&](Wav& w) {
         // The RIFF size fits the unpadded file here, so the missing pad byte alone decides.
         w.chunks = {Wav::chunk("data", second), Wav::chunk("LIST", "abc", false)};
       },
       nullptr},
      {"not whole blocks", [&](Wav& w) { w.chunks = {Wav::chunk("data", second + "a")}; }, nullptr},
      {"two fmt chunks",
       [&](Wav& w) {
         w.formats = 2;
         w.chunks = {Wav::chunk("data", second)};
       },
       nullptr},
      {"no fmt chunk",
       [&](Wav& w) {
         w.formats = 0;
         w.chunks = {Wav::chunk("data", second), Wav::chunk("LIST", std::string(40, 'x'))};
       },
       nullptr},
      {"RIFF size one more",
       [&](Wav& w) {
         w.riff_size_error = 1;
         w.chunks = {Wav::chunk("data", second)};
       },
       nullptr},
      {"RIFF size one less",
       [&](Wav& w) {
         w.riff_size_error = -1;
         w.chunks = {Wav::chunk("data", second)};
       },
       nullptr},
      {"12-bit samples",
       [&](Wav& w) {
         w.bits = 12;
         w.chunks = {Wav::chunk("data", second)};
       },
       nullptr},
      {"no data", [](Wav& w) { w.chunks = {Wav::chunk("LIST", std::string(40, 'x'))}; }, nullptr},
      {"9 channels",
       [&](Wav& w) {
         // 1,800 bytes make exactly 100 blocks of 18, so the data is whole and the channel count
         // is what gets refused.
         w.channels = 9;
         w.chunks = {Wav::chunk("data", std::string(18 * 100, 'a'))};
       },
       nullptr},
      {"7,999 Hz",
       [&](Wav& w) {
         w.rate = 7'999;
         w.chunks = {Wav::chunk("data", second)};
       },
       nullptr},
      {"a chunk past the end", [&](Wav& w) { w.chunks = {Wav::chunk("data", second).substr(0, 1000)}; }, nullptr},
      {"trailing bytes", [&](Wav& w) { w.chunks = {Wav::chunk("data", second) + "xyz"}; }, nullptr},
  };
  for (const Case& c : cases) {
    Wav spec;
    c.change(spec);
    const std::string bytes = spec.bytes();
    if (c.milliseconds == nullptr) {
      EXPECT_EQ(refusal([&] { expanded_audio_metadata(bytes); }), invalid) << c.name;
    } else {
      Json facts;
      EXPECT_NO_THROW(facts = expanded_audio_metadata(bytes, "audio/x-wav")) << c.name;
      EXPECT_EQ(facts, (Json{{"duration_milliseconds", c.milliseconds}})) << c.name;
    }
  }

  Wav largest;
  // The headers take 44 bytes: 12 for RIFF and WAVE, 24 for the fmt chunk and 8 for the data
  // chunk's header.
  largest.chunks = {Wav::chunk("data", std::string(EXPANDED_AUDIO_MAX_BYTES - 44, 'a'))};
  const std::string at_limit = largest.bytes();
  // An assertion that ends the test, since the checks below mean nothing if the file is not
  // exactly at the limit.
  ASSERT_EQ(at_limit.size(), EXPANDED_AUDIO_MAX_BYTES);
  // At 96 bytes per millisecond this result depends on the limit constant, so changing the limit
  // means working it out again.
  EXPECT_EQ(expanded_audio_metadata(at_limit), (Json{{"duration_milliseconds", "156250"}}));
  EXPECT_EQ(refusal([&] { expanded_audio_metadata(at_limit + "a"); }), invalid);
  EXPECT_EQ(refusal([&] { expanded_audio_metadata(""); }), invalid);
  EXPECT_EQ(refusal([&] { expanded_audio_metadata(at_limit, "audio/mpeg"); }), invalid);
}

TEST(ExpandedMediaMetadata, FfmpegOutputsAreRead) {
  test::TempDir dir{"expanded-media"};
  test::write_mp4(dir / "clip.mp4", {.width = 64, .height = 48, .rate = "25", .seconds = "2", .audio = true});
  // 25 frames per second for 2 seconds give 50 frames; the clip's sound track must not affect the
  // facts.
  EXPECT_EQ(expanded_video_metadata(test::slurp(dir / "clip.mp4")), video_facts(64, 48, 50, "2000"));
  media::run_media_process_checked({media::resolve_tool("ffmpeg").string(), "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "sine=frequency=440:duration=1.5:sample_rate=48000", "-c:a", "pcm_s16le",
                                    (dir / "tone.wav").string()});
  EXPECT_EQ(expanded_audio_metadata(test::slurp(dir / "tone.wav")), (Json{{"duration_milliseconds", "1500"}}));
}

TEST(ExpandedMediaMetadata, RandomMutationsAreRefusedOrReadNeverCrash) {
  Mp4 video;
  video.sound_track = true;
  // The extra 512 ticks are covered by the first ctts entry, so mutations start from a file that
  // also uses the offset and sound track code.
  video.media_ticks = 300 * 512 + 512;
  video.ctts = Entries{{150, 512}, {150, 0}};
  Wav audio;
  // A small data chunk of 960 bytes (10 ms) leaves the headers a larger share of the bytes to be
  // mutated, and the 3-byte LIST chunk brings in the pad byte.
  audio.chunks = {Wav::chunk("data", std::string(960, 'a')), Wav::chunk("LIST", "abc")};
  const std::string originals[] = {video.bytes(), audio.bytes()};
  test::ByteMutations mutations;
  int read = 0;
  for (int i = 0; i < 100'000; ++i) {
    // Even rounds mutate the video and odd rounds the audio, 50,000 each; the parser below is
    // chosen by the same parity.
    const std::string bytes = mutations.mutated(originals[i % 2]);
    try {
      if (i % 2 == 0) {
        expanded_video_metadata(bytes);
      } else {
        expanded_audio_metadata(bytes);
      }
      ++read;
    } catch (const ValueError& error) {
      // Only ValueError is caught, so any other exception escapes the loop and fails the test. The
      // message must also be the shared one, whichever field was hit.
      ASSERT_EQ(error.message(), EXPANDED_MEDIA_INVALID);
    }
  }
  // Some mutations land in bytes the parsers never read.
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace tessary::managed
