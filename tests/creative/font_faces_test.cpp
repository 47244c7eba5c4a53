// The WOFF writer: decoded back, every table is the original's byte for
// byte (the head table's whole-font checksum aside, which must make the
// rebuilt font sum to the magic number), FreeType reads the result, a
// collection's first face becomes a font of its own, and hostile files are
// refused instead of read out of bounds.
#include "creative/font_faces.hpp"

#include <zlib.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "creative/internal/text_engine.hpp"
#include "creative/text_layout.hpp"
#include "support/font_folders.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using test::detail::read_u32;
using test::detail::write_u32;

// The temporary stream closes at the end of the statement, so the bytes are written out before a
// caller opens the file. Truncation matters where one path is reused for contents of different
// lengths.
void put_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Font files store numbers high byte first. The casts to unsigned char keep bytes from 0x80 up
// from being sign-extended and spoiling the result. There is no range check, so `at + 1` must lie
// inside the string.
std::uint16_t read_u16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

// The highest byte is the first letter: 0x68656164 gives "head".
std::string tag_text(std::uint32_t tag) {
  return {static_cast<char>(tag >> 24), static_cast<char>(tag >> 16), static_cast<char>(tag >> 8),
          static_cast<char>(tag)};
}

// The sfnt checksum: big-endian 32-bit words added up, with overflow wrapping. A short last word
// is filled with zeros, so 5 bytes gain 3, while a length already divisible by 4 gains none.
std::uint32_t sum_words(const std::string& bytes) {
  std::string padded = bytes;
  padded.append((4 - padded.size() % 4) % 4, '\0');
  std::uint32_t sum = 0;
  for (std::size_t at = 0; at < padded.size(); at += 4) sum += read_u32(padded, at);
  return sum;
}

// The tables of an sfnt starting at `face`, by tag.
std::map<std::string, std::string> sfnt_tables(const std::string& font, std::size_t face = 0) {
  std::map<std::string, std::string> out;
  // The count and the directory are found relative to `face`, but the table offsets in the records
  // count from the start of the file. That is why `substr` does not add `face`, and why this also
  // works inside a collection.
  const std::size_t count = read_u16(font, face + 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = face + 12 + 16 * i;
    out[tag_text(read_u32(font, entry))] = font.substr(read_u32(font, entry + 8), read_u32(font, entry + 12));
  }
  return out;
}

struct DecodedWoff {
  std::map<std::string, std::string> tables;
  std::string sfnt;  // the font a decoder rebuilds, tables in directory order
};

