/*
 * Turns the video, audio and image inputs of a generation request into checked files and a JSON
 * record of their facts. The second entry point downloads inputs given by URL, rewrites them as
 * local paths and calls the first, which does the rest. A video or audio source is copied and
 * hashed, probed, re-encoded, measured again from the bytes written, then renamed into the cache
 * under its digest; images go to the image service in one batch at the end. One deadline check is
 * passed through the steps, one byte budget shrinks as inputs finish, and answers keep the order
 * of the bindings.
 */
#include "managed/expanded_media_preparation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/outside_file.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "managed/expanded_media_inputs.hpp"
#include "managed/expanded_media_metadata.hpp"
#include "managed/managed_inputs.hpp"
#include "managed/public_reference.hpp"
#include "media/encoder_policy.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/media_probe.hpp"
#include "media/video_tool_lookup.hpp"
#include "providers/provider_input_preparation.hpp"

namespace tessary::managed {

namespace fs = std::filesystem;
using core::Json;

namespace {
namespace h3 {

using Check = std::function<void()>;

// The deadline check runs between reads, so this also bounds how much is copied between two
// checks.
constexpr std::size_t CHUNK = 1u << 20;
// Matches the largest WAV the metadata parser reads. At 96,000 bytes a second that is about 156
// seconds of sound.
constexpr std::int64_t AUDIO_MOST_BYTES = 15'000'000;
// The encoder's frame cap in encode_command is this number plus one, so the two change together.
constexpr std::int64_t MOST_FRAMES = 10'000;
constexpr std::int64_t MOST_SIDE = 8'192;
constexpr std::int64_t MOST_REFERENCE_SECONDS = 15;
// The byte limit is reached long before this: a day of 48 kHz mono sound is far more than
// AUDIO_MOST_BYTES.
constexpr std::int64_t MOST_TARGET_AUDIO_SECONDS = 86'400;
// Applies to the sum over the reference inputs of one kind, not to a single input.
constexpr std::int64_t MOST_KIND_MILLISECONDS = 15'000;

constexpr std::string_view CACHE_LINKED = "The prepared media cache is a symlink.";
constexpr std::string_view OVER_BUDGET = "The media exceeds the aggregate input limit.";
constexpr std::string_view OVER_FILE_LIMIT = "The media exceeds the reviewed input limit.";
constexpr std::string_view CHANGED = "The media changed during preparation.";

// Keyed by the kind of a binding and read with at(), so a kind without an entry here throws
// std::out_of_range instead of being refused as a wrong type.
const std::map<std::string, std::set<std::string>, std::less<>> ACCEPTED_TYPES{
    {"image", {"image/png", "image/jpeg", "image/webp"}},
    {"video", {"video/mpeg", "video/webm", "video/quicktime", "video/x-msvideo", "video/x-matroska", "video/mp4"}},
    {"audio",
     {"audio/aac", "audio/mp3", "audio/mp4", "audio/ogg", "audio/aiff", "audio/flac", "audio/mpeg", "audio/webm",
      "audio/x-m4a", "audio/x-wav", "audio/x-aiff", "audio/x-flac", "audio/wav"}},
};

// The whole string must match, so a type with parameters such as "video/mp4; codecs=avc1" is
// refused.
bool accepted(const ExpandedBinding& binding, const Json* type) {
  return type != nullptr && type->is_string() && ACCEPTED_TYPES.at(binding.kind).contains(type->get<std::string>());
}

// A value the browser may send for "nothing": absent, null, "" or {}.
bool filled(const Json* value) {
  // An empty array counts as nothing too, while false and 0 count as filled.
  return value != nullptr && !value->is_null() && !(value->is_string() && value->get<std::string>().empty()) &&
         !(value->is_structured() && value->empty());
}

// The caller's check, then the one deadline of the call.
Check deadline_check(std::int64_t seconds, Check caller) {
  // The steady clock keeps the deadline in place when the computer's wall clock is changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  return [until, caller = std::move(caller)] {
    // The caller goes first, so a cancelled call is reported as cancelled even when its time has
    // also run out.
    if (caller) caller();
    if (std::chrono::steady_clock::now() > until) throw TimeoutError(std::string(EXPANDED_TIMED_OUT));
  };
}

fs::path prepared_folder(const fs::path& cache) { return cache / PREPARED_INPUT_FOLDER; }

// Called more than once in a preparation, because either entry may be replaced between the first
// look and the final rename.
void refuse_linked_cache(const fs::path& cache) {
  if (core::is_symlink_entry(cache) || core::is_symlink_entry(prepared_folder(cache))) {
    throw ValueError(std::string(CACHE_LINKED));
  }
}

// A fresh private folder named prefix + writer + random part, removed with
// everything in it on every path out (links inside are removed, never
// followed).
class WorkFolder {
 public:
  WorkFolder(const fs::path& parent, std::string_view prefix) {
    // mkdir refuses a name that exists, so the folder is never one that somebody else made. A
    // taken name is tried again with a new random part, nine attempts in all; another error ends
    // the loop at once.
    for (int attempt = 0;; ++attempt) {
      path_ = parent / (std::string(prefix) + core::temporary_name_unique_part());
      if (::mkdir(path_.c_str(), 0700) == 0) break;
      if (errno != EEXIST || attempt == 8) raise_os_error(errno, "Could not create a work folder", path_.string());
    }
    // The umask can take bits away from the mode given to mkdir; this sets exactly 0700. A
    // constructor that throws gets no destructor call, so the folder is removed by hand here, with
    // errno kept before the removal can change it.
    if (::chmod(path_.c_str(), 0700) != 0) {
      const int error = errno;
      remove();
      raise_os_error(error, "chmod", path_.string());
    }
  }
  ~WorkFolder() { remove(); }
  // Two objects with one path would each remove the folder, so a list of them has to hold
  // pointers.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const noexcept { return path_; }

