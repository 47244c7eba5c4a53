/*
 * Builds a feedback report from the user's texts, settings, job outcomes, optional device and
 * diagnostics data, and screenshots, either as a folder or as a zip archive. Both entry points go
 * through build_report_in, which checks the texts, picks a root, creates an owner-only folder and
 * writes report.json, report.txt and re-encoded PNG files. Structured input is copied through
 * lists of permitted fields, and the readable text is made from that filtered JSON. For an archive
 * the folder is built in a temporary place, packed by write_zip into the chosen root and then
 * removed.
 */
#include "diagnostics/feedback_report.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zip.h>

#include "core/file_primitives.hpp"
#include "core/json_members.hpp"
#include "core/path_rules.hpp"
#include "core/random_ids.hpp"
#include "core/text_rules.hpp"
#include "diagnostics/device_facts.hpp"
#include "diagnostics/diagnostics_rules.hpp"
#include "image_io/image_decode.hpp"
#include "image_io/image_header.hpp"
#include "image_io/opencv_codecs.hpp"
#include "image_io/pixel_convert.hpp"

namespace tessary::diagnostics {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Texts carried by FeedbackReportError. The limits in them are written by hand, so a change to the
// section, screenshot size or pixel constants needs the same change here.
constexpr const char* NO_WRITABLE_FOLDER = "Kiv could not find a writable folder for the report";
constexpr const char* DESCRIBE = "Describe a bug or suggestion";
constexpr const char* SECTION_TOO_LONG = "Keep each report section under 6,000 characters";
constexpr const char* BAD_SCREENSHOT_SIZE = "Each screenshot must be a non-empty image under 15 MB";
constexpr const char* SCREENSHOT_TOO_LARGE = "Each screenshot must be at most 100 megapixels";
constexpr const char* SCREENSHOT_UNREADABLE = "A screenshot is not an image Kiv can read";

// Events read from a snapshot before the extract picks its records.
constexpr std::size_t MAX_SNAPSHOT_EVENTS_READ = 2000;

// ---- the user's folders ---------------------------------------------------

fs::path home_folder(const ReportEnvironment& environment) {
  return environment.home.empty() ? core::home_directory() : environment.home;
}

fs::path config_folder(const ReportEnvironment& environment, const fs::path& home) {
  if (!environment.config_home.empty()) return environment.config_home;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and the default
  // under the home folder is used.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  return home / ".config";
}

// The value of one entry of user-dirs.dirs ("$HOME/Desktop" or an absolute
// path, in double quotes); the last entry of a key wins, as when the file is
// sourced by a shell.
std::optional<fs::path> xdg_user_dir(const fs::path& config_home, const fs::path& home, std::string_view key) {
  std::string text;
  try {
    // A file that is absent, unreadable or refused by the 64 KiB limit counts as having no entry,
    // so the caller falls back to its default folder name.
    text = core::read_file(config_home / "user-dirs.dirs", core::Links::follow, 64u * 1024u);
  } catch (...) {
    return std::nullopt;
  }
  std::optional<fs::path> found;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string line = core::strip_text(rest.substr(0, end));
    // On the last line end is npos; setting rest to empty ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty() || line[0] == '#') continue;
    // The key must be followed directly by "=", so "XDG_DESKTOP_DIR_OLD=" does not match a search
    // for "XDG_DESKTOP_DIR".
    if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = std::string_view(line).substr(key.size() + 1);
    if (value.size() < 2 || value.front() != '"') continue;
    std::string unquoted;
    bool closed = false;
    for (std::size_t i = 1; i < value.size(); ++i) {
      // A backslash makes the next character literal, so an escaped quote does not close the
      // value.
      if (value[i] == '\\' && i + 1 < value.size()) {
        unquoted.push_back(value[++i]);
      } else if (value[i] == '"') {
        closed = true;
        break;
      } else {
        unquoted.push_back(value[i]);
      }
    }
    // A value without its closing quote is skipped and leaves an earlier valid entry in force.
    if (!closed) continue;
    // The check after the fifth character keeps a different variable such as "$HOMEDIR" from being
    // read as "$HOME".
    if (unquoted.compare(0, 5, "$HOME") == 0 && (unquoted.size() == 5 || unquoted[5] == '/')) {
      // "$HOME/Desk" leaves "/Desk". The slashes must go before joining, because home / "/Desk"
      // would discard home and yield the absolute path "/Desk".
      std::string tail = unquoted.substr(5);
      while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
      found = tail.empty() ? home : home / tail;
    } else if (!unquoted.empty() && unquoted.front() == '/') {
      found = fs::path(unquoted);
    }
  }
  return found;
}

