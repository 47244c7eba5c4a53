/*
 * Builds feedback reports in a throwaway folder and reads them back, checking what a report holds
 * and what must stay out of it. Small PNG and JPEG files are made in memory, passed as screenshots
 * to build_report_archive or build_report, and the result is opened with libzip or listed as a
 * folder. The fixture supplies home, temporary folder, clock and device facts through one
 * ReportEnvironment, so names and texts can be compared exactly. Tests of refused reports also
 * look at the folders afterwards, since a failure must leave no files behind. Some tests call the
 * text, candidate, outcome and extract functions directly.
 */
#include "diagnostics/feedback_report.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <zip.h>
#include <zlib.h>

#include "image_io/opencv_codecs.hpp"
#include "support/diagnostics_test_support.hpp"
#include "support/test_support.hpp"

namespace tessary::diagnostics {
namespace {

using namespace testing;
using test::entry_names;

// ---- small image files made by the test -----------------------------------

void put_be32(std::string& out, std::uint32_t value) {
  // PNG stores integers with the most significant byte first. The shifts 24, 16, 8 and 0 turn 13
  // into 00 00 00 0d.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Appends length, type, data and CRC. The length counts the data alone, while the CRC runs over
// type and data together, which is why those two are joined in one string first. Empty data gives
// a 12-byte chunk, the form IEND needs.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A PNG of `width` x `height` with 8-bit samples of the given colour type;
// every pixel is `pixel` (channel bytes). Palette images get a two-colour
// palette whose first colour is transparent.
std::string make_png(std::uint32_t width, std::uint32_t height, int color_type, const std::string& pixel) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_be32(header, width);
  put_be32(header, height);
  // These five bytes complete the 13-byte IHDR: bit depth 8, the colour type, then zeros for
  // compression, filter and interlace. The braces choose the list constructor, so the zeros are
  // stored as characters.
  header += std::string{8, static_cast<char>(color_type), 0, 0, 0};
  put_chunk(png, "IHDR", header);
  if (color_type == 3) {
    // The lengths are given because the literals contain NUL bytes, at which a plain C string
    // would end. The tRNS chunk covers just the first palette entry with alpha 0; entries beyond
    // the end of tRNS count as opaque.
    put_chunk(png, "PLTE", std::string("\xff\x00\x00\x00\x00\xff", 6));
    put_chunk(png, "tRNS", std::string("\x00", 1));
  }
  // Pixel data is complete for images up to 64 x 4. Beyond that the header still declares the full
  // size but the data is cut: 20,000 x 20,000 RGBA gets 4 rows of 1 + 64 * 4 = 257 bytes, 1,028
  // bytes before compression.
  std::string raw;
  const std::uint32_t rows = std::min<std::uint32_t>(height, 4);  // huge images: a token amount of data
  for (std::uint32_t y = 0; y < rows; ++y) {
    // A PNG scanline starts with its filter type. Type 0 means unfiltered, so the pixel bytes can
    // follow as they are.
    raw.push_back(0);
    for (std::uint32_t x = 0; x < std::min<std::uint32_t>(width, 64); ++x) raw += pixel;
  }
  // compressBound gives the worst-case size for the buffer. compress2 then overwrites size with
  // the length really used, and the resize below cuts off the unused tail, which would otherwise
  // end up inside the IDAT chunk.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), 9);
  packed.resize(size);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

// A JPEG has no alpha channel, so this picture stands for input that must come out as a PNG of
// colour type 2. It is encoded through the project's own image_io wrapper, not by hand like the
// PNGs.
std::string make_jpeg() {
  cv::Mat image(8, 8, CV_8UC3, cv::Scalar(10, 200, 30));
  std::vector<uchar> bytes;
  tessary::image_io::imencode(".jpg", image, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// A complete 4 x 3 picture with half-transparent pixels. Its first 33 bytes are the 8-byte
// signature and the 25-byte IHDR chunk, which matters to the test that truncates it.
std::string rgba_png() { return make_png(4, 3, 6, std::string("\x10\x20\x30\x80", 4)); }

// Colour type byte of a PNG's IHDR.
int png_color_type(const std::string& png) { return static_cast<unsigned char>(png.at(25)); }

// ---- reading archives back with libzip ------------------------------------

struct ZipEntry {
  std::string name;
  std::string bytes;
  int method = -1;
};

// Returns the entries in the order the archive stores them, without sorting, so callers can check
// that order by index. Every failure to open or fully read is thrown as an exception, which fails
// the running test instead of handing back partial bytes.
std::vector<ZipEntry> read_zip(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) throw std::runtime_error("cannot open archive");
  std::vector<ZipEntry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    ZipEntry entry;
    // The name belongs to the open archive, so it is copied into the entry before zip_close ends
    // its life.
    entry.name = stat.name;
    entry.method = stat.comp_method;
    entry.bytes.resize(stat.size);
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) throw std::runtime_error("cannot open entry");
    // The buffer was sized from the uncompressed length in the directory, so a complete read
    // returns exactly stat.size. Fewer bytes, or -1 on an error, is caught by the comparison
    // below.
    const zip_int64_t got = zip_fread(file, entry.bytes.data(), stat.size);
    zip_fclose(file);
    if (got != static_cast<zip_int64_t>(stat.size)) throw std::runtime_error("short entry");
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

// ---- fixture --------------------------------------------------------------

class FeedbackReportTest : public ::testing::Test {
 protected:
  // Creates the home and temporary folders but neither Desktop, Documents nor config. Tests that
  // need those in a special state set them up themselves, and a default build has to make the
  // Desktop on its own.
  FeedbackReportTest() {
    fs::create_directories(home());
    fs::create_directories(temporary());
    environment_.home = home();
    environment_.config_home = folder_.path() / "config";
    environment_.temporary_root = temporary();
    environment_.local_time = [] {
      std::tm parts{};
      // std::tm counts years from 1900 and months from 0, so these values mean 5 March 2026,
      // 14:07:09. Reports show it as "2026-03-05 140709", both in the archive name and in
      // created_at.
      parts.tm_year = 2026 - 1900;
      parts.tm_mon = 2;
      parts.tm_mday = 5;
      parts.tm_hour = 14;
      parts.tm_min = 7;
      parts.tm_sec = 9;
      return parts;
    };
    environment_.device_facts = [] {
      return Json{{"os", "Linux"},
                  {"os_release", "6.1.0"},
                  {"processor", "Unavailable"},
                  {"hardware_model", "x86_64"},
                  {"architecture", "x86_64"},
                  {"memory_gb", 15.5},
                  {"cpu_count", nullptr},
                  {"runtime_version", "GCC 12.2.0"}};
    };
  }

  fs::path home() const { return folder_.path() / "home"; }
  fs::path desktop() const { return home() / "Desktop"; }
  fs::path temporary() const { return folder_.path() / "tmp"; }

  FeedbackReportFields simple_fields() const {
    FeedbackReportFields fields;
    // The blanks around the sentence are there to be trimmed: the archive test expects the bug
    // text without them.
    fields.bug_description = "  The export button does nothing  ";
    fields.app_version = "1.2.3";
    return fields;
  }

  // The archive's report.json.
  Json archived_report(const fs::path& archive) const {
    // Gives a null value when there is no report.json, so the checks on its contents then fail in
    // the calling test.
    for (const ZipEntry& entry : read_zip(archive)) {
      if (entry.name == "report.json") return core::parse_json(entry.bytes);
    }
    return Json();
  }

  TempFolder folder_;
  ReportEnvironment environment_;
};

TEST_F(FeedbackReportTest, ArchiveReadsBackWithEveryPartInNameOrder) {
  FeedbackReportFields fields = simple_fields();
  fields.suggestion_description = "Add a dark théme";
  // Of these five settings just budget_ceiling and notify_sound may reach the report. The key, the
  // folder path and the nested prices must be dropped, as must ffmpeg_path, the non-mapping
  // "ffmpeg" and the "other" capability below.
  fields.config = {{"budget_ceiling", 5.0},
                   {"notify_sound", true},
                   {"fal_api_key", "sk-secret"},
                   {"default_export_folder", "/home/user/secret"},
                   {"price_overrides", {{"x", 1}}}};
  fields.capabilities = {{"video", {{"available", true}, {"version", "6.0"}, {"ffmpeg_path", "/opt/ffmpeg"}}},
                         {"ffmpeg", "not a mapping"},
                         {"other", {{"available", true}}}};
  fields.recent_errors = Json::array({{{"status", "failed"}, {"error", "ReadTimeout: host x"}, {"created_at", 5}}});
  fields.screenshots = {rgba_png(), make_jpeg()};

  const fs::path archive = build_report_archive(fields, environment_);
  EXPECT_EQ(archive.parent_path(), desktop());
  const std::string name = archive.filename().string();
  // The six letters before ".zip" are a placeholder. The test fixes the total length and the dated
  // beginning of the name but leaves those six characters open.
  ASSERT_EQ(name.size(), std::string("Kiv Feedback Report 2026-03-05 140709 abcdef.zip").size());
  EXPECT_EQ(name.rfind("Kiv Feedback Report 2026-03-05 140709 ", 0), 0u);
  EXPECT_EQ(file_mode(archive), 0600u);

  const auto entries = read_zip(archive);
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    names.push_back(entry.name);
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"report.json", "report.txt", "screenshot-01.png", "screenshot-02.png"}));