// A strict decoder: header fields, every table's range and lengths, 4-byte
// alignment, and the sfnt a browser would rebuild.
DecodedWoff decode_woff(const std::string& woff) {
  DecodedWoff out;
  EXPECT_EQ(woff.substr(0, 4), "wOFF");
  EXPECT_EQ(read_u32(woff, 8), woff.size());
  EXPECT_EQ(woff.size() % 4, 0u);
  const std::size_t count = read_u16(woff, 12);
  EXPECT_EQ(read_u16(woff, 14), 0);
  std::string directory;
  std::string data;
  std::uint32_t previous_tag = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // The WOFF header takes 44 bytes and each directory entry 20: tag, offset, stored length,
    // original length, checksum.
    const std::size_t entry = 44 + 20 * i;
    const std::uint32_t tag = read_u32(woff, entry);
    // Strictly rising tags rule out both a wrong order and a repeated table.
    EXPECT_GT(tag, previous_tag);
    previous_tag = tag;
    const std::uint32_t offset = read_u32(woff, entry + 4);
    const std::uint32_t stored = read_u32(woff, entry + 8);
    const std::uint32_t original = read_u32(woff, entry + 12);
    EXPECT_EQ(offset % 4, 0u);
    // The sum is made in 64 bits, so a large offset and length cannot wrap around and seem to fit.
    EXPECT_LE(std::uint64_t{offset} + stored, woff.size());
    EXPECT_LE(stored, original);
    std::string table(original, '\0');
    // Equal lengths mean the table is stored as it is; a smaller stored length means zlib data.
    // `uncompress` takes the buffer's capacity in `size` and leaves the number of bytes written
    // there.
    if (stored < original) {
      uLongf size = original;
      EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(table.data()), &size,
                           reinterpret_cast<const Bytef*>(woff.data() + offset), stored),
                Z_OK);
      EXPECT_EQ(size, original);
    } else {
      table = woff.substr(offset, original);
    }
    std::string for_sum = table;
    // Bytes 8 to 11 of the head table hold the whole-font checksum, which counts as zero when the
    // table's own checksum is taken.
    if (tag_text(tag) == "head") for_sum.replace(8, 4, 4, '\0');
    EXPECT_EQ(read_u32(woff, entry + 16), sum_words(for_sum)) << tag_text(tag);
    out.tables[tag_text(tag)] = table;
    // Each rebuilt record is 16 bytes: tag, checksum, offset, length. Space is appended first and
    // then filled by position counted from the end.
    directory.append(tag_text(tag));
    directory.append(4, '\0');
    write_u32(directory, directory.size() - 4, read_u32(woff, entry + 16));
    directory.append(8, '\0');
    // A table starts after the 12-byte header, the full directory and the data gathered so far.
    // With 10 tables the first one is at 12 + 160 = 172. The padding below keeps later offsets on
    // multiples of 4.
    write_u32(directory, directory.size() - 8, static_cast<std::uint32_t>(12 + 16 * count + data.size()));
    write_u32(directory, directory.size() - 4, original);
    data += table;
    data.append((4 - data.size() % 4) % 4, '\0');
  }
  std::string header(12, '\0');
  write_u32(header, 0, read_u32(woff, 4));
  header[4] = static_cast<char>(count >> 8);
  header[5] = static_cast<char>(count);
  // The header's search fields come from the largest power of two not above the count. For 19
  // tables that is 16, so they are 256, 4 and 19 * 16 - 256 = 48. They are part of the whole-font
  // sum, so a wrong value would upset the magic number check.
  std::uint16_t power = 1, selector = 0;
  while (power * 2 <= count) power = static_cast<std::uint16_t>(power * 2), ++selector;
  header[6] = static_cast<char>((power * 16) >> 8);
  header[7] = static_cast<char>(power * 16);
  header[9] = static_cast<char>(selector);
  const auto shift = static_cast<std::uint16_t>(count * 16 - power * 16);
  header[10] = static_cast<char>(shift >> 8);
  header[11] = static_cast<char>(shift);
  out.sfnt = header + directory + data;
  // The WOFF header declares the size of the unpacked font, which must match what was rebuilt,
  // padding included.
  EXPECT_EQ(read_u32(woff, 16), out.sfnt.size());
  return out;
}

void expect_same_tables(const std::map<std::string, std::string>& decoded,
                        const std::map<std::string, std::string>& original) {
  // With equal sizes, finding every original tag below proves that both maps have the same tags. A
  // failed ASSERT leaves this helper only, and the calling test goes on.
  ASSERT_EQ(decoded.size(), original.size());
  for (const auto& [tag, bytes] : original) {
    ASSERT_TRUE(decoded.count(tag)) << tag;
    std::string want = bytes;
    std::string got = decoded.at(tag);
    if (tag == "head") {  // everything but the whole-font checksum
      want.replace(8, 4, 4, '\0');
      got.replace(8, 4, 4, '\0');
    }
    EXPECT_EQ(got, want) << tag;
  }
}

TEST(WoffFont, TablesDecodeToTheOriginalsAndTheRebuiltFontSumsToTheMagicNumber) {
  for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-BoldOblique.ttf", "LiberationSans-Regular.ttf"}) {
    SCOPED_TRACE(name);
    const std::string font = test::slurp(test::installed_font(name));
    const std::string woff = woff_font(font);
    EXPECT_LT(woff.size(), font.size());
    EXPECT_EQ(read_u32(woff, 4), read_u32(font, 0));  // the flavour
    const DecodedWoff decoded = decode_woff(woff);
    expect_same_tables(decoded.tables, sfnt_tables(font));
    // The checksum in the head table is chosen so that the complete font adds up to this constant.
    // It therefore has to be recomputed for the rebuilt layout, which is why it may differ from
    // the source font's.
    EXPECT_EQ(sum_words(decoded.sfnt), 0xB1B0AFBAu);
    EXPECT_EQ(woff_font(font), woff);  // nothing varies between runs
  }
}

TEST(WoffFont, FreeTypeReadsTheFileAndACollectionGivesItsFirstFace) {
  test::TempDir dir("woff");
  const std::string collection = test::font_collection({"DejaVuSans-Bold.ttf", "DejaVuSans.ttf"});
  put_file(dir.path() / "pair.ttc", collection);
  const std::optional<std::string> woff = woff_font_file((dir.path() / "pair.ttc").string());
  ASSERT_TRUE(woff);
  const DecodedWoff decoded = decode_woff(*woff);
  // The comparison is with the standalone bold file, which shows that the first face was taken and
  // not the second.
  expect_same_tables(decoded.tables, sfnt_tables(test::slurp(test::installed_font("DejaVuSans-Bold.ttf"))));
  EXPECT_EQ(sum_words(decoded.sfnt), 0xB1B0AFBAu);

  put_file(dir.path() / "face.woff", *woff);
  const auto names = internal::read_face_names((dir.path() / "face.woff").string());
  ASSERT_TRUE(names);
  EXPECT_EQ(names->family, "DejaVu Sans");
  EXPECT_EQ(names->style, "Bold");
}