// Testing a candidate has a side effect: missing folders are created. Any failure answers false,
// which lets choose_report_root go on to the next candidate.
bool usable_root(const fs::path& candidate) {
  if (candidate.empty()) return false;
  std::error_code error;
  fs::create_directories(candidate, error);
  if (error) return false;
  struct stat info {};
  // lstat looks at the entry itself, so a candidate that is a symbolic link is refused even when
  // it points to a writable folder.
  if (::lstat(candidate.c_str(), &info) != 0) return false;
  if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return false;
  return ::access(candidate.c_str(), W_OK) == 0;
}

// ---- report parts ---------------------------------------------------------

std::tm local_now(const ReportEnvironment& environment) {
  if (environment.local_time) return environment.local_time();
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  return parts;
}

// tm_year counts from 1900 and tm_mon from 0, hence the additions. The time is written without
// colons, 09:05:02 as "090502", since the stamp becomes part of a folder name.
std::string stamp_text(const std::tm& parts) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}{:02d}{:02d}", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

// A time of a job summary: any finite JSON number, else 0. Summaries come from
// the job queue and, through it, from stored records; one odd value must not
// break the whole report.
double job_time(const Json& entry, const char* name) {
  const auto* it = core::find_member(entry, name);
  if (it == nullptr || !it->is_number()) return 0.0;
  const double value = number_value(*it);
  return std::isfinite(value) ? value : 0.0;
}

// Copies by permitted key rather than removing unwanted ones, so a setting added elsewhere stays
// out of reports until it is listed in SAFE_CONFIG_KEYS.
Json safe_config(const Json& config) {
  Json safe = Json::object();
  if (!config.is_object()) return safe;
  for (std::string_view key : SAFE_CONFIG_KEYS) {
    const auto it = config.find(std::string(key));
    if (it != config.end()) safe[std::string(key)] = *it;
  }
  return safe;
}

// Applies the same kind of key list one level down. A capability that is absent or not an object
// is left out, while an object without any listed key yields an empty object.
Json safe_capabilities(const Json& capabilities) {
  Json safe = Json::object();
  if (!capabilities.is_object()) return safe;
  for (const char* name : {"video", "ffmpeg"}) {
    const auto entry = capabilities.find(name);
    if (entry == capabilities.end() || !entry->is_object()) continue;
    Json facts = Json::object();
    for (std::string_view key : SAFE_CAPABILITY_KEYS) {
      const auto it = entry->find(std::string(key));
      if (it != entry->end()) facts[std::string(key)] = *it;
    }
    safe[name] = std::move(facts);
  }
  return safe;
}

// ---- the diagnostics extract ----------------------------------------------

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_name_char(char c) noexcept { return is_ascii_alnum(c) || c == '_' || c == '.' || c == ':' || c == '-'; }