  const std::string& json_text = entries[0].bytes;
  EXPECT_EQ(json_text.back(), '\n');
  EXPECT_NE(json_text.find("théme"), std::string::npos);  // non-ASCII written as it is
  // The beginning of the file pins three things at once: two-space indentation, keys in
  // alphabetical order and the trimmed bug text.
  EXPECT_EQ(json_text.rfind("{\n  \"app_version\": \"1.2.3\",\n  \"bug\": \"The export button does nothing\",", 0), 0u);
  const Json report = core::parse_json(json_text);
  EXPECT_TRUE(core::json_equal(report["config"], Json{{"budget_ceiling", 5.0}, {"notify_sound", true}}));
  EXPECT_TRUE(core::json_equal(report["capabilities"], Json{{"video", {{"available", true}, {"version", "6.0"}}}}));
  EXPECT_EQ(report["created_at"], "2026-03-05 140709");
  EXPECT_EQ(report["suggestion"], "Add a dark théme");
  // The raw error was "ReadTimeout: host x". The report carries a general class in its place, so
  // the host named in the message does not travel with it.
  EXPECT_EQ(report["recent_errors"][0]["error_class"], "TimeoutError");
  EXPECT_TRUE(report.contains("device"));
  EXPECT_FALSE(report.contains("diagnostics"));
  // Byte 25 is the colour type: 8 signature bytes, 8 for chunk length and type, 8 for width and
  // height, 1 for bit depth. The JPEG, entry 3, has become a PNG without alpha.
  EXPECT_EQ(png_color_type(entries[2].bytes), 6);
  EXPECT_EQ(png_color_type(entries[3].bytes), 2);

