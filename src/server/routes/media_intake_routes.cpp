/*
 * Brings media from the browser or from remote items onto this computer, opens the user's folders
 * and packs bug reports. The form routes stream through read_multipart_form: its callback judges a
 * part by its headers and returns a sink that enforces the size while bytes arrive. An upload is
 * hashed as it is staged and then published to the uploads folder, whereas dictation and Replay
 * work in a PrivateFolder that is removed by the time the handler ends. Expected failures of the
 * local work get one code per task, and refusals thrown as APIError carry their own. Handlers keep
 * nothing in memory between requests.
 */
#include "server/routes/media_intake_routes.hpp"

#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/file_primitives.hpp"
#include "core/json_text.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/release_identity.hpp"
#include "core/text_rules.hpp"
#include "diagnostics/diagnostics_journal.hpp"
#include "diagnostics/feedback_report.hpp"
#include "jobs/job_queue.hpp"
#include "media/encoder_policy.hpp"
#include "media/media_process.hpp"
#include "media/video_tool_lookup.hpp"
#include "media/video_tool_report.hpp"
#include "models/transcription.hpp"
#include "providers/remote_media_import.hpp"
#include "server/api_error.hpp"
#include "server/internal/file_response.hpp"
#include "server/internal/route_failures.hpp"
#include "server/multipart_reader.hpp"
#include "server/native_desktop.hpp"
#include "server/request_body.hpp"
#include "settings/config_store.hpp"
#include "sources/media_imports.hpp"
#include "storage/hashing_writer.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::server {