// 1 to `length` characters of letters, digits, "_", ".", ":" or "-", the first
// a letter or digit (`letter_first` asks for a letter).
bool is_extract_name(const Json& value, std::size_t length, bool letter_first) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > length) return false;
  const char first = text.front();
  if (letter_first ? !((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')) : !is_ascii_alnum(first)) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), is_name_char);
}

// The extract's value for one field, or nothing when it fails its rule.
std::optional<Json> extract_value(const std::string& name, const Json& value) {
  const auto keep = [&](bool passes) { return passes ? std::optional<Json>(value) : std::nullopt; };
  if (name == "job_id" || name == "request_id" || name == "session_id") return keep(is_extract_name(value, 128, false));
  if (name == "kind" || name == "lane" || name == "event" || name == "stage" || name == "build_id") {
    return keep(is_extract_name(value, 80, true));
  }
  if (name == "target_ref" || name == "graph_ref" || name == "node_ref" || name == "node_type" ||
      name == "provider_ref") {
    return keep(is_reference(value));
  }
  if (name == "provider") return keep(is_known_provider(value));
  if (name == "provider_outcome") return keep(is_provider_outcome(value));
  if (name == "http_status") return keep(is_integer_between(value, 100, 599));
  if (name == "error_type") return keep(is_error_class(value));
  if (name == "route") return keep(value.is_string() && is_route(value.get_ref<const std::string&>()));
  if (name == "method") return keep(value.is_string() && is_http_method(value.get_ref<const std::string&>()));
  // Two meanings share this name: an HTTP status number or a lifecycle word. Readers of an extract
  // must therefore expect either a number or a string.
  if (name == "status") return keep(is_integer_between(value, 100, 599) || is_lifecycle_status(value));
  if (name == "timestamp" || name == "monotonic_ms" || name == "created_at" || name == "updated_at" ||
      name == "submitted_at") {
    return keep(is_time(value));
  }
  if (name == "duration_ms" || name == "provider_duration_ms") return keep(is_duration(value));
  if (name == "spend_usd") return keep(is_spend(value));
  if (name == "artifact_count") return keep(is_count(value));
  if (name == "paid_submitted") return keep(value.is_boolean());
  if (name == "artifact_ids") {
    if (!value.is_array()) return std::nullopt;
    Json ids = Json::array();
    // The cap applies before the filter: entries past it are not looked at, even when earlier ones
    // are rejected. The result can be an empty array, which is still kept as a value.
    const std::size_t count = std::min(value.size(), MAX_DIAGNOSTIC_ARTIFACT_IDS);
    for (std::size_t i = 0; i < count; ++i) {
      if (is_reference(value[i])) ids.push_back(value[i]);
    }
    return ids;
  }
  return std::nullopt;
}

// The members an event may contribute to the extract; anything else in the entry is dropped by
// copy_fields. "event" itself is required, as diagnostics_extract discards a copy without it.
constexpr const char* EVENT_FIELDS[] = {"event",          "timestamp",      "monotonic_ms",
                                        "created_at",     "session_id",     "build_id",
                                        "stage",          "duration_ms",    "status",
                                        "error_type",     "request_id",     "route",
                                        "method",         "job_id",         "kind",
                                        "lane",           "target_ref",     "graph_ref",
                                        "node_ref",       "node_type",      "spend_usd",
                                        "paid_submitted", "artifact_count", "provider_duration_ms",
                                        "provider",       "provider_ref",   "provider_outcome",
                                        "http_status"};

// The same for stored jobs, where "job_id" is the member a copy must have to be kept.
constexpr const char* JOB_FIELDS[] = {"job_id",
                                      "kind",
                                      "lane",
                                      "request_id",
                                      "target_ref",
                                      "graph_ref",
                                      "node_ref",
                                      "node_type",
                                      "status",
                                      "created_at",
                                      "updated_at",
                                      "spend_usd",
                                      "paid_submitted",
                                      "submitted_at",
                                      "artifact_count",
                                      "artifact_ids",
                                      "error_type",
                                      "duration_ms",
                                      "provider_duration_ms",
                                      "provider",
                                      "provider_ref",
                                      "provider_outcome",
                                      "http_status"};

// N is deduced from the array, so the field lists can grow without a separate count. A field that
// is missing or fails its rule is left out silently and does not reject the entry.
template <std::size_t N>
Json copy_fields(const Json& entry, const char* const (&fields)[N]) {
  Json copy = Json::object();
  for (const char* field : fields) {
    const auto it = entry.find(field);
    if (it == entry.end()) continue;
    if (auto value = extract_value(field, *it)) copy[field] = std::move(*value);
  }
  return copy;
}

// ---- screenshots ----------------------------------------------------------

// Removes a file when the scope ends, whatever happened.
std::string screenshot_png(const fs::path& folder, const std::string& bytes) {
  // Checked before anything touches the disk, so an empty or oversized upload creates no temporary
  // file.
  if (bytes.empty() || bytes.size() > MAX_SCREENSHOT_BYTES) throw FeedbackReportError(BAD_SCREENSHOT_SIZE);
  // The decoders read from a file; the copy lives in the private report folder
  // only while it is decoded.
  core::TemporaryFile source = core::create_temporary_file(folder, ".screenshot-", ".source");
  core::write_all(source.fd.get(), bytes);
  source.fd.close();

  std::optional<image_io::ImageHeader> header;
  image_io::DecodedSource decoded;
  try {
    // The header is read first so that the dimensions can be refused before the full decode has to
    // allocate memory for the pixels.
    header = image_io::read_image_header(source.path);
    if (!header) throw FeedbackReportError(SCREENSHOT_UNREADABLE);
    // Each side is bounded before the two are multiplied, and short-circuit evaluation keeps huge
    // operands out of the product. A 20,000 by 6,000 image passes both side tests but has 120
    // million pixels, above the 100 megapixels the message names.
    if (header->width <= 0 || header->height <= 0 || header->width > MAX_SCREENSHOT_PIXELS ||
        header->height > MAX_SCREENSHOT_PIXELS || header->width * header->height > MAX_SCREENSHOT_PIXELS) {
      throw FeedbackReportError(SCREENSHOT_TOO_LARGE);
    }
    decoded = image_io::read_source(source.path);
  } catch (const FeedbackReportError&) {
    // Passed on unchanged ahead of the broader handlers, so the specific text chosen above is
    // kept.
    throw;
  } catch (const Error& error) {
    // Decoder errors of the application keep their message but change type, so the caller sees
    // them as a problem with the report's input.
    throw FeedbackReportError(error.message());
  } catch (const cv::Exception&) {
    throw FeedbackReportError(SCREENSHOT_UNREADABLE);
  }

  cv::Mat bgra = image_io::mat_view(decoded.pixels);
  cv::Mat bgra8;
  if (bgra.depth() == CV_16U) {
    // Maps the 16-bit range exactly onto 8 bits: 65535 / 257 = 255 and 514 / 257 = 2. Dividing by
    // 256 would instead make full white 255.996 and rely on saturation.
    bgra.convertTo(bgra8, CV_8U, 1.0 / 257.0);
  } else {
    // Assigning a cv::Mat shares the pixel buffer, so 8-bit images are not copied here.
    bgra8 = bgra;
  }
  // Only a real alpha band survives: palette transparency becomes opaque RGB.
  cv::Mat encoded_source;
  if (header->has_alpha) {
    encoded_source = bgra8;
  } else {
    cv::cvtColor(bgra8, encoded_source, cv::COLOR_BGRA2BGR);
  }
  std::vector<uchar> png;
  // PNG is lossless, so level 9 costs time but no quality. The file is encoded from pixels alone,
  // so metadata in the uploaded image is not carried over.
  if (!image_io::imencode(".png", encoded_source, png, {cv::IMWRITE_PNG_COMPRESSION, 9})) {
    throw RuntimeError("Could not encode the screenshot");
  }
  return std::string(png.begin(), png.end());
}

// Writes one part of the report. The permissions are tightened after the file has its final name;
// until then the enclosing folder, created with mode 0700, keeps other users out.
void write_private_text(const fs::path& target, const std::string& text) {
  core::AtomicWriteOptions options;
  options.sync_directory = false;
  core::write_file_atomic(target, text, options);
  core::restrict_file_to_owner(target);
}

// ---- the report folder ----------------------------------------------------

fs::path build_report_in(const FeedbackReportFields& fields, const std::optional<fs::path>& destination,
                         const ReportEnvironment& environment) {
  const std::string bug = core::strip_text(fields.bug_description);
  const std::string suggestion = core::strip_text(fields.suggestion_description);
  if (bug.empty() && suggestion.empty()) throw FeedbackReportError(DESCRIBE);
  // Lengths are measured after trimming and in code points, so accented or non-Latin text is not
  // charged for its extra UTF-8 bytes.
  if (core::code_point_length(bug) > MAX_REPORT_SECTION_CHARS ||
      core::code_point_length(suggestion) > MAX_REPORT_SECTION_CHARS) {
    throw FeedbackReportError(SECTION_TOO_LONG);
  }

  const std::string stamp = stamp_text(local_now(environment));
  const fs::path root = choose_report_root(destination, environment);
  // The stamp has a resolution of one second; the random suffix separates reports made within the
  // same second.
  const fs::path folder = root / ("Kiv Feedback Report " + stamp + " " + core::random_hex(3));
  // mkdir fails if the name already exists, so a report is not mixed into an earlier folder. Mode
  // 0700 applies from the moment of creation, leaving no interval with wider access.
  if (::mkdir(folder.c_str(), 0700) != 0) raise_os_error(errno, "Could not create the report folder");
  core::restrict_directory_to_owner(folder);

  Json report = Json::object();
  report["bug"] = bug;
  report["suggestion"] = suggestion;
  report["app_version"] = fields.app_version;
  report["created_at"] = stamp;
  report["config"] = safe_config(fields.config);
  report["capabilities"] = safe_capabilities(fields.capabilities);
  Json outcomes = Json::array();
  if (fields.recent_errors.is_array()) {
    // Takes entries from the front of the list, unlike diagnostics_extract, which keeps the tail.
    // An entry that is not an object still uses up one of the places.
    const std::size_t count = std::min(fields.recent_errors.size(), MAX_RECENT_JOB_OUTCOMES);
    for (std::size_t i = 0; i < count; ++i) {
      if (fields.recent_errors[i].is_object()) outcomes.push_back(recent_job_outcome(fields.recent_errors[i]));
    }
  }
  report["recent_errors"] = std::move(outcomes);
  // Without the user's consent flag the facts are not even gathered, and the member is absent
  // rather than empty.
  if (fields.include_device_info) {
    report["device"] = environment.device_facts ? environment.device_facts() : gather_device_facts();
  }
  if (fields.diagnostics && fields.diagnostics->is_object()) {
    report["diagnostics"] = diagnostics_extract(*fields.diagnostics);
  }

  write_private_text(folder / "report.json", core::to_indented_json(sorted_keys(report), {.trailing_newline = true}));
  // Made from the already filtered report, not from fields, so the readable text cannot reveal a
  // value that was kept out of the JSON.
  write_private_text(folder / "report.txt", report_text(report));

  // Screenshots beyond the limit are ignored without an error. One that cannot be used throws and
  // ends the whole report.
  const std::size_t count = std::min(fields.screenshots.size(), MAX_SCREENSHOTS);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string png = screenshot_png(folder, fields.screenshots[i]);
    // Numbers start at 1 and are padded to two digits, so the name order used by write_zip matches
    // the order in which the screenshots were given.
    const fs::path target = folder / fmt::format("screenshot-{:02d}.png", i + 1);
    write_private_text(target, png);
  }
  return folder;
}

// ---- the archive ----------------------------------------------------------

void write_zip(const fs::path& target, const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // symlink_status does not follow links, so links and subfolders are left out and only the
    // regular files of the folder are packed.
    if (entry.symlink_status().type() == fs::file_type::regular) names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting gives the archive a stable one.
  std::sort(names.begin(), names.end());

  int open_error = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
  if (archive == nullptr) throw OSError("Could not create the report archive");
  try {
    for (const std::string& name : names) {
      const fs::path path = folder / name;
      // libzip reads the data when the archive is closed, so the files must stay in place until
      // zip_close returns.
      zip_source_t* source = zip_source_file(archive, path.c_str(), 0, 0);
      if (source == nullptr) throw OSError("Could not read a report file");
      const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // A successful zip_file_add hands the source over to the archive. After a failure it still
        // belongs to the caller and has to be freed here.
        zip_source_free(source);
        throw OSError("Could not add a report file to the archive");
      }
      if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
        throw OSError("Could not compress the report archive");
      }
    }
    // This is where the archive is really written. A failed zip_close leaves the handle open, so
    // zip_strerror can still read it and the handler below must discard it; a successful one frees
    // the handle, and nothing afterwards can throw.
    if (zip_close(archive) != 0)
      throw OSError(std::string("Could not write the report archive: ") + zip_strerror(archive));
  } catch (...) {
    zip_discard(archive);
    throw;
  }
}

