// media_probe.hpp — what a video file holds, read with ffprobe.
//
// `probe_source` turns a linked video file into a `MediaSource`: the exact
// stream timing, the display size after rotation, the frame rate, whether it
// has audio and the SHA-256 of its bytes. ffprobe is run through the one
// media process runner (media_process.hpp) with the resolved absolute path
// as a single argument, so a file named like an option is never read as one.
//
// `RememberedProbes` keeps the sources of the most recently probed files by
// (resolved path, size, modification time, ffprobe), so a file that has not
// changed is probed once; ffprobe is never run while its lock is held.
//
// Any thread may call these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "core/fraction.hpp"
#include "core/json_text.hpp"
#include "media/clip.hpp"

namespace tessary::media {

// ffprobe reads only the container's headers; one that takes longer than
// this is stuck on a broken or hostile file (or a stalled network mount).
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{60'000};

// The exact rational a decimal text names ("12.5", "-3", "1e-3"); nothing
// for anything else.
std::optional<core::Rational> exact_decimal(std::string_view text);
// The exact rational a fraction text names ("1/30000", "30000/1001", "25");
// nothing for anything else (a zero denominator included).
std::optional<core::Rational> exact_fraction(std::string_view text);

// The source `path` names: "~" expanded and every link followed, it must be
// an existing regular file (FileNotFoundError / PermissionError otherwise,
// ValueError "Video Input requires a regular file" for anything but a
// regular file). ValueErrors "ffprobe returned no streams", "The selected
// file has no video stream", "Invalid video time base", "video time base
// must be positive", "Video duration does not land on an exact stream tick",
// "The video has no usable frame rate", "Video rotation must be a quarter
// turn"; MediaProcessError when ffprobe fails, MediaProcessTimeout when it
// runs past `timeout`; the cancellation check's error while it runs.
MediaSource probe_source(const std::filesystem::path& path, const std::filesystem::path& ffprobe,
                         const std::function<void()>& check_cancelled = {},
                         std::chrono::milliseconds timeout = PROBE_TIMEOUT);

// The same, read from ffprobe's JSON answer for the file (no process run);
// `resolved` and `content_sha256` describe the file.
MediaSource source_from_probe(const core::Json& answer, const std::filesystem::path& resolved,
                              const std::string& content_sha256);

class RememberedProbes {
 public:
  explicit RememberedProbes(std::size_t capacity = 256) : capacity_(capacity) {}

  // The remembered source of the file as it is now, else `probe_source`
  // (remembered afterwards, the least recently used entry forgotten).
  MediaSource probe(const std::filesystem::path& path, const std::filesystem::path& ffprobe,
                    const std::function<void()>& check_cancelled = {});

  std::size_t size() const;
  // How many times ffprobe was run through this memory.
  std::size_t probes_run() const;

 private:
  using Key = std::tuple<std::string, std::int64_t, std::int64_t, std::string>;
  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::list<std::pair<Key, MediaSource>> entries_;  // most recent first
  std::map<Key, std::list<std::pair<Key, MediaSource>>::iterator> index_;
  std::size_t probes_run_ = 0;
};

}  // namespace tessary::media