namespace {

using internal::ExpectedFailures;

// Room the multipart framing of one file may take besides the file itself.
constexpr std::uint64_t FORM_FRAMING_BYTES = 64 * 1024;
// The upload form: its file and perhaps a few small fields.
constexpr MultipartLimits UPLOAD_FORM{.max_parts = 8, .max_header_bytes = 8 * 1024, .max_field_bytes = 4 * 1024};

// The largest dictation recording.
constexpr std::uint64_t MAX_DICTATION_BYTES = 67'108'864;
// Two hours, handed to the media process as 7,200,000 milliseconds.
constexpr std::chrono::seconds REPLAY_CONVERSION_LIMIT{7200};
constexpr std::string_view REPLAY_MOVIE_NAME = "Kiv Replay.mov";

// A store or disk failure while the upload is written or published.
constexpr internal::FailureAnswer UPLOAD_FAILED{
    .status = 422, .code = "upload_failed", .expected = ExpectedFailures::file};

// The family's own refusals carry their answer; everything else goes by the
// failure answer above.
template <typename Step>
auto answer_intake_failures(const internal::FailureAnswer& answer, Step&& step) {
  // The inner wrapper sees a failure first and turns file errors into `answer`. A
  // ManagedUploadError passes on to the outer one and keeps its own status, so a file over the
  // limit is answered as 413 and not as 422 "upload_failed".
  return internal::answer_failures_by<sources::ManagedUploadError>(
      [](const sources::ManagedUploadError& error) { return APIError(error.status(), error.code(), error.what()); },
      [&] { return internal::answer_failures_as(answer, step); });
}

[[noreturn]] void missing_form_file(std::string_view field) {
  throw RequestValidationError({ValidationIssue{{"body", std::string(field)}, "Field required", "missing"}});
}

[[noreturn]] void upload_too_large() {
  throw sources::ManagedUploadError("upload_too_large", "Upload exceeds the local size limit", 413);
}

// One uploaded file being staged: written while it is hashed.
struct StagedUpload {
  // Declared before `writer`, so when an upload breaks off, the writer, which was given the raw
  // descriptor, is destroyed first and the descriptor is still open at that time.
  core::TemporaryFile file;
  std::optional<storage::HashingFileWriter> writer;
  std::string name;
  std::string digest;
  std::int64_t size = 0;
  // Set only after the part has ended and its digest is finished. A staged file without it is
  // treated as if no file had come.
  bool complete = false;
};

core::Json receive_upload(const std::filesystem::path& uploads, HttpRequest& request, std::int64_t max_bytes) {
  std::optional<StagedUpload> staged;
  // The whole body may take 64 KiB more than the file, so a file of exactly `max_bytes` still fits
  // with its framing. The limit on the file itself is kept by the data sink.
  read_multipart_form(request, static_cast<std::uint64_t>(max_bytes) + FORM_FRAMING_BYTES, UPLOAD_FORM,
                      [&](const MultipartPart& part) -> MultipartFileSink {
                        if (part.name != "file" || staged) return {};  // other files are read past
                        // The name is judged before a byte is written.
                        std::string name = sources::safe_upload_name(*part.filename).first;
                        core::create_private_directories(uploads);
                        // The optional lives outside the callback and is filled at most once,
                        // since a second `file` part is skipped. The reference both sinks capture
                        // therefore stays valid until the form is read.
                        StagedUpload& upload = staged.emplace();
                        upload.name = std::move(name);
                        upload.file = core::create_temporary_file(uploads, sources::UPLOAD_STAGING_PREFIX,
                                                                  sources::UPLOAD_STAGING_SUFFIX);
                        upload.writer.emplace(upload.file.fd.get(), sources::UPLOAD_CHUNK_BYTES);
                        return MultipartFileSink{
                            .data =
                                [&upload, max_bytes](std::string_view bytes) {
                                  // Compared by subtraction, so no sum can overflow. The
                                  // difference cannot wrap either, because this test precedes each
                                  // append and the written size never passes the limit. With a
                                  // limit of 100 and 90 bytes written, 10 more pass and 11 are
                                  // refused.
                                  if (static_cast<std::uint64_t>(bytes.size()) >
                                      static_cast<std::uint64_t>(max_bytes) - upload.writer->size()) {
                                    upload_too_large();
                                  }
                                  upload.writer->append(bytes);
                                },
                            .end =
                                [&upload] {
                                  upload.size = static_cast<std::int64_t>(upload.writer->size());
                                  upload.digest = upload.writer->finish();
                                  upload.complete = true;
                                },
                        };
                      });
  // A form with no `file` part and a part whose end was never reached get the same answer.
  if (!staged || !staged->complete) missing_form_file("file");
  // Synced and closed before publishing, so the contents have been flushed to disk before the
  // store gives the file its lasting name. Publishing works from the path and no longer needs the
  // descriptor.
  core::fsync_descriptor(staged->file.fd.get());
  staged->file.fd.close();
  // The staging file is removed with `staged` if the store did not take it.
  return sources::publish_staged_upload(staged->file.path, uploads, staged->name, staged->size, staged->digest,
                                        max_bytes);
}

// ---- reveal ---------------------------------------------------------------------

constexpr internal::FailureAnswer REVEAL_FAILED{
    .status = 422,
    .code = "file_reveal_failed",
    .expected = ExpectedFailures::file | ExpectedFailures::value | ExpectedFailures::runtime};

// The request chooses between two names and cannot send a path of its own; any other name is
// refused before a folder is created or opened.
core::Json reveal_user_files(const MediaIntakeRouteServices& services, const core::Json& body) {
  const std::string location = trimmed_text_member(body, "location");
  std::filesystem::path folder;
  if (location == "tessary_data") {
    folder = services.paths.root;
  } else if (location == "exports") {
    // The settings are loaded outside the wrapper below, so a failure to read them is not reported
    // as "file_reveal_failed".
    folder = core::expand_user(services.config_store.load()->default_output_dir);
  } else {
    throw APIError(422, "invalid_file_location", "Choose Tessary Data or the configured export folder.");
  }
  return internal::answer_failures_as(REVEAL_FAILED, [&] {
    // Created first because `canonical` fails on a path that does not exist, and the export folder
    // may not exist yet.
    std::filesystem::create_directories(folder);
    const std::filesystem::path resolved = std::filesystem::canonical(folder);
    services.native_desktop.open_folder(resolved);
    return core::Json{{"revealed", true}, {"location", location}, {"path", resolved.string()}};
  });
}

// ---- files of a form, staged in a private folder ----------------------------------

// A private folder of the work folder, removed with everything in it when
// this object goes.
class PrivateFolder {
 public:
  // `mkdtemp` replaces the six X in place, so the pattern must be a writable string of its own;
  // the folder it makes is open to its owner only. If this throws, the destructor does not run,
  // and there is no new folder to remove.
  PrivateFolder(const std::filesystem::path& parent, std::string_view prefix) {
    core::create_private_directories(parent);
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) raise_os_error(errno, pattern);
    path_ = pattern;
  }
  // The form with an error code keeps a file error from throwing out of the destructor, which may
  // run while another exception is on its way. A folder that cannot be removed stays behind.
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the folder while the first object still uses it. Code that must end the
  // folder early holds it in a `unique_ptr`, as finish_replay_recording does.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// A form's one file written to `target` while it arrives, at most
// `max_bytes` (past it `too_large` raises), flushed and synced; the form's
// fields and the file's part. RequestValidationError when no `file` came.
struct ReceivedFile {
  MultipartForm form;
  MultipartPart part;
  std::uint64_t size = 0;
};

// Both callbacks refuse by throwing. `too_large` must not return, or the piece that passed the
// limit would still be written. `check_part` may be empty, and runs before the target file is
// created.
ReceivedFile receive_form_file(HttpRequest& request, const std::filesystem::path& target, std::uint64_t max_bytes,
                               const std::function<void()>& too_large,
                               const std::function<void(const MultipartPart&)>& check_part = {}) {
  ReceivedFile received;
  core::UniqueFd file;
  bool seen = false;
  received.form = read_multipart_form(request, max_bytes + FORM_FRAMING_BYTES, UPLOAD_FORM,
                                      [&](const MultipartPart& part) -> MultipartFileSink {
                                        if (part.name != "file" || seen) return {};
                                        seen = true;
                                        if (check_part) check_part(part);
                                        received.part = part;
                                        // `O_EXCL` with `O_CREAT` makes the open fail if anything
                                        // already lies at the target, a link included. Callers
                                        // must therefore pass a fresh name, which they do inside
                                        // their own PrivateFolder.
                                        file = core::open_file(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
                                        return MultipartFileSink{.data =
                                                                     [&](std::string_view bytes) {
                                                                       // The received size never exceeds the limit, so the
                                                                       // subtraction cannot wrap. At a limit of 10 with 10
                                                                       // bytes received, one more byte is greater than 0
                                                                       // and is refused.
                                                                       if (bytes.size() > max_bytes - received.size)
                                                                         too_large();
                                                                       core::write_all(file.get(), bytes);
                                                                       received.size += bytes.size();
                                                                     },
                                                                 .end = [] {}};
                                      });
  if (!seen) missing_form_file("file");
  // An empty file also gets here, with a size of 0. Both callers test for that and refuse it with
  // their own code.
  core::fsync_descriptor(file.get());
  return received;
}

// The lower-cased suffix of `name` (with its dot) when it is one of
// `allowed`, else `fallback`.
std::string suffix_among(const std::optional<std::string>& name, std::string_view default_name,
                         const std::vector<std::string_view>& allowed, std::string_view fallback) {
  // Only the last suffix counts: `take.one.MP4` gives `.mp4`, while `notes.txt` gives the
  // fallback. The default name stands in for a missing or empty one. Since the result equals one
  // of the caller's fixed strings, nothing else of the client's file name gets into a path.
  const std::filesystem::path path(name && !name->empty() ? *name : std::string(default_name));
  const std::string suffix = core::ascii_lower(path.extension().string());
  for (const auto candidate : allowed) {
    if (suffix == candidate) return suffix;
  }
  return std::string(fallback);
}

// ---- dictation -------------------------------------------------------------------

constexpr internal::FailureAnswer TRANSCRIPTION_FAILED{
    .status = 422,
    .code = "transcription_failed",
    .expected = ExpectedFailures::file | ExpectedFailures::value | ExpectedFailures::runtime};

core::Json transcribe_prompt(const MediaIntakeRouteServices& services, HttpRequest& request) {
  // Refused before a byte of the recording is read.
  try {
    models::require_transcription_available();
  } catch (const RuntimeError& error) {
    throw APIError(409, "local_transcription_unavailable", error.what());
  }
  // Lives until the function returns or throws, so the recording does not outlast the request
  // whichever way it ends.
  PrivateFolder folder(services.paths.work, ".dictation.");
  const auto check = [&](const MultipartPart& part) {
    // A part that names no type is let through, and so are two types that do not start with
    // `audio/`. Whether the bytes can be used is then found out by the transcription.
    const std::string media = core::ascii_lower(part.content_type.value_or(""));
    if (!media.empty() && !media.starts_with("audio/") && media != "video/webm" &&
        media != "application/octet-stream") {
      throw APIError(415, "unsupported_audio", "Record audio in a browser-supported format.");
    }
  };
  // The suffix comes from the part's name, known only once its headers are
  // read: the recording is written under a fixed name and renamed.
  const std::filesystem::path staged = folder.path() / "recording.part";
  const ReceivedFile received = receive_form_file(
      request, staged, MAX_DICTATION_BYTES,
      [] { throw APIError(413, "audio_too_large", "Keep dictation recordings under 64 MB."); }, check);
  if (received.size == 0) throw APIError(422, "empty_audio", "The recording contains no audio data.");
  const std::filesystem::path recording =
      folder.path() / ("recording" + suffix_among(received.part.filename, "recording.webm",
                                                  {".m4a", ".mp3", ".ogg", ".wav", ".mp4", ".webm"}, ".webm"));
  // Both names lie in the same folder, so the rename copies no data.
  core::rename_file(staged, recording);
  // Started after the upload is complete, so the time covers the transcription and not the
  // transfer. The steady clock is not disturbed when the system time is changed.
  const auto started = std::chrono::steady_clock::now();
  core::Json result =
      internal::answer_failures_as(TRANSCRIPTION_FAILED, [&] { return models::transcribe_audio(recording); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Rounded to milliseconds: 1.23456 becomes 1234.56, then 1235, then 1.235.
  result["request_seconds"] = std::round(seconds * 1000.0) / 1000.0;
  return result;
}

// ---- Replay ----------------------------------------------------------------------

constexpr internal::FailureAnswer REPLAY_FAILED{
    .status = 422,
    .code = "replay_recording_conversion_failed",
    .expected = ExpectedFailures::file | ExpectedFailures::value | ExpectedFailures::runtime};

HttpResponse finish_replay_recording(const MediaIntakeRouteServices& services, HttpRequest& request,
                                     std::int64_t max_bytes) {
  // Held by pointer so that it can be removed before the response is returned; on a failure the
  // pointer removes it as the function is left.
  auto folder = std::make_unique<PrivateFolder>(services.paths.work, ".replay-recording.");
  const std::filesystem::path staged = folder->path() / "source.part";
  const ReceivedFile received = receive_form_file(request, staged, static_cast<std::uint64_t>(max_bytes), [] {
    throw APIError(413, "recording_too_large", "Replay recording exceeds the 2 GB local conversion limit.");
  });
  if (received.size == 0) throw APIError(422, "empty_recording", "The Replay recording is empty.");
  // The suffix does more than name the file: convert_replay_recording_to_mov chooses the input
  // format by it. A name with another suffix is taken as `.webm`, and so is read as Matroska.
  const std::string suffix = suffix_among(received.part.filename, "replay.webm", {".m4v", ".mp4", ".webm"}, ".webm");
  const std::filesystem::path source = folder->path() / ("source" + suffix);
  core::rename_file(staged, source);
  // Only the exact text `standard` selects that quality; a missing or different value gives
  // `master`. The view points at one of two literals and not into the form.
  const auto quality = received.form.fields.find("quality");
  const std::string_view chosen =
      quality != received.form.fields.end() && quality->second == "standard" ? "standard" : "master";
  const std::filesystem::path movie = folder->path() / REPLAY_MOVIE_NAME;
  return internal::answer_failures_as(REPLAY_FAILED, [&] {
    convert_replay_recording_to_mov(source, movie, chosen);
    // Open and unlinked: the folder goes now, the movie's bytes with the
    // answer.
    HttpResponse response = temporary_file_download(movie, "video/quicktime", REPLAY_MOVIE_NAME);
    folder.reset();
    return response;
  });
}

// ---- feedback reports ---------------------------------------------------------------

constexpr std::size_t MAX_SCREENSHOTS = 4;
// 15 MiB: 15 × 1024 × 1024 = 15,728,640 bytes.
constexpr std::size_t MAX_SCREENSHOT_BYTES = 15'728'640;
// The report's form: its fields, the screenshots and room to refuse a fifth.
constexpr MultipartLimits REPORT_FORM{.max_parts = 16, .max_header_bytes = 8 * 1024, .max_field_bytes = 256 * 1024};

constexpr internal::FailureAnswer REPORT_FAILED{
    .status = 422,
    .code = "bug_report_failed",
    .expected = ExpectedFailures::file | ExpectedFailures::value | ExpectedFailures::type};

// After trimming and lower-casing, only `false`, `0`, `no`, `off` and empty text are off, so ` OFF
// ` is off and `2` is on. `absent` applies only when the field is missing; a field sent empty is
// off.
bool form_flag(const MultipartForm& form, const char* name, bool absent) {
  const auto found = form.fields.find(name);
  if (found == form.fields.end()) return absent;
  const std::string value = core::ascii_lower(core::strip_text(found->second));
  return !(value == "false" || value == "0" || value == "no" || value == "off" || value.empty());
}

core::Json create_bug_report(const MediaIntakeRouteServices& services, HttpRequest& request) {
  // The images are held in memory and not staged on disk. The form limit bounds them: four times
  // 15 MiB plus 2 MiB for the rest, 65,011,712 bytes in all.
  std::vector<std::string> screenshots;
  // Each screenshot is judged on its headers, before its bytes: a fifth one
  // or another type is refused unread; one past the size, once it passes it.
  const MultipartForm form =
      read_multipart_form(request, MAX_SCREENSHOTS * MAX_SCREENSHOT_BYTES + 2 * 1024 * 1024, REPORT_FORM,
                          [&](const MultipartPart& part) -> MultipartFileSink {
                            if (part.name != "screenshots") return {};
                            if (screenshots.size() == MAX_SCREENSHOTS) {
                              throw APIError(422, "too_many_screenshots", "Attach no more than 4 screenshots");
                            }
                            const std::string media = core::ascii_lower(part.content_type.value_or(""));
                            if (!media.empty() && !media.starts_with("image/")) {
                              throw APIError(415, "unsupported_screenshot", "Bug report attachments must be images");
                            }
                            // A later `emplace_back` may move the strings and end this reference.
                            // That does no harm, because the parts of a form follow one another
                            // and this sink is done before the next one is made.
                            std::string& bytes = screenshots.emplace_back();
                            return MultipartFileSink{.data =
                                                         [&bytes](std::string_view piece) {
                                                           // The stored size never passes the limit, so the
                                                           // subtraction cannot wrap. The test comes before the
                                                           // append, so the piece that goes over is not kept.
                                                           if (piece.size() > MAX_SCREENSHOT_BYTES - bytes.size()) {
                                                             throw APIError(413, "screenshot_too_large",
                                                                            "Keep each screenshot under 15 MB");
                                                           }
                                                           bytes.append(piece);
                                                         },
                                                     .end = [] {}};
                          });
  diagnostics::FeedbackReportFields fields;
  // A missing field reads as empty text, so a report may carry a bug, a suggestion, both or
  // neither as far as this function is concerned.
  const auto text_field = [&](const char* name) {
    const auto found = form.fields.find(name);
    return found == form.fields.end() ? std::string() : found->second;
  };
  fields.bug_description = text_field("bug_description");
  fields.suggestion_description = text_field("suggestion_description");
  fields.include_device_info = form_flag(form, "include_device_info", true);
  fields.screenshots = std::move(screenshots);
  fields.app_version = std::string(core::BUILD_ID);
  const std::filesystem::path archive = internal::answer_failures_as(REPORT_FAILED, [&] {
    // This flag governs the journal alone; the settings, the video capabilities and the job
    // records below are added either way. The journal is loaded once, and that same pointer is
    // tested and used; without one the report is built all the same.
    if (form_flag(form, "include_diagnostics", true)) {
      if (const auto journal = services.diagnostics.load()) fields.diagnostics = journal->support_snapshot();
    }
    fields.config = services.config_store.public_form();
    fields.capabilities = core::Json{{"video", media::capability_report()}};
    if (const auto queue = services.jobs.load()) {
      for (const auto& record : queue->list()) {
        const std::string status = core::text_or_empty(record, "status");
        // Only jobs that ended badly or early are copied into the report. A record without a
        // status reads as empty text and is left out.
        if (status == "failed" || status == "partial" || status == "cancelled") fields.recent_errors.push_back(record);
      }
    }
    return diagnostics::build_report_archive(fields);
  });
  bool revealed = true;
  try {
    services.native_desktop.reveal_in_finder(archive);
  } catch (const std::exception&) {
    revealed = false;  // the report is written all the same
  }
  return core::Json{{"archive", archive.string()}, {"revealed", revealed}};
}

}  // namespace

// FFmpeg's `matroska` reader also takes WebM, and its `mov` reader takes MP4 and M4V. The suffix
// must come with its dot and in lower case: `.WEBM` would give `mov`.
std::string_view replay_input_format(std::string_view suffix) { return suffix == ".webm" ? "matroska" : "mov"; }

// Leaves a finished movie at `target` or throws a RuntimeError that carries FFmpeg's last error
// line. The first video stream is required, while sound is optional: the `?` in `0:a?` lets a
// silent recording through. An existing target is overwritten.
void convert_replay_recording_to_mov(const std::filesystem::path& source, const std::filesystem::path& target,
                                     std::string_view quality) {
  const std::filesystem::path ffmpeg = media::resolve_tool("ffmpeg");
  const std::string suffix = core::ascii_lower(source.extension().string());
  // The container is forced and only local files may be opened: ffmpeg's
  // guess would take a playlist sent as ".webm" and read what it names.
  std::vector<std::string> argv = {ffmpeg.string(),
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-protocol_whitelist",
                                   "file",
                                   "-f",
                                   std::string(replay_input_format(suffix)),
                                   "-i",
                                   source.string(),
                                   "-map",
                                   "0:v:0",
                                   "-map",
                                   "0:a?"};
  // Any quality other than `standard` takes this branch: ProRes video in ten-bit 4:2:2 with
  // uncompressed 24-bit sound, whatever the source container is.
  if (quality != "standard") {
    for (const char* arg : {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le", "-c:a", "pcm_s24le"}) {
      argv.emplace_back(arg);
    }
  } else if (suffix == ".mp4" || suffix == ".m4v") {
    // MP4 and M4V are close relatives of the MOV container, so the streams are copied as they are,
    // with no encoding time and no loss.
    argv.insert(argv.end(), {"-c", "copy"});
  } else {
    // For `standard`, a source that is not MP4 or M4V is encoded again. The encoder's arguments
    // depend on the FFmpeg found, while the pixel format and the AAC sound are fixed here.
    for (auto& arg : media::video_encoding_args(ffmpeg, media::EncodingRequest{.quality = 12, .preset = "slow"})) {
      argv.push_back(std::move(arg));
    }
    for (const char* arg : {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "320k"}) argv.emplace_back(arg);
  }
  // The target has to be last, because FFmpeg applies output options to the file name that follows
  // them. `+faststart` moves the movie's index to the front once it is written.
  argv.insert(argv.end(), {"-movflags", "+faststart", target.string()});
  // Keeping the end of the error text matters, as the message thrown below is taken from its last
  // line.
  const media::MediaProcessResult result = media::run_media_process(
      argv, media::MediaProcessOptions{
                .overflow = media::MediaProcessOptions::Overflow::KEEP_LAST,
                .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(REPLAY_CONVERSION_LIMIT),
                .discard_output = true});
  // An exit code of 0 is not enough; the movie must also exist and hold bytes. The forms with an
  // error code make a missing file count as not produced instead of throwing a file error here.
  std::error_code error;
  const bool produced =
      std::filesystem::is_regular_file(target, error) && std::filesystem::file_size(target, error) > 0;
  if (result.exit_code == 0 && produced) return;
  // Stripped before the search, because a closing newline would otherwise leave nothing after it.
  // An error text of two lines, `a` and `b`, ends as `b`; text without a newline is used whole.
  std::string last_line = core::strip_text(result.error);
  if (const auto newline = last_line.rfind('\n'); newline != std::string::npos)
    last_line = last_line.substr(newline + 1);
  last_line = core::strip_text(last_line);
  throw RuntimeError(last_line.empty() ? "FFmpeg did not produce a MOV file." : last_line);
}

// `jobs` and `diagnostics` are passed on without being required: create_bug_report loads each and
// does without it when there is none.
MediaIntakeRouteServices media_intake_route_services_of(AppState& state) {
  return {.paths = required_service(state.paths, "profile paths"),
          .config_store = required_service(state.config_store, "settings store"),
          .native_desktop = required_service(state.native_desktop, "native desktop"),
          .http_client = required_service(state.http_client, "HTTP client"),
          .jobs = state.jobs,
          .diagnostics = state.diagnostics};
}

void register_media_intake_routes(Router& router, const RouteServicesSlot& route_services_slot,
                                  MediaIntakeRouteOptions options) {
  const auto services = route_services_slot.family(&media_intake_route_services_of);
  // The options are copied into the handler, since it runs long after registration has returned.
  router.post("/api/uploads", [services, options](HttpRequest& request) {
    const auto running = services->running();
    const core::Json record = answer_intake_failures(
        UPLOAD_FAILED, [&] { return receive_upload(running->paths.uploads, request, options.max_upload_bytes); });
    return json_response(200, core::to_compact_json(record));
  });
  router.post("/api/files/reveal", [services](HttpRequest& request) {
    const auto running = services->running();
    return json_response(200, core::to_compact_json(reveal_user_files(*running, json_object_body(request))));
  });
  router.post("/api/transcribe", [services](HttpRequest& request) {
    const auto running = services->running();
    return json_response(200, core::to_compact_json(transcribe_prompt(*running, request)));
  });
  router.post("/api/bug-report", [services](HttpRequest& request) {
    const auto running = services->running();
    return json_response(200, core::to_compact_json(create_bug_report(*running, request)));
  });
  router.post("/api/import/weave-media", [services](HttpRequest& request) {
    const auto running = services->running();
    const core::Json body = json_object_body(request);
    const core::Json* items = find_member(body, "items");
    // A missing `items` and one that is not a list get the same refusal, before anything is
    // fetched.
    if (items == nullptr || !items->is_array()) {
      throw APIError(422, "invalid_weave_media", "Weave media items must be a list.");
    }
    // The imported files go to the same uploads folder that `/api/uploads` fills.
    const core::Json answer = internal::answer_coded_failures_of<providers::RemoteMediaImportError>(
        422, [&] { return providers::import_weave_media(*items, running->paths.uploads, &running->http_client); });
    return json_response(200, core::to_compact_json(answer));
  });
  // Shares its size limit with `/api/uploads`, so changing that option changes both; dictation has
  // a limit of its own.
  router.post("/api/replay/recording/mov", [services, options](HttpRequest& request) {
    const auto running = services->running();
    return finish_replay_recording(*running, request, options.max_upload_bytes);
  });
}

}  // namespace tessary::server
