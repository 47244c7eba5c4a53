// expanded_media_fixtures.hpp — MP4 files built box by box, for the tests
// and benchmark of the media fact parsers.
//
// `Mp4File` describes one file: an "ftyp", a "moov" with its video track (and
// a sound track when asked), optional "free" boxes, a "moof" when fragmented,
// and the "mdat"; every field the parsers read is a member, so a case changes
// exactly one thing from a valid file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::test {

// Most significant byte first: 512 in four bytes is 00 00 02 00. Bits above `width` bytes are
// dropped, and `width` may be at most 8, or the shift would exceed the value.
inline std::string be_bytes(std::uint64_t value, int width) {
  std::string out;
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
  return out;
}
// Least significant byte first: 512 in four bytes is 00 02 00 00.
inline std::string le_bytes(std::uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}
inline std::string box(std::string_view type, std::string_view payload) {
  // The size counts its own four bytes and the four of the type, so an empty "free" box says 8.
  // The type must therefore be exactly four characters.
  return be_bytes(8 + payload.size(), 4) + std::string(type) + std::string(payload);
}
inline std::string full_box(std::string_view type, int version, std::string_view rest) {
  // One version byte and three zero flag bytes come before the fields.
  return box(type, std::string(1, static_cast<char>(version)) + std::string(3, '\0') + std::string(rest));
}

using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Mp4File {
  // With the default `stts`, 15,360 / 512 gives 30 samples a second, and 300 samples last 10
  // seconds.
  std::uint32_t time_scale = 15'360;
  std::optional<std::uint64_t> media_ticks;  // the timed ticks when not set
  int mdhd_version = 0;
  // Written to "stsz" only; nothing ties it to the counts in `stts`, so a test changing one must
  // change both to keep them in agreement.
  std::uint32_t sample_count = 300;
  bool fixed_size = true;
  Entries stts = {{300, 512}};
  // Unset leaves the "ctts" box out, while an empty list still writes one with zero entries.
  std::optional<Entries> ctts;
  int ctts_version = 0;
  std::string entry = "avc1";
  int width = 64;
  int height = 48;
  int video_tracks = 1;
  bool sound_track = false;
  bool fragment = false;
  std::string media = "frames";
  int free_boxes = 0;
  bool last_size_zero = false;

  std::string trak(std::string_view handler) const {
    std::uint64_t ticks = 0;
    // Widened before multiplying, so a large count times a large delta does not wrap at 32 bits.
    for (const auto& [count, delta] : stts) ticks += std::uint64_t{count} * delta;
    const std::uint64_t duration = media_ticks.value_or(ticks);
    // Version 0 has 4-byte times and duration, version 1 has 8-byte ones. A longer duration is cut
    // to 32 bits in version 0.
    const std::string mdhd =
        mdhd_version == 0
            ? full_box("mdhd", 0,
                       std::string(8, '\0') + be_bytes(time_scale, 4) + be_bytes(duration, 4) + std::string(4, '\0'))
            : full_box("mdhd", 1,
                       std::string(16, '\0') + be_bytes(time_scale, 4) + be_bytes(duration, 8) + std::string(4, '\0'));
    const std::string hdlr = full_box("hdlr", 0, std::string(4, '\0') + std::string(handler) + std::string(13, '\0'));
    std::string sample_entry(78, '\0');
    // Width and height sit at bytes 24 and 26 of the 78-byte visual sample entry. A sound track
    // gets this same entry; only its handler differs.
    sample_entry.replace(24, 2, be_bytes(width, 2));
    sample_entry.replace(26, 2, be_bytes(height, 2));
    const std::string stsd = full_box("stsd", 0, be_bytes(1, 4) + box(entry, sample_entry));
    std::string table;
    for (const auto& [count, delta] : stts) table += be_bytes(count, 4) + be_bytes(delta, 4);
    // A nonzero common size means no table follows; zero announces one size per sample, here 700,
    // 701 and so on.
    std::string stsz_rest = be_bytes(fixed_size ? 1000 : 0, 4) + be_bytes(sample_count, 4);
    if (!fixed_size) {
      for (std::uint32_t i = 0; i < sample_count; ++i) stsz_rest += be_bytes(700 + i, 4);
    }
    std::string stbl = stsd + full_box("stts", 0, be_bytes(stts.size(), 4) + table) + full_box("stsz", 0, stsz_rest);
    if (ctts) {
      std::string offsets;
      for (const auto& [count, offset] : *ctts) offsets += be_bytes(count, 4) + be_bytes(offset, 4);
      stbl += full_box("ctts", ctts_version, be_bytes(ctts->size(), 4) + offsets);
    }
    return box("trak", box("mdia", mdhd + hdlr + box("minf", box("stbl", stbl))));
  }

  std::string bytes() const {
    std::string moov;
    for (int i = 0; i < video_tracks; ++i) moov += trak("vide");
    if (sound_track) moov += trak("soun");
    std::string out = box("ftyp", "isom" + std::string(4, '\0') + "isomavc1") + box("moov", moov);
    for (int i = 0; i < free_boxes; ++i) out += box("free", "");
    if (fragment) out += box("moof", "");
    // A size of zero means the box runs to the end of the file, so "mdat" must come last.
    if (last_size_zero) return out + be_bytes(0, 4) + "mdat" + media;
    return out + box("mdat", media);
  }
};

}  // namespace tessary::test
