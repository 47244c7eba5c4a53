/*
 * Builds small folders of fonts, points a FontCatalog at them and checks which file it picks for a
 * family, weight and slant. A request goes through font_path, which ignores the family's letter
 * case, or through resolved_font, which wants an offered name exactly as written and otherwise
 * takes the first family. Where no file can serve, drawing falls back to a built-in face, and the
 * tests compare text widths to see that. Folders are filled before the catalog over them is built,
 * and expectations are mostly bare file names because the folder's own path differs from the names
 * under test. The last test covers the list of system and user font directories, driven by
 * environment variables.
 */
#include "creative/font_catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "creative/compositor_state.hpp"
#include "creative/font_faces.hpp"
#include "creative/text_layout.hpp"
#include "support/font_folders.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using test::FontFolder;

std::string file_name(const std::optional<std::string>& path) {
  return path ? std::filesystem::path(*path).filename().string() : std::string("<none>");
}

TEST(FontCatalog, StyleScorePrefersWeightOverSlantAndBreaksTiesByPath) {
  FontFolder fonts;
  fonts.add("DejaVuSans.ttf");
  fonts.add("DejaVuSans-Bold.ttf");
  fonts.add("DejaVuSans-Oblique.ttf");
  fonts.add("DejaVuSans-BoldOblique.ttf");
  fonts.add("LiberationSans-Regular.ttf");
  fonts.add("LiberationSans-Bold.ttf");
  fonts.add("LiberationSans-Italic.ttf");
  // Two files with the same family and style: the lower path wins.
  fonts.add("LiberationSans-Bold.ttf", "0/LiberationSans-Bold.ttf");
  const FontCatalog catalog({fonts.path()});
  struct Case {
    std::string family;
    std::int64_t weight;
    bool italic;
    std::string expected;
  };
  // The cutoff between regular and bold shows in the DejaVu rows: 500 still gets the regular file
  // and 600 gets the bold one. Liberation Sans has no bold italic, so 700 italic must choose
  // between Bold, wrong in slant, and Italic, wrong in weight.
  const std::vector<Case> cases = {
      {"DejaVu Sans", 400, false, "DejaVuSans.ttf"},
      {"DejaVu Sans", 500, false, "DejaVuSans.ttf"},
      {"DejaVu Sans", 600, false, "DejaVuSans-Bold.ttf"},
      {"DejaVu Sans", 900, true, "DejaVuSans-BoldOblique.ttf"},
      {"DejaVu Sans", 400, true, "DejaVuSans-Oblique.ttf"},
      {"dejavu sans", 700, false, "DejaVuSans-Bold.ttf"},
      {"DEJAVU SANS", 400, true, "DejaVuSans-Oblique.ttf"},
      {"Liberation Sans", 700, false, "LiberationSans-Bold.ttf"},
      {"Liberation Sans", 700, true, "LiberationSans-Bold.ttf"},  // weight beats slant
      {"Liberation Sans", 400, true, "LiberationSans-Italic.ttf"},
      {"Nowhere Sans", 400, false, "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_name(catalog.font_path(c.family, c.weight, c.italic)), c.expected)
        << c.family << " " << c.weight << " " << c.italic;
  }
  // The loop cannot tell the two bold files apart, since file_name drops the folder, so the tie is
  // checked on the full path. "0/..." wins because '0' sorts before 'L'.
  EXPECT_EQ(catalog.font_path("Liberation Sans", 700, false), (fonts / "0/LiberationSans-Bold.ttf").string());
}

TEST(FontCatalog, OnlyBoldAndItalicFilesServeARegularRequestWithTheItalic) {
  FontFolder fonts;
  fonts.add("LiberationSerif-Bold.ttf");
  fonts.add("LiberationSerif-Italic.ttf");
  const FontCatalog catalog({fonts.path()});
  // Neither file fits 400 upright: Bold misses on weight, Italic on slant. Weight counts for more,
  // so the italic is the smaller miss.
  EXPECT_EQ(file_name(catalog.font_path("Liberation Serif", 400, false)), "LiberationSerif-Italic.ttf");
  // URW's bold faces are "Bold" and its slants "Oblique".
  FontFolder urw;
  urw.add("NimbusSans-Regular.otf");
  urw.add("NimbusSans-Bold.otf");
  urw.add("NimbusSansNarrow-BoldOblique.otf");
  const FontCatalog nimbus({urw.path()});
  // The family has a single file, which serves the request although its weight is wrong; a poor
  // style match is still a match.
  EXPECT_EQ(file_name(nimbus.font_path("Nimbus Sans Narrow", 400, true)), "NimbusSansNarrow-BoldOblique.otf");
  // "Nimbus Sans Narrow" must stay a family of its own. If it were merged into "Nimbus Sans", its
  // BoldOblique would fit 650 italic better than the Bold expected here.
  EXPECT_EQ(file_name(nimbus.font_path("Nimbus Sans", 650, true)), "NimbusSans-Bold.otf");
}

TEST(FontCatalog, FamiliesAreSortedCaseInsensitivelyWithHelveticaFirst) {
  FontFolder fonts;
  fonts.add("LiberationSerif-Regular.ttf");
  fonts.add("DejaVuSerif.ttf");
  fonts.add("NimbusSans-Regular.otf");
  fonts.add("NimbusMonoPS-Regular.otf");
  const FontCatalog catalog({fonts.path()});
  const std::vector<std::string> expected = {"Helvetica",        "Courier",        "DejaVu Serif",
                                             "Liberation Serif", "Nimbus Mono PS", "Nimbus Sans"};
  EXPECT_EQ(catalog.families(), expected);
  EXPECT_EQ(catalog.first_family(), "Helvetica");
  EXPECT_TRUE(catalog.holds("Courier"));
  EXPECT_FALSE(catalog.holds("courier"));
}

TEST(FontCatalog, StandInsServeHelveticaAndCourierFromTheFirstInstalledTarget) {
  struct Case {
    std::vector<std::string> files;
    std::string helvetica;  // file serving "Helvetica", or "<none>"
    std::string courier;
  };
  // The rows remove the preferred target one step at a time: Nimbus, then Liberation, then DejaVu.
  // The first row lists the files in the reverse of that preference, which is also alphabetical
  // order, so taking the first file added or the lowest name would fail. A serif font stands in
  // for neither name.
  const std::vector<Case> cases = {
      {{"DejaVuSans.ttf", "LiberationSans-Regular.ttf", "NimbusSans-Regular.otf", "DejaVuSansMono.ttf",
        "LiberationMono-Regular.ttf", "NimbusMonoPS-Regular.otf"},
       "NimbusSans-Regular.otf",
       "NimbusMonoPS-Regular.otf"},
      {{"DejaVuSans.ttf", "LiberationSans-Regular.ttf", "DejaVuSansMono.ttf", "LiberationMono-Regular.ttf"},
       "LiberationSans-Regular.ttf",
       "LiberationMono-Regular.ttf"},
      {{"DejaVuSans.ttf", "DejaVuSansMono.ttf"}, "DejaVuSans.ttf", "DejaVuSansMono.ttf"},
      {{"DejaVuSerif.ttf"}, "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    FontFolder fonts;
    for (const auto& file : c.files) fonts.add(file);
    const FontCatalog catalog({fonts.path()});
    EXPECT_EQ(file_name(catalog.font_path("Helvetica", 400, false)), c.helvetica) << c.files.front();
    EXPECT_EQ(file_name(catalog.font_path("courier", 400, false)), c.courier) << c.files.front();
    EXPECT_EQ(catalog.holds("Helvetica"), c.helvetica != "<none>");
    EXPECT_EQ(catalog.holds("Courier"), c.courier != "<none>");
    if (c.helvetica != "<none>") {
      EXPECT_EQ(catalog.first_family(), "Helvetica");
    }
  }
}

// A copy of an installed font whose names say `family` in place of
// `original` (same length or shorter, padded with NULs, which end the name).
std::string renamed_font(std::string_view file, const std::string& original, const std::string& family) {
  std::string bytes = test::slurp(test::installed_font(file));
  // Font name tables can hold a name as single bytes and as big-endian UTF-16, so both spellings
  // are replaced. In the wide form a zero byte precedes each ASCII character: "He" is 00 48 00 65.
  std::string wide_original;
  std::string wide_family;
  for (char c : original) wide_original += std::string{'\0', c};
  for (std::size_t i = 0; i < original.size(); ++i) {
    wide_family += std::string{'\0', i < family.size() ? family[i] : '\0'};
  }
  // Both replacements are exactly as long as what they replace, because the font's tables are
  // found by byte offsets that must not move. "Helvetica" has 9 characters against 11 in "DejaVu
  // Sans", so it gets two NULs. A longer family would be cut to fit.
  std::string padded = family;
  padded.resize(original.size(), '\0');
  for (auto [from, to] : {std::pair{original, padded}, std::pair{wide_original, wide_family}}) {
    // The search resumes after the replaced bytes, so it ends even if the new name contains the
    // old one.
    for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
      bytes.replace(at, from.size(), to);
    }
  }
  return bytes;
}

TEST(FontCatalog, ARealHelveticaWinsOverItsStandIns) {
  FontFolder fonts;
  fonts.add("NimbusSans-Regular.otf");
  fonts.add("LiberationSans-Regular.ttf");
  // The renamed font is a bold one on purpose: for a request of 400 the Nimbus regular is the
  // better style match, so real.ttf can win only because a real family is preferred before styles
  // are compared.
  test::spit(fonts / "real.ttf", renamed_font("DejaVuSans-Bold.ttf", "DejaVu Sans", "Helvetica"));
  const FontCatalog catalog({fonts.path()});
  ASSERT_TRUE(catalog.holds("Helvetica"));
  EXPECT_EQ(catalog.families().front(), "Helvetica");
  EXPECT_EQ(std::count(catalog.families().begin(), catalog.families().end(), "Helvetica"), 1);
  EXPECT_EQ(file_name(catalog.font_path("Helvetica", 400, false)), "real.ttf");
  EXPECT_EQ(file_name(catalog.font_path("helvetica", 700, false)), "real.ttf");
}

TEST(FontCatalog, NoFontsGiveHelveticaDrawnInTheBuiltInFace) {
  test::TempDir empty("tessary-no-fonts");
  // One folder is empty and the other does not exist; the catalog must accept both without
  // throwing.
  const FontCatalog catalog({empty.path(), empty / "missing"});
  // Helvetica is offered even with no file behind it, so the list of families is not empty.
  // font_path still reports that there is no file, and resolved_font then gives the built-in face.
  EXPECT_EQ(catalog.families(), std::vector<std::string>{"Helvetica"});
  EXPECT_TRUE(catalog.files().empty());
  EXPECT_EQ(catalog.font_path("Helvetica", 400, false), std::nullopt);
  TextSettings settings;
  settings.font_family = "Anything";
  const TextFont font = resolved_font(settings, 20, catalog);
  EXPECT_TRUE(font.built_in());
  EXPECT_GT(text_width(font, "Kiv", 0.0), 10.0);
  // 20 * 0.928 is 18.56, and the tolerance of 1 leaves room for an ascender rounded to whole
  // pixels.
  EXPECT_NEAR(font.ascender(), 20 * 0.928, 1.0);  // DejaVu Sans's ascender
}

TEST(FontCatalog, ResolvedFontTakesTheFamilyOnlyWhenOfferedExactly) {
  FontFolder fonts;
  fonts.add("DejaVuSans.ttf");
  fonts.add("LiberationSerif-Regular.ttf");
  fonts.add("LiberationSerif-Bold.ttf");
  const FontCatalog catalog({fonts.path()});
  ASSERT_EQ(catalog.first_family(), "Helvetica");
  struct Case {
    std::string family;
    std::int64_t weight;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Liberation Serif", 700, "LiberationSerif-Bold.ttf"},
      {"liberation serif", 700, "DejaVuSans.ttf"},  // not offered as written: the first family
      {"Missing Family", 400, "DejaVuSans.ttf"},
      {"Helvetica", 400, "DejaVuSans.ttf"},
  };
  for (const auto& c : cases) {
    TextSettings settings;
    settings.font_family = c.family;
    settings.weight = c.weight;
    const TextFont font = resolved_font(settings, 32, catalog);
    EXPECT_EQ(std::filesystem::path(font.path()).filename().string(), c.expected) << c.family;
    EXPECT_EQ(font.pixel_size(), 32);
  }
}

TEST(FontCatalog, ACollectionIsNamedByItsFirstFace) {
  FontFolder fonts;
  // Two faces with different families share one file, so the test can tell which of them names it.
  test::spit(fonts / "pair.ttc", test::font_collection({"DejaVuSans-Bold.ttf", "LiberationMono-Regular.ttf"}));
  const FontCatalog catalog({fonts.path()});
  ASSERT_EQ(catalog.files().size(), 1u);
  EXPECT_EQ(catalog.files()[0].family, "DejaVu Sans");
  EXPECT_EQ(catalog.files()[0].style, "Bold");
  // The second face's family is not offered, even though its data is in the file.
  EXPECT_FALSE(catalog.holds("Liberation Mono"));
  TextSettings settings;
  settings.font_family = "DejaVu Sans";
  const TextFont font = resolved_font(settings, 24, catalog);
  EXPECT_EQ(font.path(), (fonts / "pair.ttc").string());
  EXPECT_GT(text_width(font, "Kiv", 0.0), 20.0);
}

TEST(FontCatalog, HostileFilesAreSkippedWithoutBlockingOrLooping) {
  FontFolder fonts;
  // The good font lies two folders down, so the scan has to descend, which is what makes the
  // directory links below a danger.
  fonts.add("DejaVuSans.ttf", "deep/er/DejaVuSans.ttf");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo((fonts / "fifo.ttf").c_str(), 0600), 0);
  // Both links lead back to the top folder: "loop" directly, and "deep/up" through "..", which is
  // resolved from "deep". Following them without a guard would descend again and again.
  std::filesystem::create_directory_symlink(fonts.path(), fonts / "loop");
  std::filesystem::create_directory_symlink("..", fonts / "deep/up");
  std::filesystem::create_directory(fonts / "folder.ttf");
  std::filesystem::create_symlink(fonts / "missing.ttf", fonts / "dangling.ttf");
  // A link to a regular font file is accepted, and is listed under the link's own name.
  std::filesystem::create_symlink(fonts / "deep/er/DejaVuSans.ttf", fonts / "linked.ttf");
  const std::string good = test::slurp(test::installed_font("DejaVuSans-Bold.ttf"));
  test::spit(fonts / "truncated.ttf", good.substr(0, 2000));
  test::spit(fonts / "noise.otf", std::string(4096, '\x5a'));
  test::spit(fonts / "empty.ttc", "");
  // Damaged so that FreeType still opens them: a table count far beyond the
  // file, a table running past its end, and a WOFF file, which HarfBuzz
  // cannot read. None is listed; each draws with the built-in face.
  std::string lying = good;
  // Bytes 4 and 5 hold the table count, high byte first, so the font now claims 65535 tables.
  lying[4] = '\xff';
  lying[5] = '\xff';
  test::spit(fonts / "lying.ttf", lying);
  std::string overlong = good;
  overlong.replace(12 + 12, 4, "\x7f\xff\xff\xff");  // the first table's length
  test::spit(fonts / "overlong.ttf", overlong);
  test::spit(fonts / "web.ttf", woff_font(good));
  {
    // Above the size cap; sparse, so it costs no disk.
    const int fd = ::open((fonts / "huge.ttf").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // A complete font comes first, so the size alone is the reason to refuse the file. ftruncate
    // then extends it to one byte above the cap.
    ASSERT_EQ(::write(fd, good.data(), good.size()), static_cast<ssize_t>(good.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MAX_FONT_FILE_BYTES + 1)), 0);
    ::close(fd);
  }
  const FontCatalog catalog({fonts.path()});
  std::vector<std::string> read;
  for (const auto& file : catalog.files()) read.push_back(std::filesystem::path(file.path).filename().string());
  // Sorting keeps the check independent of the order in which the catalog lists its files.
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, (std::vector<std::string>{"DejaVuSans.ttf", "linked.ttf"}));
  EXPECT_EQ(catalog.families(), (std::vector<std::string>{"Helvetica", "DejaVu Sans"}));
  const double built_in = text_width(TextFont("", 40), "Kiv draws", 0.0);
  ASSERT_GT(built_in, 100.0);
  for (const char* name :
       {"lying.ttf", "overlong.ttf", "web.ttf", "truncated.ttf", "noise.otf", "fifo.ttf", "huge.ttf"}) {
    // The files are opened directly, past the catalog's filter, so TextFont itself must cope with
    // them, including the FIFO and the oversized file. Exact equality of widths shows that the
    // built-in face draws.
    const TextFont font((fonts / name).string(), 40);
    EXPECT_EQ(text_width(font, "Kiv draws", 0.0), built_in) << name;
    // With a limit of 1 pixel the text breaks at its space, but a word too wide for the line stays
    // whole, giving two lines.
    EXPECT_EQ(wrapped_lines(font, "Kiv draws", 1.0, 0.0).size(), 2u) << name;
    // The family is empty for a file that could not be used, whereas the built-in face asked for
    // with an empty path reports "DejaVu Sans".
    EXPECT_EQ(face_details(font).family, "") << name;
  }
}