// A private folder in the temporary area, removed with everything in it when
// the scope ends (the walk does not follow links).
struct TemporaryFolder {
  fs::path path;
  explicit TemporaryFolder(const fs::path& parent) {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
    // holds the real name. The folder is created with mode 0700.
    std::string pattern = (parent / "kiv-feedback-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) raise_os_error(errno, "Could not create a temporary folder");
    path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code error;
    // Runs during exception unwinding too, so a rejected screenshot leaves no half-built report
    // behind. The error_code overload reports a failed removal without throwing from the
    // destructor.
    fs::remove_all(path, error);
  }
  // A copy would remove the same folder a second time, possibly while the other owner still uses
  // it.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
};

// Strings are shown without JSON quotes and null as "Unavailable"; integers, booleans and
// containers use their compact JSON form.
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "Unavailable";
  if (value.is_number_float()) return core::format_json_float(value.get<double>());
  return core::to_compact_json(value);
}

// Elements must be objects whose "event", if present, is a string, because value() throws
// otherwise. The extract made by diagnostics_extract meets this.
std::size_t count_events(const Json& events, const std::function<bool(const std::string&)>& match) {
  std::size_t count = 0;
  if (!events.is_array()) return 0;
  for (const Json& event : events) {
    if (match(event.value("event", std::string()))) ++count;
  }
  return count;
}

}  // namespace

