/*
 * Turns ffprobe's JSON answer for one file into a `MediaSource`, doing its time and rate
 * arithmetic in exact integers and rationals. `probe_source` resolves the path, takes the file's
 * digest, runs ffprobe and hands the parsed answer to `source_from_probe`. The small readers in
 * the unnamed namespace mostly report a missing or malformed member as nothing, and
 * `source_from_probe` then decides whether that means a default, another member or a ValueError.
 * `RememberedProbes` sits in front of `probe_source` with a list in order of use and an index into
 * it, both guarded by one mutex that is released while a file is probed.
 */
#include "media/media_probe.hpp"

#include <sys/stat.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "media/file_digest_memory.hpp"
#include "media/media_process.hpp"

namespace tessary::media {

namespace fs = std::filesystem;
using core::Json;
using core::Rational;

namespace {

// ffprobe's JSON answer for one file is small; anything near this is broken.
constexpr std::size_t PROBE_OUTPUT_LIMIT = 8 * 1024 * 1024;

// Decimal digits only.
std::optional<boost::multiprecision::cpp_int> digits_number(std::string_view text) {
  // Without this, empty text would come out as 0. `whole_number` relies on it too: a lone "-"
  // leaves nothing after the sign.
  if (text.empty()) return std::nullopt;
  boost::multiprecision::cpp_int out = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // `cpp_int` grows as needed, so a long run of digits cannot overflow here; `to_int64` checks
    // the range later.
    out = out * 10 + (c - '0');
  }
  return out;
}

// Digits with an optional sign.
std::optional<boost::multiprecision::cpp_int> whole_number(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    // The rest must be digits alone, so a second sign as in "+-5" is refused.
    auto rest = digits_number(text.substr(1));
    if (!rest) return std::nullopt;
    return text.front() == '-' ? -*rest : *rest;
  }
  return digits_number(text);
}

// A member's text: strings as they are, numbers in their JSON text.
std::optional<std::string> text_of(const Json& object, std::string_view key) {
  // Lets callers pass a member such as "tags" or "format" without first checking that it is an
  // object.
  if (!object.is_object()) return std::nullopt;
  const auto* found = core::find_member(object, key);
  if (found == nullptr || found->is_null()) return std::nullopt;
  if (found->is_string()) return found->get<std::string>();
  // ffprobe writes some numbers as JSON strings and others as JSON numbers; the number's text lets
  // both take the same parsing path.
  if (found->is_number()) return found->dump();
  return std::nullopt;
}

// A usable value: present and neither empty nor "N/A".
std::optional<std::string> usable(const Json& object, std::string_view key) {
  auto text = text_of(object, key);
  if (!text) return std::nullopt;
  const std::string trimmed = core::strip_text(*text);
  if (trimmed.empty() || trimmed == "N/A") return std::nullopt;
  return trimmed;
}

// The value is compared while it is still a `cpp_int`, because after the narrowing an overflow
// could no longer be seen. `what` names the value in the error.
std::int64_t to_int64(const boost::multiprecision::cpp_int& value, std::string_view what) {
  if (value > INT64_MAX || value < INT64_MIN) throw ValueError(std::string(what) + " is out of range");
  return static_cast<std::int64_t>(value);
}

// Text that is missing or not whole, such as "12.5", gives nothing and leaves the choice to the
// caller. A whole number beyond 64 bits throws instead, so a damaged value is not mistaken for an
// absent one.
std::optional<std::int64_t> integer_member(const Json& object, std::string_view key) {
  auto text = usable(object, key);
  if (!text) return std::nullopt;
  auto value = whole_number(*text);
  if (!value) return std::nullopt;
  return to_int64(*value, key);
}