 private:
  // Errors are dropped because this also runs while another error is on its way out, and must not
  // replace it.
  void remove() noexcept {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path path_;
};

// Removes the work folders named `prefix` in `parent` whose writer has
// ended (a killed preparation). Housekeeping: it never fails the preparation.
void sweep_work_folders(const fs::path& parent, std::string_view prefix) noexcept {
  const core::TemporaryNamePattern pattern{.prefix = std::string(prefix), .suffix = ""};
  std::error_code error;
  // Gathered first and removed after the walk, so the directory does not change under its own
  // iterator.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::optional<core::TemporaryOwner> owner =
        core::match_temporary_name(it->path().filename().string(), pattern);
    std::error_code ignored;
    // A folder of a preparation that is still running stays, and so does a link with a matching
    // name, since symlink_status does not follow it.
    if (owner && core::temporary_owner_has_ended(*owner) &&
        it->symlink_status(ignored).type() == fs::file_type::directory) {
      stale.push_back(it->path());
    }
  }
  for (const fs::path& folder : stale) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

// `text` without the work folder's location, so a tool's message names a
// file there by its own name ("source: Invalid data …") and never tells
// where this computer keeps its cache.
std::string without_folder(std::string text, const fs::path& work) {
  // The longest form goes first. With the folder /w, "file:/w/source" becomes "source"; erasing
  // "/w" first would leave "file:/source".
  for (const std::string& prefix : {"file:" + work.string() + "/", work.string() + "/", work.string()}) {
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      text.erase(at, prefix.size());
    }
  }
  return text;
}

// Runs a tool on the user's media in `work`: a run the tool itself refused
// tells the user what it found wrong with the file, as a refusal of that
// file.
template <typename Run>
auto run_tool(const fs::path& work, Run&& run) {
  // Only a MediaToolFailure is turned into a refusal. A timeout or cancellation thrown by the
  // check inside the run passes through unchanged.
  try {
    return run();
  } catch (const media::MediaToolFailure& failure) {
    throw ValueError(without_folder(failure.message(), work));
  }
}

// Both the path and its strict resolution are approved; a path that does
// not resolve is not (its absence is not told apart from a refusal).
bool approved(const providers::AuthorizeSource& authorize, const fs::path& path) {
  // Asking about the resolved path as well stops an approved name from leading, through a linked
  // parent folder, to a place that was not approved.
  if (!authorize(path.string())) return false;
  try {
    return authorize(core::resolve_existing_path(path).string());
  } catch (const OSError&) {
    return false;
  }
}

// ---------------------------------------------------------------------------
// Snapshot of a source

struct Snapshot {
  // Lies in the caller's work folder and is gone when that folder is removed.
  fs::path copy;
  std::string sha256;
};

// The identity fields that must not move while the source is read.
Snapshot snapshot_source(const Json& descriptor, const fs::path& folder, std::int64_t limit,
                         const providers::AuthorizeSource& authorize, const Check& check) {
  const Json* result = core::find_member(descriptor, "source_result");
  // A null result is treated like an absent one; any other value that is not an object is refused.
  if (result != nullptr && result->is_null()) result = nullptr;
  if (result != nullptr && !result->is_object()) throw ValueError("Invalid saved media result.");
  const std::string given = core::text_or_empty(descriptor, "source_path");
  const Json* saved_path = result != nullptr ? core::find_member(*result, "path") : nullptr;
  const std::string saved = saved_path != nullptr && saved_path->is_string() ? saved_path->get<std::string>() : "";
  // One of the two paths is enough. When both are there they must be equal as text, before "~" is
  // expanded; a saved path that is not a string counts as empty and so does not match a given one.
  if ((given.empty() && saved.empty()) || (!given.empty() && saved_path != nullptr && given != saved)) {
    throw ValueError("The selected media path does not match its saved result.");
  }
  const fs::path path = core::expand_user(given.empty() ? saved : given);
  // Tested on the name as given, because resolving it first would hide the link.
  if (core::is_symlink_entry(path)) throw ValueError("The media source is a symlink.");
  if (!approved(authorize, path)) throw ValueError("The media source is not approved on this computer.");
  const fs::path resolved = core::resolve_existing_path(path);

  // Every read goes through this one descriptor: the name may be swapped
  // meanwhile, the file we hold may not. A FIFO put in its place cannot hang
  // the open.
  const core::OutsideFile opened = core::open_outside_file(resolved);
  core::raise_open_failure(opened, resolved);
  const core::UniqueFd& source = opened.fd;
  const core::FileVersion before = opened.version;
  // An empty file is refused here with the same message as one that is too large.
  if (!opened || before.size < 1 || before.size > limit) throw ValueError(std::string(OVER_FILE_LIMIT));
  Snapshot snapshot{.copy = folder / "source", .sha256 = {}};
  // O_EXCL makes this fail if anything already has the name, so the copy is always a new file.
  const core::UniqueFd copy = core::open_file(snapshot.copy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  core::Sha256 digest;
  std::vector<char> buffer(CHUNK);
  std::int64_t copied = 0;
  // One byte past the size seen is enough to know that the file grew.
  const std::int64_t most = before.size + 1;
  // With 100 bytes seen at opening, an unchanged file gives 100 and then a read of 0; one that
  // grew gives 101 and stops the loop there, however long it has become.
  while (copied < most) {
    check();
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(CHUNK, most - copied));
    const ssize_t got = ::read(source.get(), buffer.data(), want);
    // A read broken off by a signal is repeated, passing the check again first.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) raise_os_error(errno, "read", resolved.string());
    if (got == 0) break;
    core::write_all(copy.get(), buffer.data(), static_cast<std::size_t>(got));
    digest.update(buffer.data(), static_cast<std::size_t>(got));
    copied += got;
  }
  // A file that grew past the limit gets the limit message; other growth falls to the comparison
  // below.
  if (copied > limit) throw ValueError(std::string(OVER_FILE_LIMIT));
  // The byte count shows a file that grew or shrank, and the version comparison covers a change
  // that left the length the same.
  if (copied != before.size || !core::unchanged(opened, resolved)) throw ValueError(std::string(CHANGED));
  snapshot.sha256 = digest.hex_digest();
  if (result != nullptr) {
    // A missing or null digest is skipped. A value that is not a string never equals the digest,
    // so it is refused like a wrong one.
    if (const Json* expected = core::find_member(*result, "content_sha256");
        expected != nullptr && !expected->is_null() && *expected != snapshot.sha256) {
      throw ValueError("The saved media changed after selection.");
    }
  }
  core::restrict_file_to_owner(copy.get(), {}, {.writable = true});
  return snapshot;
}

// ---------------------------------------------------------------------------
// Probe

struct Probe {
  // Kept as an exact fraction, so comparing it with the limits involves no floating-point
  // rounding. The three numbers below stay 0 when the probe does not report them.
  core::Rational duration;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t frames = 0;
};

// Limits the tools to local files and pipes, so a source that names a network address inside
// itself cannot make them fetch it. These are input options and must stand before the file they
// apply to.
std::vector<std::string> source_options() {
  return {"-protocol_whitelist", "file,pipe", "-format_whitelist", std::string(EXPANDED_SOURCE_FORMATS)};
}

// ffprobe writes sizes as JSON numbers but counted frames as a string, so both forms are read.
// Anything else gives 0, which the range checks for video refuse.
std::int64_t whole_member(const Json& object, std::string_view key) {
  const Json* value = core::find_member(object, key);
  if (value != nullptr && value->is_number_integer()) return value->get<std::int64_t>();
  if (value == nullptr || !value->is_string()) return 0;
  const std::string& text = value->get_ref<const std::string&>();
  return static_cast<std::int64_t>(core::ascii_digits_value(text, 18).value_or(0));
}

std::optional<core::Rational> duration_member(const Json* object) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const Json* value = core::find_member(*object, "duration");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return media::exact_decimal(value->get<std::string>());
}

// Asks ffprobe for the streams and container facts as JSON. Counting frames means decoding the
// whole stream, so the number is what was really read and not a claim in a header; this can take
// long, and the check is handed to the run for that reason.
Probe probe_copy(const fs::path& ffprobe, const fs::path& copy, const std::string& kind, const Check& check) {
  std::vector<std::string> command{ffprobe.string(), "-v", "error"};
  for (std::string& option : source_options()) command.push_back(std::move(option));
  for (const char* arg : {"-count_frames", "-show_streams", "-show_format", "-of", "json"}) command.emplace_back(arg);
  command.push_back("file:" + copy.string());
  const std::string output = run_tool(copy.parent_path(), [&] { return media::run_capture(command, check).first; });
  Json answer;
  try {
    answer = core::parse_json(output);
  } catch (const ValueError&) {
    throw ValueError("The selected media could not be read.");
  }
  const Json* streams = answer.is_object() ? core::find_member(answer, "streams") : nullptr;
  const Json* stream = nullptr;
  if (streams != nullptr && streams->is_array()) {
    // The first stream of the kind is taken, the same one the encoder selects with 0:v:0 or 0:a:0,
    // so the limits are tested on the stream that gets encoded.
    for (const Json& candidate : *streams) {
      if (candidate.is_object() && core::text_or_empty(candidate, "codec_type") == kind) {
        stream = &candidate;
        break;
      }
    }
  }
  if (stream == nullptr) throw ValueError("The selected media does not contain the declared kind.");
  std::optional<core::Rational> duration = duration_member(stream);
  // Matroska and WebM files often give a duration for the container only, not for each stream.
  if (!duration) duration = duration_member(core::find_member(answer, "format"));
  if (!duration) throw ValueError("The selected media has no usable duration.");
  return Probe{.duration = *duration,
               .width = whole_member(*stream, "width"),
               .height = whole_member(*stream, "height"),
               .frames = whole_member(*stream, "nb_read_frames")};
}

// ---------------------------------------------------------------------------
// Normalisation of one video or audio input

struct Prepared {
  // The first two members go into the answer, byte_count is taken from the shared budget, and
  // milliseconds is added to the total of its kind.
  Json upload;
  Json metadata;
  std::int64_t byte_count = 0;
  std::int64_t milliseconds = 0;
};

struct Tools {
  fs::path ffmpeg;
  fs::path ffprobe;
};

std::int64_t longest_seconds(const ExpandedBinding& binding) {
  return binding.field == "target_audio" ? MOST_TARGET_AUDIO_SECONDS : MOST_REFERENCE_SECONDS;
}

std::vector<std::string> encode_command(const Tools& tools, const fs::path& copy, const fs::path& output,
                                        const ExpandedBinding& binding, std::int64_t limit) {
  // -nostdin keeps ffmpeg from reading this process's input, and -y from asking before it writes
  // over a file.
  std::vector<std::string> command{tools.ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  for (std::string& option : source_options()) command.push_back(std::move(option));
  // Tags and chapters of the source are dropped. The time cap is one second over the longest
  // allowed: cut at 15 seconds, a source that is too long would look valid, while 16 seconds fails
  // the later test. The size cap stops a runaway output, and a result it cuts short is caught by
  // the frame or duration comparison.
  const std::vector<std::string> common{"-i",
                                        "file:" + copy.string(),
                                        "-map_metadata",
                                        "-1",
                                        "-map_chapters",
                                        "-1",
                                        "-t",
                                        std::to_string(longest_seconds(binding) + 1),
                                        "-fs",
                                        std::to_string(limit + 1)};
  command.insert(command.end(), common.begin(), common.end());
  if (binding.kind == "video") {
    // The question mark makes sound optional, so a silent video works. The padding rounds each
    // side up to an even number, which yuv420p needs: 641 by 360 becomes 642 by 360.
    for (const char* arg : {"-map", "0:v:0", "-map", "0:a:0?", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"}) {
      command.emplace_back(arg);
    }
    const std::vector<std::string> encoder = media::video_encoding_args(tools.ffmpeg);
    command.insert(command.end(), encoder.begin(), encoder.end());
    // The avc1 tag is the form the metadata parser accepts. Passthrough neither doubles nor drops
    // frames to reach a steady rate, which lets the output's frame count be compared with the
    // source's.
    for (const char* arg : {"-pix_fmt", "yuv420p", "-tag:v", "avc1", "-fps_mode", "passthrough", "-c:a", "aac", "-ac",
                            "2", "-ar", "48000", "-frames:v", "10001", "-movflags", "+faststart"}) {
      command.emplace_back(arg);
    }
  } else {
    // One channel of 16-bit samples at 48,000 a second makes 96,000 bytes a second; the size
    // forecast in normalise depends on these settings.
    for (const char* arg : {"-map", "0:a:0", "-vn", "-c:a", "pcm_s16le", "-ac", "1", "-ar", "48000"}) {
      command.emplace_back(arg);
    }
  }
  command.push_back("file:" + output.string());
  return command;
}

// The file ffmpeg wrote when it holds 1 byte up to `limit`, else nothing.
std::optional<std::string> read_output(const fs::path& path, std::int64_t limit) {
  // No file and an empty file both give nothing, as an oversized one does, so the caller has one
  // refusal for all three.
  if (!core::entry_exists(path)) return std::nullopt;
  try {
    std::string bytes = core::read_file(path, core::Links::refuse, static_cast<std::size_t>(limit));
    if (bytes.empty()) return std::nullopt;
    return bytes;
  } catch (const ValueError&) {
    return std::nullopt;  // larger than the limit
  }
}

Prepared normalise(const Tools& tools, const Json& descriptor, const ExpandedBinding& binding, std::int64_t limit,
                   const fs::path& cache, const providers::AuthorizeSource& authorize, const Check& check) {
  const bool video = binding.kind == "video";
  const fs::path folder = prepared_folder(cache);
  refuse_linked_cache(cache);
  core::create_private_directories(folder);
  // Looked at again because the folders may have been created or replaced since the first look.
  refuse_linked_cache(cache);
  sweep_work_folders(cache, EXPANDED_WORK_PREFIX);
  // Placed inside the cache so that the finished file can be moved to its final name instead of
  // being copied from another file system.
  const WorkFolder work(cache, EXPANDED_WORK_PREFIX);

  // The probe and the encoder both work on this copy, so a later change to the user's file cannot
  // make them see different bytes.
  const Snapshot source = snapshot_source(descriptor, work.path(), limit, authorize, check);
  check();
  const Probe probe = probe_copy(tools.ffprobe, source.copy, binding.kind, check);
  const std::int64_t longest = longest_seconds(binding);
  // Both ends are allowed: exactly 2 seconds passes, and so does exactly the longest duration.
  if (probe.duration < 2 || probe.duration > longest) {
    throw ValueError("The reference duration exceeds the native limits.");
  }
  if (video) {
    // Tested before the encoder starts, so an oversized picture does not cost a full run.
    if (probe.width < 1 || probe.width > MOST_SIDE || probe.height < 1 || probe.height > MOST_SIDE) {
      throw ValueError("The reference video exceeds the safe decoded dimensions.");
    }
    if (probe.frames < 1 || probe.frames > MOST_FRAMES) {
      throw ValueError("The reference video exceeds the safe frame limit.");
    }
  } else if (probe.duration * 48'000 * 2 > limit - 128) {
    // The size is known in advance: 10 seconds need 960,000 bytes. With a limit of 15,000,000 and
    // 128 bytes held back, anything over about 156.2 seconds is refused without encoding.
    throw ValueError("The normalized audio exceeds the reviewed input limit.");
  }

  const fs::path output = work.path() / (video ? "normalized.mp4" : "normalized.wav");
  run_tool(work.path(), [&] { media::run_ffmpeg(encode_command(tools, source.copy, output, binding, limit), check); });
  check();
  const std::optional<std::string> written = read_output(output, limit);
  if (!written) throw ValueError("The normalized media exceeds the reviewed input limit.");
  const std::string& bytes = *written;
  // The facts are read from the output's own bytes and not from the earlier probe, since encoding
  // can change the size and duration.
  Json facts = video ? expanded_video_metadata(bytes, "video/mp4") : expanded_audio_metadata(bytes, "audio/wav");
  const std::int64_t milliseconds = std::stoll(facts["duration_milliseconds"].get<std::string>());
  // The parser rounds up to whole milliseconds, so an output even slightly over 15 seconds counts
  // as 15,001 and is refused.
  if (milliseconds < 2'000 || milliseconds > longest * 1'000) {
    throw ValueError("The normalized media duration exceeds the native limits.");
  }
  // An output cut by the time or size cap has fewer frames than were counted in the source.
  if (video && facts["frame_count"].get<std::int64_t>() != probe.frames) {
    throw ValueError("The normalized video is incomplete or exceeds the reviewed input limit.");
  }
  // The sound may come out up to 100 milliseconds short: for a source of 10 seconds, 9,900 passes
  // and 9,899 is refused.
  if (!video && core::Rational(milliseconds + 100) < probe.duration * 1'000) {
    throw ValueError("The normalized audio is incomplete.");
  }

  const std::string digest = core::sha256_hex(bytes);
  // Named by its content, so preparing the same output twice leads to one path.
  const fs::path target = folder / (digest + (video ? ".mp4" : ".wav"));
  if (core::is_symlink_entry(target)) throw ValueError(std::string(CACHE_LINKED));
  refuse_linked_cache(cache);
  // Access is narrowed before the rename, so the file gets its final name only when it is complete
  // and restricted.
  core::restrict_file_to_owner(output, {}, {.writable = true});
  core::rename_file(output, target);

  // The user's own path is left out of the answer; the digest, with the ending that goes with the
  // content type, names the cached file.
  Prepared prepared{.upload = Json::object({{"field_name", binding.field},
                                            {"source_path", ""},
                                            {"content_type", video ? "video/mp4" : "audio/wav"},
                                            {"prepared_sha256", digest},
                                            {"byte_count", static_cast<std::int64_t>(bytes.size())}}),
                    .metadata = Json::object({{"field", binding.field}, {"kind", binding.kind}}),
                    .byte_count = static_cast<std::int64_t>(bytes.size()),
                    .milliseconds = milliseconds};
  const std::vector<std::string> keys =
      video ? std::vector<std::string>{"width", "height", "frame_count", "duration_milliseconds"}
            : std::vector<std::string>{"duration_milliseconds"};
  for (const std::string& key : keys) {
    prepared.upload[key] = facts[key];
    prepared.metadata[key] = facts[key];
  }
  return prepared;
}

// ---------------------------------------------------------------------------
// Shared checks

Tools tools_of(const ExpandedServices& services) {
  // A service that supplies its own tool path takes the place of the normal lookup, separately for
  // each tool.
  return Tools{.ffmpeg = services.ffmpeg ? services.ffmpeg() : media::resolve_tool("ffmpeg"),
               .ffprobe = services.ffprobe ? services.ffprobe() : media::resolve_tool("ffprobe")};
}

std::vector<ExpandedBinding> checked_request(const ExpandedServices& services, const Json& descriptors,
                                             const Json& media_bindings, const ExpandedRequest& request) {
  check_expanded_limits(request.byte_limit, request.aggregate_byte_limit, request.timeout_seconds);
  std::vector<ExpandedBinding> bindings =
      check_expanded_media_bindings(services.profiles, request.model, request.task, media_bindings);
  // Equal lengths let both entry points use one index for a descriptor and its binding. The array
  // test comes first because size() of an object would count its members.
  if (!descriptors.is_array() || descriptors.size() != bindings.size()) {
    throw ValueError("The expanded uploads do not match their bindings.");
  }
  return bindings;
}

Json bindings_json(const std::vector<ExpandedBinding>& bindings) {
  Json out = Json::array();
  for (const ExpandedBinding& binding : bindings) out.push_back(Json{{"field", binding.field}, {"kind", binding.kind}});
  return out;
}

// Finds unknown keys only; a missing key has to be noticed by the caller, which also makes sure
// first that the value is an object.
bool has_only_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const auto& item : object.items()) {
    if (std::find(keys.begin(), keys.end(), item.key()) == keys.end()) return false;
  }
  return true;
}

// Decides what counts toward the total per kind; "target_audio" has neither prefix and is left
// out.
bool is_reference(const ExpandedBinding& binding) {
  return binding.field.starts_with("reference_") || binding.field.starts_with("condition_");
}

}  // namespace h3
}  // namespace