// Lists the places to try in order of preference: the requested destination, the desktop, then the
// documents folder. Without a known home folder only the destination can remain, and the list may
// be empty.
std::vector<fs::path> report_root_candidates(const std::optional<fs::path>& destination,
                                             const ReportEnvironment& environment) {
  std::vector<fs::path> candidates;
  if (destination && !destination->empty()) candidates.push_back(*destination);
  const fs::path home = home_folder(environment);
  if (home.empty()) return candidates;
  const fs::path config_home = config_folder(environment, home);
  candidates.push_back(xdg_user_dir(config_home, home, "XDG_DESKTOP_DIR").value_or(home / "Desktop"));
  candidates.push_back(xdg_user_dir(config_home, home, "XDG_DOCUMENTS_DIR").value_or(home / "Documents"));
  return candidates;
}

// Takes the first usable candidate, so a requested destination that cannot be written falls
// through to the desktop instead of failing. The error is raised when no candidate is left.
fs::path choose_report_root(const std::optional<fs::path>& destination, const ReportEnvironment& environment) {
  for (const fs::path& candidate : report_root_candidates(destination, environment)) {
    if (usable_root(candidate)) return candidate;
  }
  throw FeedbackReportError(NO_WRITABLE_FOLDER);
}

Json recent_job_outcome(const Json& entry) {
  Json outcome = Json::object();
  std::string status;
  if (auto it = entry.find("status"); it != entry.end() && it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    // Any other status, including a missing one, is reported as an empty string.
    if (text == "failed" || text == "partial" || text == "cancelled") status = text;
  }
  std::string error_class;
  if (auto it = entry.find("error"); it != entry.end() && it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    // Keeps the part before the first colon: "ValueError: bad token" gives "ValueError", and the
    // message is dropped. Without a colon the whole text is passed on, and reduce_error_type_text
    // decides whether it counts as an error type.
    const std::string head = core::strip_text(std::string_view(text).substr(0, text.find(':')));
    error_class = reduce_error_type_text(head).value_or("");
  }
  outcome["status"] = status;
  outcome["error_class"] = error_class;
  outcome["created_at"] = job_time(entry, "created_at");
  outcome["updated_at"] = job_time(entry, "updated_at");
  return outcome;
}