// Unlike `usable`, this neither trims the text nor treats "N/A" as missing.
std::optional<std::string> non_empty_text(const Json& object, std::string_view key) {
  auto text = text_of(object, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Gives the rotation as 0, 90, 180 or 270. The side data is asked first, and the "rotate" tag is
// read when the side data has no rotation or says 0.
std::int64_t rotation_of(const Json& stream) {
  std::optional<Rational> rotation;
  if (const auto list = stream.find("side_data_list"); list != stream.end() && list->is_array()) {
    for (const auto& entry : *list) {
      if (!entry.is_object() || !entry.contains("rotation")) continue;
      if (auto text = text_of(entry, "rotation")) rotation = exact_decimal(core::strip_text(*text));
      // A rotation that is present but null or not a decimal is an error; it does not fall back to
      // the tag.
      if (!rotation) throw ValueError("Video rotation must be a quarter turn");
      break;
    }
  }
  if (!rotation || *rotation == 0) {
    rotation = Rational(0);
    if (const auto tags = stream.find("tags"); tags != stream.end()) {
      if (auto text = usable(*tags, "rotate")) {
        rotation = exact_decimal(*text);
        if (!rotation) throw ValueError("Video rotation must be a quarter turn");
      }
    }
  }
  // A quarter turn divides by 90 to a whole number. 45 gives 1/2, whose denominator is 2, and is
  // refused.
  const Rational quarters = *rotation / 90;
  if (boost::multiprecision::denominator(quarters) != 1) throw ValueError("Video rotation must be a quarter turn");
  // The remainder keeps the sign of the number divided, so 4 is added before the second remainder.
  // For -90: quarters is -1, turns is -1, (-1 + 4) % 4 is 3, and the result is 270.
  const auto turns = boost::multiprecision::numerator(quarters) % 4;
  const auto positive = (turns + 4) % 4;
  return static_cast<std::int64_t>(positive) * 90;
}

}  // namespace

// Reads the digits on both sides of the point as one whole number, then scales it by a power of
// ten, so no binary floating point is involved. "12.5" becomes 125 with scale -1, which is 25/2.
std::optional<Rational> exact_decimal(std::string_view text) {
  std::string_view mantissa = text;
  std::int64_t exponent = 0;
  if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    std::string_view power = text.substr(e + 1);
    // `from_chars` accepts a leading minus but not a plus.
    if (!power.empty() && power.front() == '+') power.remove_prefix(1);
    const auto [end, error] = std::from_chars(power.data(), power.data() + power.size(), exponent);
    // The exponent must be used up to its last character, so "1e5x" is refused. The bound of 400
    // keeps the power of ten below from growing into an enormous integer.
    if (power.empty() || error != std::errc() || end != power.data() + power.size() || exponent > 400 ||
        exponent < -400) {
      return std::nullopt;
    }
  }
  bool negative = false;
  if (!mantissa.empty() && (mantissa.front() == '-' || mantissa.front() == '+')) {
    negative = mantissa.front() == '-';
    mantissa.remove_prefix(1);
  }
  const auto dot = mantissa.find('.');
  std::string digits(mantissa.substr(0, dot));
  std::string fraction;
  if (dot != std::string_view::npos) fraction = std::string(mantissa.substr(dot + 1));
  // One side of the point may be empty, as in ".5" or "5.", but not both. A second point ends up
  // in `fraction`, where `digits_number` refuses it.
  if (digits.empty() && fraction.empty()) return std::nullopt;
  auto whole = digits_number(digits + fraction);
  if (!whole) return std::nullopt;
  Rational value(*whole);
  // Each digit after the point lowers the scale by one. "1.5e3" has digits 15 and scale 3 - 1 = 2,
  // so the value is 15 * 100 = 1500.
  const std::int64_t scale = exponent - static_cast<std::int64_t>(fraction.size());
  const boost::multiprecision::cpp_int power =
      boost::multiprecision::pow(boost::multiprecision::cpp_int(10), static_cast<unsigned>(scale < 0 ? -scale : scale));
  if (scale < 0) {
    value /= power;
  } else {
    value *= power;
  }
  return negative ? -value : value;
}

// Both sides must be whole numbers, so "29.97" and "1/2/3" give nothing. The zero check comes
// before the `Rational` is built, since a zero denominator has no value; ffprobe writes "0/0" for
// an unknown rate.
std::optional<Rational> exact_fraction(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) {
    auto whole = whole_number(text);
    if (!whole) return std::nullopt;
    return Rational(*whole);
  }
  auto top = whole_number(text.substr(0, slash));
  auto bottom = whole_number(text.substr(slash + 1));
  if (!top || !bottom || *bottom == 0) return std::nullopt;
  return Rational(*top, *bottom);
}