TEST(FontCatalog, RemembersChoicesWithoutChangingThem) {
  FontFolder fonts;
  fonts.add("DejaVuSans.ttf");
  fonts.add("DejaVuSans-Bold.ttf");
  const FontCatalog catalog({fonts.path()});
  // More distinct requests than are remembered, then the first ones again.
  for (int round = 0; round < 2; ++round) {
    for (std::int64_t weight = 1; weight <= 600; ++weight) {
      // 599 is nearer to 700 than to 400 but still gets the regular file, so the choice is a
      // cutoff at 600 and not the nearest weight. The second round must repeat the first round's
      // answers.
      const std::string expected = weight >= 600 ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf";
      ASSERT_EQ(file_name(catalog.font_path("DejaVu Sans", weight, false)), expected) << weight;
    }
  }
}

TEST(FontDirectories, ListTheSharedFoldersThenTheUserFolders) {
  test::ScopedEnvironment environment;
  environment.set("HOME", "/home/kiv");
  environment.set("WINDIR", "D:/Win");
  environment.set("XDG_DATA_HOME", "/data/kiv");
  const std::vector<std::filesystem::path> expected = {
      "/System/Library/Fonts",  "/Library/Fonts", "/home/kiv/Library/Fonts", "/usr/share/fonts",
      "/usr/local/share/fonts", "D:/Win/Fonts",   "/data/kiv/fonts",         "/home/kiv/.fonts"};
  // The whole list is compared, order included. Folders of several platforms appear together,
  // whichever one the test runs on.
  EXPECT_EQ(font_directories(), expected);
  environment.unset("WINDIR");
  environment.unset("XDG_DATA_HOME");
  const auto defaults = font_directories();
  // Unset variables fall back to defaults in the same positions: index 5 for WINDIR, and index 6
  // for XDG_DATA_HOME, whose default is built from HOME.
  EXPECT_EQ(defaults[5], std::filesystem::path("C:/Windows/Fonts"));
  EXPECT_EQ(defaults[6], std::filesystem::path("/home/kiv/.local/share/fonts"));
}

}  // namespace
}  // namespace tessary::creative