// Expects snapshot lists ordered from oldest to newest, since the tail is taken as the most recent
// part. A missing or malformed list gives an empty array, so "events" and "jobs" are present in
// the result either way.
Json diagnostics_extract(const Json& snapshot) {
  Json extract = Json::object();
  Json candidates = Json::array();
  if (const auto events = snapshot.find("events"); events != snapshot.end() && events->is_array()) {
    // Bounds the work on a large snapshot: with 2,500 events the first 500 are skipped and reading
    // starts at index 500.
    const std::size_t start = events->size() > MAX_SNAPSHOT_EVENTS_READ ? events->size() - MAX_SNAPSHOT_EVENTS_READ : 0;
    for (std::size_t i = start; i < events->size(); ++i) {
      const Json& entry = (*events)[i];
      if (!entry.is_object()) continue;
      Json copy = copy_fields(entry, EVENT_FIELDS);
      if (copy.contains("event")) candidates.push_back(std::move(copy));
    }
  }
  // The newest requests and the newest other events, each half of the quota.
  std::vector<bool> chosen(candidates.size(), false);
  std::size_t requests = 0;
  std::size_t others = 0;
  // The two quotas are separate, so a flood of requests cannot push out the other events; unused
  // places in one are not given to the other.
  const std::size_t other_quota = MAX_DIAGNOSTIC_EVENTS - MAX_DIAGNOSTIC_REQUEST_EVENTS;
  // Walks from newest to oldest. The decrement sits inside the test because the index is unsigned:
  // it visits size - 1 down to 0, and an empty list does not enter the loop.
  for (std::size_t i = candidates.size(); i-- > 0;) {
    if (candidates[i]["event"] == "request") {
      if (requests < MAX_DIAGNOSTIC_REQUEST_EVENTS) chosen[i] = true, ++requests;
    } else if (others < other_quota) {
      chosen[i] = true, ++others;
    }
  }
  Json events = Json::array();
  // The second pass runs forwards, so the chosen events return to their original order.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (chosen[i]) events.push_back(std::move(candidates[i]));
  }
  extract["events"] = std::move(events);

  Json jobs = Json::array();
  if (const auto stored = snapshot.find("jobs"); stored != snapshot.end() && stored->is_array()) {
    // The limit is applied before the entries are checked, so a rejected job in the tail is not
    // replaced by an older one.
    const std::size_t start = stored->size() > MAX_DIAGNOSTIC_JOBS ? stored->size() - MAX_DIAGNOSTIC_JOBS : 0;
    for (std::size_t i = start; i < stored->size(); ++i) {
      const Json& entry = (*stored)[i];
      if (!entry.is_object()) continue;
      Json copy = copy_fields(entry, JOB_FIELDS);
      if (copy.contains("job_id")) jobs.push_back(std::move(copy));
    }
  }
  extract["jobs"] = std::move(jobs);

  for (const char* name : {"session_id", "build_id"}) {
    if (const auto it = snapshot.find(name); it != snapshot.end()) {
      if (auto value = extract_value(name, *it)) extract[name] = std::move(*value);
    }
  }
  return extract;
}