// Streams, time base, duration, frame rate and picture size are required and throw when unusable.
// The stream indexes and the start tick fall back to 0, and the codec and format names may stay
// empty.
MediaSource source_from_probe(const Json& answer, const fs::path& resolved, const std::string& content_sha256) {
  // `find` is used on an object alone. For other JSON the iterator stays default-made, and the
  // test below stops at `is_object` before comparing it.
  const auto streams = answer.is_object() ? answer.find("streams") : Json::const_iterator();
  if (!answer.is_object() || streams == answer.end() || !streams->is_array()) {
    throw ValueError("ffprobe returned no streams");
  }
  // These point into `answer` and copy nothing. The first fitting stream of each type is taken.
  const Json* video = nullptr;
  const Json* audio = nullptr;
  for (const auto& stream : *streams) {
    if (!stream.is_object()) continue;
    const std::string type = text_of(stream, "codec_type").value_or("");
    if (type == "video" && video == nullptr) {
      const auto disposition = stream.find("disposition");
      // Cover art is listed as a video stream too. Without this test a file whose picture comes
      // before its film would be described by the picture.
      const bool cover = disposition != stream.end() && disposition->is_object() &&
                         disposition->contains("attached_pic") && core::truth_value((*disposition)["attached_pic"]);
      if (!cover) video = &stream;
    } else if (type == "audio" && audio == nullptr) {
      audio = &stream;
    }
  }
  if (video == nullptr) throw ValueError("The selected file has no video stream");

  const auto time_base = exact_fraction(core::strip_text(text_of(*video, "time_base").value_or("")));
  if (!time_base) throw ValueError("Invalid video time base");
  // A text such as "0/1" parses, so zero is refused here; the duration is divided by this value
  // below.
  if (*time_base <= 0) throw ValueError("video time base must be positive");

  std::int64_t duration_ticks = 0;
  // `duration_ts` already counts ticks, so it needs no conversion. Seconds are the fallback: the
  // stream's own first, then the container's.
  if (auto ticks = integer_member(*video, "duration_ts")) {
    duration_ticks = *ticks;
  } else {
    std::optional<std::string> seconds = usable(*video, "duration");
    if (!seconds) {
      const auto format = answer.find("format");
      if (format != answer.end()) seconds = usable(*format, "duration");
    }
    const auto exact = seconds ? exact_decimal(*seconds) : std::nullopt;
    if (!exact) throw ValueError("Video duration does not land on an exact stream tick");
    // With a time base of 1/30000, "10.01" seconds is exactly 300300 ticks. "0.033367" is 1001.01
    // ticks, leaves a denominator of 100 and is refused rather than rounded.
    const Rational exact_ticks = *exact / *time_base;
    if (boost::multiprecision::denominator(exact_ticks) != 1) {
      throw ValueError("Video duration does not land on an exact stream tick");
    }
    duration_ticks = to_int64(boost::multiprecision::numerator(exact_ticks), "duration");
  }

  // The average rate is preferred. When it is missing, unreadable or not positive, `r_frame_rate`
  // is tried.
  std::optional<Rational> fps;
  for (const char* key : {"avg_frame_rate", "r_frame_rate"}) {
    const auto rate = exact_fraction(core::strip_text(text_of(*video, key).value_or("")));
    if (rate && *rate > 0) {
      fps = rate;
      break;
    }
  }
  if (!fps) throw ValueError("The video has no usable frame rate");

  const std::int64_t rotation = rotation_of(*video);
  std::int64_t width = integer_member(*video, "width").value_or(0);
  std::int64_t height = integer_member(*video, "height").value_or(0);
  // The stream gives the stored size, while the source holds the displayed one: 1920x1080 turned
  // by 90 becomes 1080x1920. A half turn leaves the sides as they are.
  if (rotation == 90 || rotation == 270) std::swap(width, height);
  // ffprobe reports a size of 0 when the stream's headers are damaged.
  if (width <= 0 || height <= 0) {
    throw ValueError("The video " + resolved.filename().string() +
                     " has no readable picture size; the file may be damaged");
  }

  MediaSource::Fields f;
  f.path = resolved;
  f.content_sha256 = content_sha256;
  f.video_stream_index = integer_member(*video, "index").value_or(0);
  f.video_time_base = *time_base;
  f.video_start_ticks = integer_member(*video, "start_pts").value_or(0);
  f.duration_ticks = duration_ticks;
  f.width = width;
  f.height = height;
  f.fps = *fps;
  // Set only when there is an audio stream, so an index of 0 from the fallback still means that
  // audio exists.
  if (audio != nullptr) f.audio_stream_index = integer_member(*audio, "index").value_or(0);
  f.display_rotation = rotation;
  if (const auto format = answer.find("format"); format != answer.end()) {
    f.container_format = non_empty_text(*format, "format_name");
  }
  f.video_codec = non_empty_text(*video, "codec_name");
  if (audio != nullptr) f.audio_codec = non_empty_text(*audio, "codec_name");
  return MediaSource(std::move(f));
}

