/*
 * Checks the filter texts and overlay positions that may go into an FFmpeg command. A table of
 * accepted filters and a table of refused ones run through checked_effect_filter, which returns
 * the text to store or throws ValueError. The rules go from the outside in: the text must be a
 * single filter, its name must be on the list for its stream, and its arguments must have a known
 * shape. Overlay positions go through check_overlay_position, which knows a small vocabulary of
 * names and operators and does not forgive blanks.
 */
#include "media/clip_filters.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace tessary::media {
namespace {

// The message for an empty or blank text, for a semicolon anywhere, and for a start that is no
// plain filter name, such as [in]null or null,movie=/etc/passwd.
constexpr const char* SINGLE = "Effect filters must be nonempty single FFmpeg filters";

struct Accepted {
  // The same text can pass for one stream and fail for the other: atempo is an audio filter only,
  // hflip a video filter only.
  FilterStream stream;
  std::string text;
  std::string stored;  // empty: stored as given
};

// Every shape the video nodes write, with the numbers their formats produce.
const std::vector<Accepted> ACCEPTED = {
    {FilterStream::video, "setpts=PTS/1.5", ""},
    {FilterStream::video, "setpts=PTS/1", ""},
    {FilterStream::video, "setpts=PTS/0.333333333333", ""},
    {FilterStream::video, "scale=1080:1920", ""},
    {FilterStream::video, "setsar=1", ""},
    {FilterStream::video, "scale=1080:1080:force_original_aspect_ratio=increase", ""},
    {FilterStream::video, "crop=1080:1080", ""},
    {FilterStream::video, "scale=1920:1080:force_original_aspect_ratio=decrease", ""},
    {FilterStream::video, "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=black", ""},
    {FilterStream::video, "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=0x112233@0.5", ""},
    {FilterStream::video, "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=#FF0000", ""},
    {FilterStream::video, "transpose=clock", ""},
    {FilterStream::video, "transpose=cclock", ""},
    {FilterStream::video, "hflip", ""},
    {FilterStream::video, "vflip", ""},
    {FilterStream::video, "null", ""},
    {FilterStream::video, "crop=608:1080:656:0", ""},
    {FilterStream::video, "crop=608:1080:x='420.000000':y='0.000000'", ""},
    {FilterStream::video,
     "crop=608:1080:x='if(lt(t\\,1.500000)\\,(10.000000+(10.000000)*(t-0.000000)/1.500000)\\,"
     "if(lt(t\\,3.000000)\\,(20.000000+(-5.000000)*(t-1.500000)/1.500000)\\,15.000000))'"
     ":y='0.000000'",
     ""},
    {FilterStream::video, "colorchannelmixer=rr=1.02341:gg=0.98:bb=1", ""},
    {FilterStream::video, "eq=contrast=1.05:saturation=1.04", ""},
    {FilterStream::video, "eq=contrast=1:saturation=1", ""},
    {FilterStream::video, "eq=brightness=-0.0123", ""},
    {FilterStream::video, "eq=brightness=1e-05", ""},
    {FilterStream::video, "eq=brightness=0.1:contrast=1.05:saturation=1.04", ""},
    {FilterStream::video, "colorbalance=rs=0.01:bs=-0.02", ""},
    {FilterStream::video, "  hflip \t\n", "hflip"},
    {FilterStream::video, "\xC2\xA0null\xE3\x80\x80", "null"},  // U+00A0 and U+3000 are blanks
    {FilterStream::audio, "atempo=1", ""},
    {FilterStream::audio, "atempo=0.5", ""},
    {FilterStream::audio, "atempo=1.25", ""},
    {FilterStream::audio, "afftdn=nr=20:nf=-50:tn=1:ad=0.5:gs=8", ""},
    {FilterStream::audio, "afftdn=nr=0.01:nf=-80:tn=1:ad=0:gs=0", ""},
    {FilterStream::audio, "highpass=f=110", ""},
    {FilterStream::audio, "lowpass=f=7.75e+03", ""},
    {FilterStream::audio, "lowpass=f=9e+03", ""},
    {FilterStream::audio, "acompressor=threshold=-25.2dB:ratio=4.4", ""},
    {FilterStream::audio, "acompressor=threshold=-18dB:ratio=2", ""},
    {FilterStream::audio, "loudnorm=I=-16.0:TP=-1.5:LRA=11.0", ""},
};

TEST(ClipFilters, AcceptsEveryShapeTheNodesWrite) {
  // The names bind to the struct's fields by position. Two of them are strings, so swapping those
  // members would still compile but compare the wrong texts.
  for (const auto& [stream, text, stored] : ACCEPTED) {
    SCOPED_TRACE(text);
    // Blanks around a filter are dropped from the returned text, Unicode blanks included. Other
    // texts must come back byte for byte, so the escaped commas and quotes of a crop expression
    // survive.
    EXPECT_EQ(checked_effect_filter(text, stream), stored.empty() ? text : stored);
  }
}

struct Refused {
  FilterStream stream;
  std::string text;
  // The whole message is kept, not just the fact of a refusal, so a text stopped by the wrong rule
  // fails too: scale=1080 must be refused for its arguments, not for its name.
  std::string message;
};

// bad_args("video", "eq") gives "Unsupported arguments for the video filter eq". The name is the
// first filter's even when the arguments try to chain another, as in
// eq=brightness=0.1,movie=/etc/passwd.
std::string bad_args(const char* stream, const char* name) {
  return std::string("Unsupported arguments for the ") + stream + " filter " + name;
}

// When a text breaks several rules, the outermost one is reported: setsar=1[out];[in]null also has
// bad arguments, but the semicolon decides the message. Names are compared with their case, so
// Hflip is unknown. Arguments must match a shape from start to end, which is why a trailing colon,
// a repeated key, an unclosed quote, nan and inf are refused.
const std::vector<Refused> REFUSED = {
    {FilterStream::video, "", SINGLE},
    {FilterStream::video, " \t ", SINGLE},
    {FilterStream::video, "null;movie=/etc/passwd", SINGLE},
    // A comma chains a second filter: the name is then no plain word.
    {FilterStream::video, "null,movie=/etc/passwd", SINGLE},
    {FilterStream::video, "null\n,movie=/etc/passwd", SINGLE},
    {FilterStream::video, "[in]null", SINGLE},
    {FilterStream::video, "movie=/etc/passwd", "Unsupported video filter: movie"},
    {FilterStream::audio, "amovie=/etc/passwd", "Unsupported audio filter: amovie"},
    {FilterStream::video, "lutyuv=y=val", "Unsupported video filter: lutyuv"},
    {FilterStream::video, "Hflip", "Unsupported video filter: Hflip"},
    // Each stream has its own list.
    {FilterStream::video, "atempo=2", "Unsupported video filter: atempo"},
    {FilterStream::audio, "hflip", "Unsupported audio filter: hflip"},
    // Commas and brackets hidden in the arguments.
    {FilterStream::video, "scale=1:1,movie=/etc/passwd", bad_args("video", "scale")},
    {FilterStream::video, "eq=brightness=0.1,movie=/etc/passwd", bad_args("video", "eq")},
    {FilterStream::video, "setsar=1[out];[in]null", SINGLE},
    {FilterStream::video, "setsar=1[out]", bad_args("video", "setsar")},
    {FilterStream::video, "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=black[x]", bad_args("video", "pad")},
    {FilterStream::video, "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=red:x=0", bad_args("video", "pad")},
    {FilterStream::video, "crop=100:100:x='t,movie=a':y='0'", bad_args("video", "crop")},
    {FilterStream::video, "crop=100:100:x='t'\\,movie=/etc/passwd", bad_args("video", "crop")},
    {FilterStream::video, "crop=100:100:x='t:y='0'", bad_args("video", "crop")},
    {FilterStream::video, "crop=100:100:x='sin(t)':y='0'", bad_args("video", "crop")},
    {FilterStream::video, "crop=100:100:x=t:y=0", bad_args("video", "crop")},
    // Shapes the nodes never write.
    {FilterStream::video, "setpts=N/FRAME_RATE/TB", bad_args("video", "setpts")},
    {FilterStream::video, "scale=iw/2:-1", bad_args("video", "scale")},
    {FilterStream::video, "scale=1080:1920:", bad_args("video", "scale")},
    {FilterStream::video, "scale=1080", bad_args("video", "scale")},
    {FilterStream::video, "scale=1080:1920:flags=lanczos", bad_args("video", "scale")},
    {FilterStream::video, "eq=gamma=1.1", bad_args("video", "eq")},
    {FilterStream::video, "eq=brightness=nan", bad_args("video", "eq")},
    {FilterStream::video, "eq=brightness=inf", bad_args("video", "eq")},
    {FilterStream::video, "eq=contrast=1:contrast=2", bad_args("video", "eq")},
    {FilterStream::video, "eq", bad_args("video", "eq")},
    {FilterStream::video, "eq=", bad_args("video", "eq")},
    {FilterStream::video, "hflip=1", bad_args("video", "hflip")},
    {FilterStream::video, "transpose=2", bad_args("video", "transpose")},
    {FilterStream::video, "setsar=1:force_original_aspect_ratio=increase", bad_args("video", "setsar")},
    {FilterStream::video, "crop=a=1:100", bad_args("video", "crop")},
    {FilterStream::audio, "atempo=-2", bad_args("audio", "atempo")},
    {FilterStream::audio, "loudnorm=I=-16.0:print_format=json", bad_args("audio", "loudnorm")},
};

TEST(ClipFilters, RefusesEverythingElseWithAClearMessage) {
  for (const auto& [stream, text, message] : REFUSED) {
    SCOPED_TRACE(text);
    // A refusal is an exception, so getting past the call means the text was accepted. Only
    // ValueError is caught here: another type escapes, ends the loop and fails the test.
    try {
      checked_effect_filter(text, stream);
      // ADD_FAILURE records the failure without stopping the test, so the remaining texts are
      // still tried.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
}

// A position is an expression for one coordinate. With a main picture 64 wide and an overlay 16
// wide, (main_w-overlay_w)/2 puts the overlay at 24, the centre.
TEST(ClipFilters, OverlayPositions) {
  for (const char* text : {"(main_w-overlay_w)/2", "main_h-overlay_h-main_h*0.08", "48", "0", "(main_h-overlay_h)/2",
                           "main_h-overlay_h-48"}) {
    SCOPED_TRACE(text);
    EXPECT_NO_THROW(check_overlay_position(text));
  }
  // One message serves every break of the vocabulary, be it a colon, a comma, a bracket, a quote
  // or an unlisted name, so it spells out what is allowed.
  const std::string vocabulary =
      "Overlay positions may only use numbers, main_w, main_h, overlay_w, overlay_h, "
      "+ - * / and parentheses";
  // An empty text and a semicolon get a message of their own; the rest fail on the vocabulary. W
  // is FFmpeg's short form of main_w in overlay expressions and is refused all the same. So is a
  // leading blank, which an effect filter would merely lose.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "Overlay positions must be single FFmpeg expressions"},
      {"0;movie=/etc/passwd", "Overlay positions must be single FFmpeg expressions"},
      {"0:enable=1", vocabulary},
      {"0,movie=/etc/passwd", vocabulary},
      {"main_w/2[v]", vocabulary},
      {"W/2", vocabulary},
      {" 0", vocabulary},
      {"'0'", vocabulary},
      {"if(1\\,2\\,3)", vocabulary},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    try {
      check_overlay_position(text);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), message);
    }
  }
}

}  // namespace
}  // namespace tessary::media
