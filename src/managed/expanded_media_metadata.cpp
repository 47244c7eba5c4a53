#include "managed/expanded_media_metadata.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessary::managed {

using core::Json;

namespace {

constexpr std::size_t MOST_BOXES = 10'000;
constexpr std::uint64_t MOST_SAMPLES = 10'000;
constexpr std::uint64_t MOST_ENTRIES = 10'000;

[[noreturn]] void refuse() { throw ValueError(std::string(EXPANDED_MEDIA_INVALID)); }

std::uint64_t be(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::uint32_t be32(std::string_view bytes, std::size_t at) { return static_cast<std::uint32_t>(be(bytes, at, 4)); }
std::uint64_t be64(std::string_view bytes, std::size_t at) { return be(bytes, at, 8); }
std::uint32_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// (numerator x 1000) / denominator rounded up, as decimal text; both fit so
// that the product stays below 2^64.
std::string milliseconds(std::uint64_t numerator, std::uint64_t denominator) {
  const std::uint64_t scaled = numerator * 1000;
  return std::to_string(scaled / denominator + (scaled % denominator != 0 ? 1 : 0));
}

// ---------------------------------------------------------------------------
// Boxes

struct Box {
  std::string_view type;
  std::size_t payload = 0;  // first payload byte
  std::size_t end = 0;      // one past the box
  std::size_t size() const { return end - payload; }
};

std::vector<Box> boxes(std::string_view bytes, std::size_t start, std::size_t end) {
  std::vector<Box> out;
  std::size_t at = start;
  while (at < end) {
    const std::size_t remaining = end - at;
    if (remaining < 8 || out.size() >= MOST_BOXES) refuse();
    const std::uint32_t small = be32(bytes, at);
    std::uint64_t size = small;
    std::size_t header = 8;
    if (small == 1) {
      if (remaining < 16) refuse();
      size = be64(bytes, at + 8);
      header = 16;
    } else if (small == 0) {
      size = remaining;
    }
    if (size < header || size > remaining) refuse();
    out.push_back(Box{bytes.substr(at + 4, 4), at + header, at + static_cast<std::size_t>(size)});
    at += static_cast<std::size_t>(size);
  }
  return out;
}

std::vector<Box> children(std::string_view bytes, const Box box) { return boxes(bytes, box.payload, box.end); }

// Boxes are small records of positions: they are copied out of their lists.
std::vector<Box> all_of(const std::vector<Box>& list, std::string_view type) {
  std::vector<Box> out;
  for (const Box box : list) {
    if (box.type == type) out.push_back(box);
  }
  return out;
}

Box exactly_one(const std::vector<Box>& list, std::string_view type) {
  const auto found = all_of(list, type);
  if (found.size() != 1) refuse();
  return found.front();
}

// ---------------------------------------------------------------------------
// The video track

struct SampleTable {
  std::uint64_t sample_count = 0;
  std::uint64_t timed_ticks = 0;
  std::uint64_t largest_offset = 0;  // largest absolute composition offset
  std::int64_t width = 0;
  std::int64_t height = 0;
};

SampleTable sample_table(std::string_view bytes, const Box stbl) {
  const std::vector<Box> list = children(bytes, stbl);
  const Box stsz = exactly_one(list, "stsz");
  const Box stts = exactly_one(list, "stts");
  const Box stsd = exactly_one(list, "stsd");
  if (stsz.size() < 12 || stts.size() < 8 || stsd.size() < 8) refuse();

  SampleTable table;
  const std::uint32_t fixed_size = be32(bytes, stsz.payload + 4);
  table.sample_count = be32(bytes, stsz.payload + 8);
  if (table.sample_count < 1 || table.sample_count > MOST_SAMPLES) refuse();
  if (stsz.size() != (fixed_size != 0 ? 12 : 12 + 4 * table.sample_count)) refuse();

  const std::uint64_t entries = be32(bytes, stts.payload + 4);
  if (entries < 1 || entries > MOST_ENTRIES || stts.size() != 8 + 8 * entries) refuse();
  std::uint64_t timed_count = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::size_t at = stts.payload + 8 + 8 * i;
    const std::uint64_t count = be32(bytes, at);
    const std::uint64_t delta = be32(bytes, at + 4);
    // Counts past the sample count can never add up to it; stopping there
    // also keeps count x delta within 64 bits.
    if (count == 0 || delta == 0 || count > table.sample_count - timed_count) refuse();
    timed_count += count;
    table.timed_ticks += count * delta;
  }
  if (timed_count != table.sample_count) refuse();

  if (be32(bytes, stsd.payload + 4) != 1) refuse();

  const auto ctts = all_of(list, "ctts");
  if (ctts.size() > 1) refuse();
  if (ctts.size() == 1) {
    const Box box = ctts.front();
    if (box.size() < 8) refuse();
    const unsigned version = static_cast<unsigned char>(bytes[box.payload]);
    const std::uint64_t offsets = be32(bytes, box.payload + 4);
    if (version > 1 || offsets < 1 || offsets > MOST_ENTRIES || box.size() != 8 + 8 * offsets) refuse();
    std::uint64_t counted = 0;
    for (std::uint64_t i = 0; i < offsets; ++i) {
      const std::size_t at = box.payload + 8 + 8 * i;
      const std::uint64_t count = be32(bytes, at);
      const std::uint32_t raw = be32(bytes, at + 4);
      if (count == 0 || count > timed_count - counted) refuse();
      counted += count;
      const std::int64_t offset =
          version == 0 ? static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(static_cast<std::int32_t>(raw));
      const std::uint64_t magnitude = static_cast<std::uint64_t>(offset < 0 ? -offset : offset);
      if (magnitude > table.largest_offset) table.largest_offset = magnitude;
    }
    if (counted != timed_count) refuse();
  }

  // The sample entries follow the version, flags and entry count.
  const std::vector<Box> entries_list = boxes(bytes, stsd.payload + 8, stsd.end);
  const Box avc1 = exactly_one(entries_list, "avc1");
  if (avc1.size() < 78) refuse();
  table.width = be(bytes, avc1.payload + 24, 2);
  table.height = be(bytes, avc1.payload + 26, 2);
  if (table.width == 0 || table.height == 0) refuse();
  return table;
}

}  // namespace