Json prepare_local_expanded_inputs(const ExpandedServices& services, const Json& descriptors,
                                   const Json& media_bindings, const ExpandedRequest& request) {
  const std::vector<ExpandedBinding> bindings = h3::checked_request(services, descriptors, media_bindings, request);
  const h3::Check check = h3::deadline_check(request.timeout_seconds, request.check_cancelled);
  check();
  h3::refuse_linked_cache(request.cache);
  // All descriptors are tested before any work, so a bad last one does not cost the encoding of
  // those before it.
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Json& descriptor = descriptors[i];
    const bool valid = descriptor.is_object() &&
                       h3::has_only_keys(descriptor, {"field_name", "source_path", "content_type", "source_result"}) &&
                       core::text_or_empty(descriptor, "field_name") == bindings[i].field &&
                       h3::accepted(bindings[i], core::find_member(descriptor, "content_type"));
    if (!valid) throw ValueError("Invalid expanded input descriptor.");
  }

  Json uploads = Json::array();
  Json metadata = Json::array();
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    // Null holds each place, because images are finished after the other inputs and still have to
    // land at their own index.
    uploads.push_back(nullptr);
    metadata.push_back(nullptr);
  }
  // Looked up at the first video or audio input, so a request with only images needs neither tool.
  std::optional<h3::Tools> tools;
  // Counts the bytes of prepared files, not of their sources.
  std::int64_t remaining = request.aggregate_byte_limit;
  std::map<std::string, std::int64_t> milliseconds_of_kind;
  Json images = Json::array();
  // The place of each image in the bindings: for image, video, image it holds 0 and 2.
  std::vector<std::size_t> image_slots;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const ExpandedBinding& binding = bindings[i];
    const Json& descriptor = descriptors[i];
    if (binding.kind == "image") {
      // Images are numbered from 0 for the image service; their real field names are put back when
      // its answer is read.
      Json image = Json::object({{"field_name", "reference_image_" + std::to_string(image_slots.size())},
                                 {"content_type", descriptor["content_type"]}});
      const Json* result = core::find_member(descriptor, "source_result");
      // A filled saved result is handed on as it is, with the path beside it if there is one.
      // Without it, the path must pass the link and approval tests here.
      if (h3::filled(result) && result->is_object()) {
        image["source_result"] = *result;
        if (const Json* path = core::find_member(descriptor, "source_path")) image["source_path"] = *path;
      } else {
        const std::string text = core::text_or_empty(descriptor, "source_path");
        const fs::path path = text.empty() ? fs::path() : core::expand_user(text);
        if (!path.empty() && core::is_symlink_entry(path)) throw ValueError("The image source is a symlink.");
        if (path.empty() || !h3::approved(request.authorize_source, path)) {
          throw ValueError("The image source is not approved on this computer.");
        }
        image["source_path"] = path.string();
      }
      images.push_back(std::move(image));
      image_slots.push_back(i);
      continue;
    }
    check();
    // The smallest limit wins: with 16,000,000 per file and 9,000,000 left of the budget, a video
    // may take 9,000,000. For a video the third entry repeats the first and changes nothing.
    const std::int64_t limit =
        std::min({request.byte_limit, remaining, binding.kind == "audio" ? h3::AUDIO_MOST_BYTES : request.byte_limit});
    if (limit <= 0) throw ValueError(std::string(h3::OVER_BUDGET));
    if (!tools) tools = h3::tools_of(services);
    h3::Prepared prepared =
        h3::normalise(*tools, descriptor, binding, limit, request.cache, request.authorize_source, check);
    // Cannot fall below zero, since read_output returned no more than the limit and the limit was
    // at most what remained.
    remaining -= prepared.byte_count;
    if (h3::is_reference(binding)) milliseconds_of_kind[binding.kind] += prepared.milliseconds;
    uploads[i] = std::move(prepared.upload);
    metadata[i] = std::move(prepared.metadata);
  }
  // Inputs that pass alone can fail together: two reference videos of 8,000 milliseconds each add
  // up to 16,000.
  for (const auto& [kind, total] : milliseconds_of_kind) {
    if (total > h3::MOST_KIND_MILLISECONDS) {
      throw ValueError("The total reference duration exceeds the native per-kind limit.");
    }
  }

  if (!image_slots.empty()) {
    if (remaining <= 0) throw ValueError(std::string(h3::OVER_BUDGET));
    check();
    // One call for all images, given what the video and audio files left of the budget.
    const Json answer =
        services.images.prepare_managed_inputs(images, ManagedPreparation{.cache = request.cache,
                                                                          .render_result = request.render_result,
                                                                          .authorize_source = request.authorize_source,
                                                                          .byte_limit = request.byte_limit,
                                                                          .aggregate_byte_limit = remaining,
                                                                          .allow_references = true,
                                                                          .allow_mask = false,
                                                                          .image_reference_limit = 16,
                                                                          .references_require_source = false});
    // Relies on the service answering in the order the images were sent: upload k belongs to the
    // binding at image_slots[k].
    for (std::size_t k = 0; k < image_slots.size(); ++k) {
      const ExpandedBinding& binding = bindings[image_slots[k]];
      Json upload = answer["uploads"][k];
      upload["field_name"] = binding.field;
      metadata[image_slots[k]] = Json::object(
          {{"field", binding.field}, {"kind", binding.kind}, {"width", upload["width"]}, {"height", upload["height"]}});
      uploads[image_slots[k]] = std::move(upload);
    }
  }
  check();
  // Uploads, bindings and metadata are parallel arrays: the same index means the same input in all
  // three.
  return Json::object({{"preparation_version", providers::PREPARATION_VERSION},
                       {"byte_limit", request.byte_limit},
                       {"aggregate_byte_limit", request.aggregate_byte_limit},
                       {"uploads", std::move(uploads)},
                       {"media_bindings", h3::bindings_json(bindings)},
                       {"media_metadata", std::move(metadata)}});
}