// Renders the report as plain text. Members are read with defaults and sections without data are
// skipped, so a report without device facts or diagnostics still gives a valid text.
std::string report_text(const Json& report) {
  std::vector<std::string> lines;
  lines.emplace_back("Kiv Feedback Report");
  lines.push_back("Version " + report.value("app_version", std::string()) + "   " +
                  report.value("created_at", std::string()));
  lines.emplace_back("");
  const std::string bug = report.value("bug", std::string());
  if (!bug.empty()) lines.insert(lines.end(), {"Bug", bug, ""});
  const std::string suggestion = report.value("suggestion", std::string());
  if (!suggestion.empty()) lines.insert(lines.end(), {"Suggestion", suggestion, ""});
  if (const auto device = report.find("device"); device != report.end() && device->is_object()) {
    lines.emplace_back("Device");
    // Follows the order of the key list, not that of the JSON object, and prints just the listed
    // facts.
    for (std::string_view key : DEVICE_FACT_KEYS) {
      const auto it = device->find(std::string(key));
      if (it != device->end()) lines.push_back("  " + std::string(key) + ": " + value_text(*it));
    }
    lines.emplace_back("");
  }
  if (const auto outcomes = report.find("recent_errors");
      outcomes != report.end() && outcomes->is_array() && !outcomes->empty()) {
    lines.emplace_back("Recent job outcomes");
    for (const Json& outcome : *outcomes) {
      const std::string error_class = outcome.value("error_class", std::string());
      // The empty error_class that recent_job_outcome stores for an unrecognised error is spelled
      // out here, so the line does not end in a bare colon.
      lines.push_back("  " + outcome.value("status", std::string()) + ": " +
                      (error_class.empty() ? std::string("no safe error class") : error_class));
    }
  }
  if (const auto extract = report.find("diagnostics"); extract != report.end() && extract->is_object()) {
    const Json events = extract->value("events", Json::array());
    const Json jobs = extract->value("jobs", Json::array());
    std::size_t interrupted = 0;
    for (const Json& job : jobs) {
      // The default is a Json and not a string because a job's status may be a number; reading
      // that as a string would throw, while this comparison is simply false.
      if (job.value("status", Json()) == "interrupted") ++interrupted;
    }
    // The job line counts whatever is neither "startup" nor "request". With 1 startup, 3 requests
    // and 2 other events the three lines show 1, 3 and 2.
    lines.insert(
        lines.end(),
        {"", "Local diagnostics summary",
         "  Startup lifecycle events: " +
             std::to_string(count_events(events, [](const std::string& e) { return e == "startup"; })),
         "  Request lifecycle events: " +
             std::to_string(count_events(events, [](const std::string& e) { return e == "request"; })),
         "  Job lifecycle events: " +
             std::to_string(
                 count_events(events, [](const std::string& e) { return e != "startup" && e != "request"; })),
         "  Jobs observed: " + std::to_string(jobs.size()), "  Interrupted outcomes: " + std::to_string(interrupted)});
  }
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text.push_back('\n');
  }
  return text;
}