  // Only the archive is left behind.
  EXPECT_EQ(entry_names(desktop()), std::vector<std::string>{name});
  EXPECT_TRUE(entry_names(temporary()).empty());
}

TEST_F(FeedbackReportTest, TextReportLayout) {
  // This report is written by hand in its finished form, so report_text is tested apart from the
  // collecting code. The empty suggestion must produce no heading, the empty error_class a fixed
  // phrase. In the diagnostics summary "failed" counts as a job event, giving 1 startup, 2 request
  // and 1 job event.
  Json report = {
      {"bug", "It crashed"},
      {"suggestion", ""},
      {"app_version", "1.2.3"},
      {"created_at", "2026-03-05 140709"},
      {"device", environment_.device_facts()},
      {"recent_errors", Json::array({{{"status", "failed"}, {"error_class", "TimeoutError"}},
                                     {{"status", "cancelled"}, {"error_class", ""}}})},
      {"diagnostics",
       {{"events",
         Json::array({{{"event", "startup"}}, {{"event", "request"}}, {{"event", "request"}}, {{"event", "failed"}}})},
        {"jobs", Json::array({{{"job_id", "a"}, {"status", "interrupted"}}, {{"job_id", "b"}, {"status", "done"}}})}}}};
  EXPECT_EQ(report_text(report),
            "Kiv Feedback Report\n"
            "Version 1.2.3   2026-03-05 140709\n"
            "\n"
            "Bug\n"
            "It crashed\n"
            "\n"
            "Device\n"
            "  os: Linux\n"
            "  os_release: 6.1.0\n"
            "  processor: Unavailable\n"
            "  hardware_model: x86_64\n"
            "  architecture: x86_64\n"
            "  memory_gb: 15.5\n"
            "  cpu_count: Unavailable\n"
            "  runtime_version: GCC 12.2.0\n"
            "\n"
            "Recent job outcomes\n"
            "  failed: TimeoutError\n"
            "  cancelled: no safe error class\n"
            "\n"
            "Local diagnostics summary\n"
            "  Startup lifecycle events: 1\n"
            "  Request lifecycle events: 2\n"
            "  Job lifecycle events: 1\n"
            "  Jobs observed: 2\n"
            "  Interrupted outcomes: 1\n");

  // Without device and diagnostics, and with an empty list of errors, those headings disappear
  // altogether. The suggestion section keeps its closing blank line although nothing follows it.
  Json minimal = {{"bug", ""},
                  {"suggestion", "More presets"},
                  {"app_version", "1"},
                  {"created_at", "s"},
                  {"recent_errors", Json::array()}};
  EXPECT_EQ(report_text(minimal), "Kiv Feedback Report\nVersion 1   s\n\nSuggestion\nMore presets\n\n");
}

TEST_F(FeedbackReportTest, DescriptionLimits) {
  // 6,000 characters but 6,001 bytes, since é takes two in UTF-8. The cases show that trimming
  // comes before counting, as two blanks on either side do no harm, and that one more letter is
  // refused in either section. The ideographic space U+3000 counts as blank too.
  const std::string six_thousand = std::string(5999, 'a') + "é";  // counted in characters, not bytes
  const struct {
    std::string bug;
    std::string suggestion;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"   ", "", "Describe a bug or suggestion"},
      {"\n\t ", " \u3000", "Describe a bug or suggestion"},
      {"", "A suggestion alone", nullptr},
      {"  " + six_thousand + "  ", "", nullptr},
      {six_thousand + "b", "", "Keep each report section under 6,000 characters"},
      {"ok", six_thousand + "b", "Keep each report section under 6,000 characters"},
  };
  for (const auto& c : cases) {
    FeedbackReportFields fields;
    fields.bug_description = c.bug;
    fields.suggestion_description = c.suggestion;
    // A new destination for every case, so that the count of one archive, or of none, belongs to
    // this case alone.
    TempFolder destination;
    fields.destination_root = destination.path();
    if (c.error == nullptr) {
      EXPECT_NO_THROW(build_report_archive(fields, environment_));
      EXPECT_EQ(entry_names(destination.path()).size(), 1u);
    } else {
      try {
        build_report_archive(fields, environment_);
        // Reached when nothing was thrown. It records a failure without leaving the loop, so the
        // remaining cases still run.
        ADD_FAILURE() << "accepted: " << c.error;
      } catch (const FeedbackReportError& error) {
        EXPECT_STREQ(error.what(), c.error);
      }
      EXPECT_TRUE(entry_names(destination.path()).empty());
    }
    EXPECT_TRUE(entry_names(temporary()).empty());
  }
}