MediaSource probe_source(const fs::path& path, const fs::path& ffprobe, const std::function<void()>& check_cancelled,
                         std::chrono::milliseconds timeout) {
  const fs::path resolved = core::resolve_existing_path(core::expand_user(path));
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) raise_os_error(errno, resolved.string());
  // Comes before the digest, because opening something like a named pipe to read it could block.
  if (!S_ISREG(info.st_mode)) throw ValueError("Video Input requires a regular file");
  // Reading the bytes first makes an unreadable file fail with the
  // system's PermissionError before ffprobe is started.
  const core::FileDigest digest = remembered_file_digest(resolved);
  // This call throws unless ffprobe exits with 0, and the default overflow rule fails the run past
  // the limit, so a cut-off answer does not reach the JSON parser.
  const MediaProcessResult result = run_media_process_checked(
      {ffprobe.string(), "-v", "error", "-print_format", "json", "-show_streams", "-show_format", resolved.string()},
      {.output_limit = PROBE_OUTPUT_LIMIT, .timeout = timeout, .check_cancelled = check_cancelled});
  return source_from_probe(core::parse_json(result.output), resolved, digest.sha256);
}

MediaSource RememberedProbes::probe(const fs::path& path, const fs::path& ffprobe,
                                    const std::function<void()>& check_cancelled) {
  const fs::path resolved = core::resolve_existing_path(core::expand_user(path));
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0) raise_os_error(errno, resolved.string());
  // A changed size or modification time makes a new key. The entry under the old key is not
  // removed at once; it drifts to the back of the list and is evicted there.
  const Key key{resolved.string(), static_cast<std::int64_t>(info.st_size),
                static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                ffprobe.string()};
  {
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) {
      // `splice` moves the node without invalidating iterators, so the one held in `index_` stays
      // good.
      entries_.splice(entries_.begin(), entries_, found->second);
      return found->second->second;
    }
    // Counted before the run, so a probe that throws counts as well. Such a failure is not
    // remembered, and the next call probes again.
    ++probes_run_;
  }
  MediaSource source = probe_source(resolved, ffprobe, check_cancelled);
  std::lock_guard lock(mutex_);
  // Another thread may have stored the same key while the lock was free. A second list entry for
  // it would break the index: evicting the older one would erase the key that points to the newer.
  if (const auto found = index_.find(key); found != index_.end()) return found->second->second;
  entries_.emplace_front(key, source);
  index_[key] = entries_.begin();
  // The index entry goes first, because its key is read from the list node about to be destroyed.
  // With a capacity of 0 the new entry is itself evicted, and the caller still gets the local
  // `source`.
  while (entries_.size() > capacity_) {
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  return source;
}

std::size_t RememberedProbes::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t RememberedProbes::probes_run() const {
  std::lock_guard lock(mutex_);
  return probes_run_;
}

}  // namespace tessary::media