TEST(WoffFont, HostileFilesAreRefused) {
  const std::string font = test::slurp(test::installed_font("DejaVuSans.ttf"));
  const std::size_t count = read_u16(font, 4);
  std::string past_end = font;  // the last table runs one byte past the file
  // The length field is 12 bytes into a table's 16-byte record and the offset field 8 bytes in.
  // The length that just reaches the end of the file is the size minus the offset, and the 1 goes
  // past it.
  write_u32(past_end, 12 + 16 * (count - 1) + 12,
            static_cast<std::uint32_t>(font.size() - read_u32(font, 12 + 16 * (count - 1) + 8) + 1));
  std::string offset_past_end = font;
  write_u32(offset_past_end, 12 + 8, 0xFFFFFFF0u);
  std::string wrapping = font;  // offset + length wraps around 32 bits
  // 0x10 + 0xFFFFFFF8 is 0x100000008, which is 8 in 32 bits, so a range check done in 32 bits
  // would let it through.
  write_u32(wrapping, 12 + 8, 0x10u);
  write_u32(wrapping, 12 + 12, 0xFFFFFFF8u);
  std::string no_tables = font;
  no_tables[4] = no_tables[5] = 0;
  // Just the 12-byte header remains, while 65535 records would need 1048560 more bytes.
  std::string too_many = font.substr(0, 12);
  too_many[4] = static_cast<char>(0xFF);
  too_many[5] = static_cast<char>(0xFF);
  std::string duplicate = font;
  // The second record takes the first one's tag.
  write_u32(duplicate, 12 + 16, read_u32(font, 12));
  std::string short_directory = font.substr(0, 12 + 16 * count - 1);
  std::string collection_past_end = test::font_collection({"DejaVuSans.ttf"});
  // Byte 12 of a collection holds the first face's offset. Here it equals the file size, so the
  // face would begin where the data ends.
  write_u32(collection_past_end, 12, static_cast<std::uint32_t>(collection_past_end.size()));
  std::string empty_collection = test::font_collection({"DejaVuSans.ttf"});
  // Byte 8 holds the number of faces.
  write_u32(empty_collection, 8, 0);
  const std::map<std::string, std::string> cases = {
      {"table past the end", past_end},
      {"offset past the end", offset_past_end},
      {"range wrapping around", wrapping},
      {"no tables", no_tables},
      {"65535 tables declared", too_many},
      {"a tag twice", duplicate},
      {"cut directory", short_directory},
      {"collection face past the end", collection_past_end},
      {"collection of no faces", empty_collection},
      {"five bytes", std::string("OTTO\x01", 5)},
      {"empty", std::string()},
  };
  test::TempDir dir("woff-hostile");
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    // The same bytes are refused in two ways: woff_font throws ValueError, while woff_font_file
    // returns an empty optional.
    EXPECT_THROW(woff_font(bytes), ValueError);
    const auto path = dir.path() / "font.ttf";
    put_file(path, bytes);
    EXPECT_FALSE(woff_font_file(path.string()));
  }
  EXPECT_FALSE(woff_font_file((dir.path() / "missing.ttf").string()));
  EXPECT_FALSE(woff_font_file(dir.path().string()));  // a folder
}

TEST(FaceDetails, NamesAndAscentOfAFileAndOfTheBuiltInFace) {
  const TextFont bold(test::installed_font("DejaVuSans-Bold.ttf").string(), 40);
  const FaceDetails file = face_details(bold);
  EXPECT_EQ(file.family, "DejaVu Sans");
  EXPECT_EQ(file.style, "Bold");
  // The ascent must agree with the font's own ascender at the same pixel size, so the two can be
  // used interchangeably.
  EXPECT_NEAR(file.ascent, bold.ascender(), 1e-9);
  EXPECT_GT(file.ascent, 30);
  // An empty path selects the built-in face, which still reports a family name and an ascent.
  const FaceDetails built_in = face_details(TextFont("", 40));
  EXPECT_EQ(built_in.family, "DejaVu Sans");
  EXPECT_GT(built_in.ascent, 30);
}

}  // namespace
}  // namespace tessary::creative