// Output is RGBA (6) when the source has an alpha channel and RGB (2) when it has none.
// Transparency kept in a palette's tRNS chunk is not a channel, so that picture loses it, while
// grey with alpha, type 4, is widened to RGBA.
TEST_F(FeedbackReportTest, ScreenshotsAreReencodedByTheirAlphaBand) {
  const struct {
    const char* name;
    std::string bytes;
    int color_type;
  } cases[] = {
      {"jpeg", make_jpeg(), 2},
      {"rgba png", rgba_png(), 6},
      {"palette png with a transparent colour", make_png(3, 2, 3, std::string("\x00", 1)), 2},
      {"grey and alpha png", make_png(3, 2, 4, std::string("\x40\x80", 2)), 6},
      {"rgb png", make_png(3, 2, 2, std::string("\x01\x02\x03", 3)), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackReportFields fields = simple_fields();
    fields.screenshots = {c.bytes};
    const auto entries = read_zip(build_report_archive(fields, environment_));
    ASSERT_EQ(entries.size(), 3u);
    // Entries 0 and 1 are report.json and report.txt, so the single screenshot is entry 2.
    EXPECT_EQ(entries[2].name, "screenshot-01.png");
    EXPECT_EQ(png_color_type(entries[2].bytes), c.color_type);
  }
}

TEST_F(FeedbackReportTest, FiveScreenshotsKeepTheFirstFour) {
  FeedbackReportFields fields = simple_fields();
  // The fifth would fail: it is never looked at.
  fields.screenshots = {rgba_png(), make_jpeg(), rgba_png(), make_jpeg(), std::string()};
  const auto entries = read_zip(build_report_archive(fields, environment_));
  // Two report files plus four screenshots. Entry 5 is therefore the fourth picture, a JPEG, which
  // the colour type 2 below confirms.
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[5].name, "screenshot-04.png");
  EXPECT_EQ(png_color_type(entries[5].bytes), 2);
}