// Leaves the report as a folder under the chosen root and returns its path.
fs::path build_report(const FeedbackReportFields& fields, const ReportEnvironment& environment) {
  return build_report_in(fields, fields.destination_root, environment);
}

fs::path build_report_archive(const FeedbackReportFields& fields, const ReportEnvironment& environment) {
  // The root comes first, so a missing writable folder is reported even when
  // the descriptions would also fail.
  const fs::path root = choose_report_root(fields.destination_root, environment);
  const fs::path temporary_parent =
      environment.temporary_root.empty() ? fs::temp_directory_path() : environment.temporary_root;
  TemporaryFolder temporary(temporary_parent);
  // The temporary folder is passed as the destination and so becomes the first candidate root. The
  // texts are checked inside this call.
  const fs::path folder = build_report_in(fields, temporary.path, environment);
  // Reuses the folder's stamped and random name, so the archive is as distinct as the folder would
  // have been.
  const fs::path archive = root / (folder.filename().string() + ".zip");

  core::AtomicWriteOptions options;
  options.sync_directory = true;
  // write_zip fills the temporary path it is handed, not the archive's final name. The report
  // folder must still exist at this point; it is removed when temporary goes out of scope on
  // return.
  core::write_file_atomic_from(
      archive, [&](const fs::path& temporary_file) { write_zip(temporary_file, folder); }, options);
  core::restrict_file_to_owner(archive);
  return archive;
}

}  // namespace tessary::diagnostics