// Accepts descriptors with either a URL or a local source. The shape and type of each are tested
// before the first download starts.
Json prepare_expanded_managed_video_inputs(const ExpandedServices& services, const Json& descriptors,
                                           const Json& media_bindings, const ExpandedRequest& request) {
  const std::vector<ExpandedBinding> bindings = h3::checked_request(services, descriptors, media_bindings, request);
  const h3::Check check = h3::deadline_check(request.timeout_seconds, request.check_cancelled);
  h3::refuse_linked_cache(request.cache);
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Json& descriptor = descriptors[i];
    const bool shaped =
        descriptor.is_object() &&
        h3::has_only_keys(descriptor, {"field_name", "source_url", "source_path", "content_type", "source_result"}) &&
        core::text_or_empty(descriptor, "field_name") == bindings[i].field;
    const Json* url = shaped ? core::find_member(descriptor, "source_url") : nullptr;
    const bool local = shaped && (h3::filled(core::find_member(descriptor, "source_path")) ||
                                  h3::filled(core::find_member(descriptor, "source_result")));
    // A URL beside a filled local source is refused, as is a URL that is not a string. An empty
    // path or result next to a URL does no harm, because it counts as absent.
    if (!shaped || (url != nullptr && (local || !url->is_string()))) {
      throw ValueError("Invalid expanded input descriptor.");
    }
    const Json* type = core::find_member(descriptor, "content_type");
    // Only a URL may come without a content type, since the download reports one. A type that is
    // given must be accepted in either case.
    if (!(url != nullptr && type == nullptr) && !h3::accepted(bindings[i], type)) {
      throw ValueError("Invalid expanded input content type.");
    }
  }

  // Downloads, each in a private folder of its own kept until the call ends.
  std::vector<std::unique_ptr<h3::WorkFolder>> folders;
  // Holds resolved paths, the form in which the approval function below looks them up.
  std::set<fs::path> downloaded;
  bool swept = false;
  Json local = descriptors;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const Json* url = core::find_member(descriptors[i], "source_url");
    if (url == nullptr) continue;
    check();
    const ExpandedBinding& binding = bindings[i];
    const fs::path temporary = fs::temp_directory_path();
    // Old folders are cleared once per call, before the first new one is made.
    if (!std::exchange(swept, true)) h3::sweep_work_folders(temporary, EXPANDED_DOWNLOAD_PREFIX);
    folders.push_back(std::make_unique<h3::WorkFolder>(temporary, EXPANDED_DOWNLOAD_PREFIX));
    const fs::path file = folders.back()->path() / "reference";
    // This caps one download against the whole budget. What remains of it is counted later, on the
    // prepared files.
    const std::int64_t limit = std::min({request.byte_limit, request.aggregate_byte_limit,
                                         binding.kind == "audio" ? h3::AUDIO_MOST_BYTES : request.byte_limit});
    const auto& types = h3::ACCEPTED_TYPES.at(binding.kind);
    const std::string declared = download_expanded_reference(
        url->get<std::string>(),
        ReferenceDownload{.destination = file,
                          .accepted_types = std::set<std::string>(types.begin(), types.end()),
                          .maximum = limit,
                          .check_cancelled = check},
        services.downloads);
    downloaded.insert(core::resolve_existing_path(file));
    // The new descriptor has no source_url, which the local entry point would refuse as an unknown
    // key. The type reported by the download replaces the declared one and is tested again there.
    local[i] =
        Json::object({{"field_name", binding.field}, {"source_path", file.string()}, {"content_type", declared}});
  }

  ExpandedRequest inner = request;
  // The local call starts a deadline of its own, but this one began earlier and runs inside it, so
  // time spent on downloads counts toward the same limit.
  inner.check_cancelled = check;
  // The caller's rules know nothing of the temporary files, so those are approved here and other
  // paths still go to the caller. The set is held by reference, so this function must not be used
  // after the call ends.
  inner.authorize_source = [&downloaded, caller = request.authorize_source](const std::string& path) {
    return downloaded.contains(core::resolve_path(path)) || caller(path);
  };
  // The download folders must still exist while this runs. They are removed on return, when the
  // prepared video and audio files are already in the cache.
  return prepare_local_expanded_inputs(services, local, media_bindings, inner);
}

}  // namespace tessary::managed