TEST_F(FeedbackReportTest, BadScreenshotsFailWithoutLeavingFiles) {
  std::string oversized = rgba_png();
  // Still begins with a complete PNG; zero bytes merely pad it to one byte over the limit. Length
  // is thus the reason for the refusal, not the picture.
  oversized.resize(MAX_SCREENSHOT_BYTES + 1, '\0');
  const struct {
    const char* name;
    std::string bytes;
    const char* error;  // nullptr: any message
  } cases[] = {
      {"empty", "", "Each screenshot must be a non-empty image under 15 MB"},
      {"one byte too long", oversized, "Each screenshot must be a non-empty image under 15 MB"},
      // A few hundred bytes that declare 20,000 x 20,000 pixels: refused on
      // the header, before a decoder could allocate 1.6 GB.
      {"declared huge", make_png(20'000, 20'000, 6, std::string("\0\0\0\0", 4)),
       "Each screenshot must be at most 100 megapixels"},
      {"not an image", "just some text, not pixels", "A screenshot is not an image Kiv can read"},
      {"truncated png", rgba_png().substr(0, 40), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedbackReportFields fields = simple_fields();
    // A good picture goes first, so the failure comes when part of the work may already be done.
    // The folder checks below then show that nothing of it stays behind.
    fields.screenshots = {rgba_png(), c.bytes};
    try {
      build_report_archive(fields, environment_);
      ADD_FAILURE() << "accepted";
    } catch (const FeedbackReportError& error) {
      if (c.error != nullptr) {
        EXPECT_STREQ(error.what(), c.error);
      }
    }
    EXPECT_TRUE(entry_names(desktop()).empty());
    EXPECT_TRUE(entry_names(temporary()).empty());
  }
}

TEST_F(FeedbackReportTest, ReportRootFollowsDestinationDesktopThenDocuments) {
  // A destination that is usable wins.
  {
    TempFolder destination;
    FeedbackReportFields fields = simple_fields();
    // Neither folder level exists yet; the build has to create both.
    fields.destination_root = destination.path() / "made" / "on demand";
    EXPECT_EQ(build_report_archive(fields, environment_).parent_path(), destination.path() / "made" / "on demand");
  }
  // A Desktop that is a symbolic link is passed over for Documents.
  {
    const fs::path elsewhere = folder_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // Creating the link needs a free name, so this also relies on the first case not having made a
    // Desktop. The link points to a real, usable directory, which shows that it is passed over for
    // being a link.
    fs::create_directory_symlink(elsewhere, desktop());
    EXPECT_EQ(build_report_archive(simple_fields(), environment_).parent_path(), home() / "Documents");
    // Removes the link itself and not its target, freeing the name for the plain file written in
    // the next case.
    fs::remove(desktop());
  }
  // Neither usable: the root is refused before the texts are looked at.
  {
    // Documents holds the archive from the case before, so it has to be removed with its contents
    // before a file can take its name.
    fs::remove_all(home() / "Documents");
    write_text(desktop(), "a file");
    write_text(home() / "Documents", "a file");
    FeedbackReportFields fields;  // empty descriptions would fail too
    try {
      build_report_archive(fields, environment_);
      ADD_FAILURE() << "accepted";
    } catch (const FeedbackReportError& error) {
      EXPECT_STREQ(error.what(), "Kiv could not find a writable folder for the report");
    }
    EXPECT_TRUE(entry_names(temporary()).empty());
  }
}

TEST_F(FeedbackReportTest, XdgUserDirectoriesNameTheFolders) {
  fs::create_directories(folder_.path() / "config");
  // The comment line is ignored and $HOME is replaced by the environment's home. Of the two
  // documents lines, the folder of the second is the one expected. The test creates neither listed
  // folder, so candidates need not exist yet.
  write_text(folder_.path() / "config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
             "XDG_DOCUMENTS_DIR=\"/nonexistent-root-folder/Dokumente\"\n"
             "XDG_DOCUMENTS_DIR=\"" +
                 (folder_.path() / "Dokumente").string() + "\"\n");
  const auto candidates = report_root_candidates(std::nullopt, environment_);
  EXPECT_EQ(candidates, (std::vector<fs::path>{home() / "Schreibtisch", folder_.path() / "Dokumente"}));

  // A value without quotes and a relative path are both refused, and the plain Desktop and
  // Documents under home take their place. A given destination is put in front of them.
  write_text(folder_.path() / "config" / "user-dirs.dirs",
             "XDG_DESKTOP_DIR=unquoted\nXDG_DOCUMENTS_DIR=\"relative\"\n");
  EXPECT_EQ(report_root_candidates(folder_.path() / "given", environment_),
            (std::vector<fs::path>{folder_.path() / "given", home() / "Desktop", home() / "Documents"}));
}

TEST_F(FeedbackReportTest, RecentJobOutcomes) {
  // The class is the text before the colon, trimmed, and "ReadTimeout" is reduced to
  // "TimeoutError". A message without a class gives an empty string. "done" is not reported as a
  // status here. Times must be finite numbers: a string, a list, infinity and even true become 0.
  const struct {
    Json entry;
    const char* status;
    const char* error_class;
    double created_at;
  } cases[] = {
      {{{"status", "failed"}, {"error", "ReadTimeout: the host did not answer"}, {"created_at", 12.5}},
       "failed",
       "TimeoutError",
       12.5},
      {{{"status", "partial"}, {"error", "  JobCancelledError : x"}}, "partial", "JobCancelledError", 0},
      {{{"status", "cancelled"}, {"error", "Job was cancelled"}}, "cancelled", "", 0},
      {{{"status", "done"}, {"error", nullptr}, {"created_at", "yesterday"}}, "", "", 0},
      {{{"status", 3}, {"created_at", true}}, "", "", 0},
      {{{"created_at", std::numeric_limits<double>::infinity()}}, "", "", 0},
      {{{"created_at", Json::array({1})}}, "", "", 0},
      {{{"created_at", 1'700'000'000}}, "", "", 1'700'000'000},
  };
  for (const auto& c : cases) {
    const Json outcome = recent_job_outcome(c.entry);
    EXPECT_EQ(outcome["status"], c.status) << c.entry;
    EXPECT_EQ(outcome["error_class"], c.error_class) << c.entry;
    EXPECT_EQ(outcome["created_at"], c.created_at) << c.entry;
    EXPECT_EQ(outcome["updated_at"], 0.0) << c.entry;
  }

  // Odd times never break the report; only the first 20 entries count.
  FeedbackReportFields fields = simple_fields();
  fields.recent_errors = Json::array();
  for (int i = 0; i < 25; ++i) {
    fields.recent_errors.push_back({{"status", "failed"}, {"created_at", "not a time"}, {"updated_at", {{"x", 1}}}});
  }
  // This entry has index 25, well past the 20 that are taken, so it must have no effect on the
  // result.
  fields.recent_errors.push_back("not a mapping");
  const Json report = archived_report(build_report_archive(fields, environment_));
  EXPECT_EQ(report["recent_errors"].size(), 20u);
  EXPECT_EQ(report["recent_errors"][0]["created_at"], 0.0);
}

TEST_F(FeedbackReportTest, DiagnosticsExtractChecksEveryFieldAgain) {
  // Builds 80 pairs, request i followed by running i, and three odd entries at the end. Expected
  // are 50 requests, numbers 31 to 79 plus the odd "r-1", and 50 running events, 30 to 79. The
  // badly named event and the bare string use up no places.
  Json events = Json::array();
  for (int i = 0; i < 80; ++i) {
    events.push_back(
        {{"event", "request"}, {"route", "/api/jobs"}, {"method", "GET"}, {"status", 200}, {"timestamp", i}});
    events.push_back({{"event", "running"}, {"job_id", "job-" + std::to_string(i)}, {"timestamp", i}});
  }
  events.push_back({{"event", "request"},
                    {"route", "unmatched"},
                    {"method", "OTHER"},
                    {"status", 0},
                    {"request_id", "r-1"},
                    {"schema_version", 1},
                    {"artifact_ids", Json::array({reference(1)})},
                    {"overwrite", true},
                    {"live_node_count", 3}});
  events.push_back({{"event", "Bad Name"}});
  events.push_back("not a mapping");

  Json jobs = Json::array();
  // 42 items with a bad one in second place. The cut to 32 comes before the check, so 31 remain,
  // not 32.
  Json ids = Json::array({reference(1), "nope"});
  for (int i = 0; i < 40; ++i) ids.push_back(reference(100 + i));
  for (int i = 0; i < 60; ++i) {
    jobs.push_back({{"job_id", "job-" + std::to_string(i)},
                    {"status", i % 2 ? "done" : "cancelling"},
                    {"artifact_ids", ids},
                    {"provider", "BytePlus"},
                    {"error_type", "ReadTimeout"},
                    {"spend_usd", 2'000'000},
                    {"created_at", 5}});
  }
  // Entry 61 of the list. For jobs the last 50 are cut out first, entries 11 to 60, and checked
  // afterwards, so this bad id costs a place and 49 are left.
  jobs.push_back({{"job_id", "-starts-badly"}});

  const Json snapshot = {{"events", events},
                         {"jobs", jobs},
                         {"session_id", std::string(32, 'f')},
                         {"build_id", "1build"},
                         {"generated_at", 1}};
  const Json extract = diagnostics_extract(snapshot);

  const Json& kept_events = extract["events"];
  ASSERT_EQ(kept_events.size(), 100u);
  std::size_t requests = 0;
  for (const Json& event : kept_events) requests += event["event"] == "request";
  EXPECT_EQ(requests, 50u);
  // The snapshot's order is kept: the oldest kept events are running 30,
  // then request 31.
  EXPECT_EQ(kept_events[0]["job_id"], "job-30");
  EXPECT_EQ(kept_events[1]["event"], "request");
  EXPECT_EQ(kept_events[1]["timestamp"], 31);
  const Json& odd = kept_events[99];
  // Of the nine fields given to this event just two survive: the placeholder route and method,
  // status 0 and the four fields after request_id are all dropped.
  EXPECT_TRUE(core::json_equal(odd, Json{{"event", "request"}, {"request_id", "r-1"}}));

  const Json& kept_jobs = extract["jobs"];
  ASSERT_EQ(kept_jobs.size(), 49u);  // the last 50 entries, one with a bad id
  const Json& job = kept_jobs[0];
  EXPECT_EQ(job["job_id"], "job-11");
  EXPECT_EQ(job["status"], "done");
  EXPECT_FALSE(kept_jobs[1].contains("status"));  // "cancelling" is not a status here
  EXPECT_FALSE(job.contains("provider"));         // only the eight names, no mapping
  EXPECT_FALSE(job.contains("error_type"));       // only class names, no reduction
  EXPECT_FALSE(job.contains("spend_usd"));
  ASSERT_EQ(job["artifact_ids"].size(), 31u);  // 32 items looked at, "nope" dropped
  EXPECT_EQ(job["artifact_ids"][0], reference(1));
  EXPECT_EQ(extract["session_id"], std::string(32, 'f'));
  EXPECT_FALSE(extract.contains("build_id"));  // must start with a letter

  // A wrong type for events and a missing jobs key both give empty lists, while absent session and
  // build ids are left out.
  EXPECT_TRUE(core::json_equal(diagnostics_extract(Json{{"events", "x"}}),
                               Json{{"events", Json::array()}, {"jobs", Json::array()}}));
}

TEST_F(FeedbackReportTest, OptionalPartsAreLeftOutEntirely) {
  FeedbackReportFields fields = simple_fields();
  fields.include_device_info = false;
  // An empty list is not null, so this checks that the type decides and not mere presence.
  fields.diagnostics = Json::array();  // not a mapping: no extract
  const fs::path archive = build_report_archive(fields, environment_);
  const Json report = archived_report(archive);
  EXPECT_FALSE(report.contains("device"));
  EXPECT_FALSE(report.contains("diagnostics"));
  for (const ZipEntry& entry : read_zip(archive)) {
    if (entry.name != "report.txt") continue;
    EXPECT_EQ(entry.bytes.find("Device"), std::string::npos);
    EXPECT_EQ(entry.bytes.find("Local diagnostics summary"), std::string::npos);
  }

  // The same fields with both parts switched on, which shows that the absence above came from the
  // switches.
  fields.include_device_info = true;
  fields.diagnostics = Json{{"events", Json::array({{{"event", "startup"}}})}};
  const Json with_parts = archived_report(build_report_archive(fields, environment_));
  EXPECT_EQ(with_parts["device"]["memory_gb"], 15.5);
  EXPECT_EQ(with_parts["diagnostics"]["events"].size(), 1u);
}

TEST_F(FeedbackReportTest, DirectReportFolderIsPrivate) {
  FeedbackReportFields fields = simple_fields();
  fields.destination_root = folder_.path() / "reports";
  fields.screenshots = {rgba_png()};
  // build_report returns a plain folder holding the same files that the archive would pack. Since
  // they lie open on disk, the folder must be 0700 and the files 0600, readable by the owner
  // alone.
  const fs::path folder = build_report(fields, environment_);
  EXPECT_EQ(folder.parent_path(), folder_.path() / "reports");
  EXPECT_EQ(file_mode(folder), 0700u);
  EXPECT_EQ(entry_names(folder), (std::vector<std::string>{"report.json", "report.txt", "screenshot-01.png"}));
  for (const auto& name : entry_names(folder)) EXPECT_EQ(file_mode(folder / name), 0600u) << name;
}

}  // namespace
}  // namespace tessary::diagnostics