Json expanded_audio_metadata(std::string_view bytes, std::string_view content_type) {
  if (bytes.empty() || bytes.size() > EXPANDED_AUDIO_MAX_BYTES) refuse();
  if (content_type != "audio/wav" && content_type != "audio/x-wav") refuse();
  const std::size_t size = bytes.size();
  if (size < 44 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") refuse();
  if (static_cast<std::uint64_t>(le(bytes, 4, 4)) + 8 != size) refuse();

  bool seen_format = false;
  std::uint32_t format = 0, channels = 0, sample_rate = 0, byte_rate = 0, block_align = 0, bits = 0;
  std::uint64_t data_length = 0;
  std::size_t at = 12;
  // Every chunk takes at least 8 bytes, so the walk ends within size / 8 steps.
  while (size - at >= 8) {
    const std::string_view id = bytes.substr(at, 4);
    const std::uint64_t length = le(bytes, at + 4, 4);
    if (length > size - at - 8) refuse();
    const std::size_t data = at + 8;
    if (id == "fmt ") {
      if (seen_format || length < 16) refuse();
      seen_format = true;
      format = le(bytes, data, 2);
      channels = le(bytes, data + 2, 2);
      sample_rate = le(bytes, data + 4, 4);
      byte_rate = le(bytes, data + 8, 4);
      block_align = le(bytes, data + 12, 2);
      bits = le(bytes, data + 14, 2);
    } else if (id == "data") {
      data_length += length;
    }
    const std::uint64_t next = length + (length % 2);
    if (next > size - data) refuse();  // a missing pad byte
    at = data + static_cast<std::size_t>(next);
  }
  if (at != size || !seen_format || data_length == 0) refuse();
  if ((format != 1 && format != 3) || channels < 1 || channels > 8 || sample_rate < 8'000 || sample_rate > 192'000) {
    refuse();
  }
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32 && bits != 64) refuse();
  if (static_cast<std::uint64_t>(block_align) * 8 != static_cast<std::uint64_t>(channels) * bits) refuse();
  if (static_cast<std::uint64_t>(byte_rate) != static_cast<std::uint64_t>(sample_rate) * block_align) refuse();
  if (data_length % block_align != 0) refuse();
  return Json{{"duration_milliseconds", milliseconds(data_length, byte_rate)}};
}

Json expanded_video_metadata(std::string_view bytes, std::string_view content_type) {
  if (bytes.empty() || bytes.size() > EXPANDED_VIDEO_MAX_BYTES) refuse();
  if (content_type != "video/mp4" && content_type != "video/quicktime") refuse();
  const std::vector<Box> top = boxes(bytes, 0, bytes.size());
  exactly_one(top, "ftyp");
  const Box moov = exactly_one(top, "moov");
  const auto media = all_of(top, "mdat");
  bool media_data = false;
  for (const Box& box : media) media_data = media_data || box.size() > 0;
  if (!media_data || !all_of(top, "moof").empty()) refuse();

  bool video = false;
  std::vector<Box> video_media;
  const std::vector<Box> tracks = all_of(children(bytes, moov), "trak");
  for (const Box& trak : tracks) {
    const Box mdia = exactly_one(children(bytes, trak), "mdia");
    std::vector<Box> inside = children(bytes, mdia);
    const Box hdlr = exactly_one(inside, "hdlr");
    if (hdlr.size() < 12 || bytes.substr(hdlr.payload + 8, 4) != "vide") continue;
    if (video) refuse();
    video = true;
    video_media = std::move(inside);
  }
  if (!video) refuse();

  const Box mdhd = exactly_one(video_media, "mdhd");
  if (mdhd.size() == 0) refuse();
  const unsigned version = static_cast<unsigned char>(bytes[mdhd.payload]);
  if (version > 1 || mdhd.size() < (version == 0 ? 24u : 36u)) refuse();
  const std::uint64_t time_scale = be32(bytes, mdhd.payload + (version == 0 ? 12 : 20));
  const std::uint64_t media_ticks = version == 0 ? be32(bytes, mdhd.payload + 16) : be64(bytes, mdhd.payload + 24);
  if (time_scale == 0 || media_ticks == 0) refuse();

  const Box minf = exactly_one(video_media, "minf");
  const Box stbl = exactly_one(children(bytes, minf), "stbl");
  const SampleTable table = sample_table(bytes, stbl);
  if (media_ticks < table.timed_ticks || media_ticks - table.timed_ticks > table.largest_offset) refuse();

  return Json{{"width", table.width},
              {"height", table.height},
              {"frame_count", table.sample_count},
              {"duration_milliseconds", milliseconds(table.timed_ticks, time_scale)}};
}

}  // namespace tessary::managed
