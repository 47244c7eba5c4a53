/*
 * Checks that BGRA pixel arrays survive being written as NPY files and read back, and that foreign
 * or damaged NPY input is either understood or refused with the right error. Well-formed output
 * comes from the fixture's write, which sends a PixelArray through write_npy_bgra; other files are
 * assembled from preamble plus raw sample bytes and saved with spit. Both routes end in
 * read_npy_bgra. Files live in the fixture's own temporary directory, so the tests do not depend
 * on one another.
 */
#include "image_io/npy_format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "support/test_support.hpp"

namespace tessary::image_io {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::spit;

// A preamble with any header dictionary, padded like NumPy pads.
std::string preamble(const std::string& dict, int major = 1) {
  // Six magic bytes, two version bytes and the length field precede the dictionary. That field
  // takes two bytes in version 1 and four in version 2, hence 10 or 12.
  const std::size_t fixed = major == 1 ? 10 : 12;
  std::string header = dict;
  while ((fixed + header.size() + 1) % 64 != 0) header += ' ';
  // The + 1 in the loop reserved room for this newline: a 62-character dictionary in version 1
  // gets 55 spaces, and 10 + 62 + 55 + 1 = 128.
  header += '\n';
  std::string out = "\x93NUMPY";
  out += static_cast<char>(major);
  out += '\0';
  const std::size_t length = header.size();
  // The stored length covers the padding and the newline and is written low byte first, so 118
  // becomes 0x76 0x00.
  out += static_cast<char>(length & 0xff);
  out += static_cast<char>((length >> 8) & 0xff);
  // The upper half of the four-byte length stays zero, which limits dictionaries built here to
  // less than 64 KiB.
  if (major != 1) out += std::string(2, '\0');
  return out + header;
}

PixelArray pattern(int height, int width, int bit_depth) {
  PixelArray pixels(height, width, bit_depth);
  if (bit_depth == 16) {
    // The cast wraps the product, so sample 9 (71271) is stored as 5735. Neighbouring samples
    // differ, which makes a shifted or swapped read visible.
    for (std::size_t i = 0; i < pixels.size_bytes() / 2; ++i) pixels.data16()[i] = static_cast<std::uint16_t>(i * 7919);
  } else {
    for (std::size_t i = 0; i < pixels.size_bytes(); ++i) pixels.data()[i] = static_cast<std::uint8_t>(i * 31);
  }
  return pixels;
}

class NpyFormatTest : public ::testing::Test {
 protected:
  // Replaces an earlier file of the same name and closes the descriptor before returning, so
  // callers read a finished file.
  fs::path write(const PixelArray& pixels, const std::string& name = "a.npy") {
    const fs::path path = dir_ / name;
    core::UniqueFd fd = core::open_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    write_npy_bgra(fd.get(), pixels.data(), pixels.height(), pixels.width(), pixels.bit_depth());
    fd.close();
    return path;
  }

  test::TempDir dir_{"tessary-npy"};
};

TEST_F(NpyFormatTest, PreambleIsNumpysVersionOneLayout) {
  struct Case {
    int height, width, bit_depth;
    std::string dict;
  };
  const std::vector<Case> cases = {
      {480, 640, 8, "{'descr': '|u1', 'fortran_order': False, 'shape': (480, 640, 4), }"},
      {1, 2, 16, "{'descr': '<u2', 'fortran_order': False, 'shape': (1, 2, 4), }"},
      {0, 0, 8, "{'descr': '|u1', 'fortran_order': False, 'shape': (0, 0, 4), }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dict);
    const std::string text = npy_bgra_preamble(c.height, c.width, c.bit_depth);
    EXPECT_EQ(text.size() % 64, 0u);
    EXPECT_EQ(text.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // Without the unsigned casts a length byte of 0x80 or more would be sign-extended and spoil
    // the sum.
    const std::size_t header_length = static_cast<unsigned char>(text[8]) | (static_cast<unsigned char>(text[9]) << 8);
    EXPECT_EQ(header_length + 10, text.size());
    EXPECT_EQ(text.substr(10, c.dict.size()), c.dict);
    EXPECT_EQ(text.back(), '\n');
    // Only spaces may stand between the dictionary and the closing newline.
    EXPECT_EQ(text.find_first_not_of(' ', 10 + c.dict.size()), text.size() - 1);

    const NpyHeader header = parse_npy_header(text);
    EXPECT_EQ(header.descr, c.bit_depth == 8 ? "|u1" : "<u2");
    EXPECT_FALSE(header.fortran_order);
    EXPECT_EQ(header.shape, (std::vector<std::int64_t>{c.height, c.width, 4}));
    // Samples start right after the preamble; a smaller offset would read padding as pixels, a
    // larger one would lose samples.
    EXPECT_EQ(header.data_offset, text.size());
  }
  EXPECT_THROW(npy_bgra_preamble(1, 1, 12), ValueError);
  EXPECT_THROW(npy_bgra_preamble(-1, 1, 8), ValueError);
}

TEST_F(NpyFormatTest, SamplesRoundTripAndSixteenBitIsLittleEndian) {
  for (const auto& [height, width, bit_depth] :
       std::vector<std::tuple<int, int, int>>{{3, 5, 8}, {3, 5, 16}, {0, 7, 8}, {1, 1, 16}, {257, 129, 8}}) {
    SCOPED_TRACE(testing::Message() << height << "x" << width << "@" << bit_depth);
    const PixelArray pixels = pattern(height, width, bit_depth);
    const fs::path path = write(pixels);
    const std::string bytes = slurp(path);
    const std::size_t offset = npy_bgra_preamble(height, width, bit_depth).size();
    ASSERT_EQ(bytes.size(), offset + pixels.size_bytes());
    if (bit_depth == 16 && !pixels.empty()) {
      // Sample 0 is zero and would look the same in either byte order, so sample 1 is used: 7919
      // is 0x1EEF, stored as 0xEF and then 0x1E at bytes 2 and 3 of the data.
      const std::uint16_t first = pixels.data16()[1];
      EXPECT_EQ(static_cast<unsigned char>(bytes[offset + 2]), first & 0xff);
      EXPECT_EQ(static_cast<unsigned char>(bytes[offset + 3]), first >> 8);
    }
    const PixelArray loaded = read_npy_bgra(path);
    EXPECT_EQ(loaded.height(), height);
    EXPECT_EQ(loaded.width(), width);
    EXPECT_EQ(loaded.bit_depth(), bit_depth);
    // The 0 x 7 case has no samples to compare; its shape and depth are still checked above.
    if (!pixels.empty()) {
      EXPECT_EQ(std::memcmp(loaded.data(), pixels.data(), pixels.size_bytes()), 0);
    }
  }
}

TEST_F(NpyFormatTest, ReadsOtherVersionsAndByteOrders) {
  // Version 2.0 with a big-endian 16-bit array: samples come back native.
  std::string file = preamble("{'shape': (1, 1, 4), 'fortran_order': False, 'descr': '>u2'}", 2);
  // Four two-byte samples, the exact size that the shape (1, 1, 4) asks for.
  file += std::string("\x01\x02\x03\x04\x05\x06\xff\xfe", 8);
  spit(dir_ / "be.npy", file);
  const PixelArray loaded = read_npy_bgra(dir_ / "be.npy");
  ASSERT_EQ(loaded.bit_depth(), 16);
  // The high byte comes first in the file, so 01 02 must load as 0x0102 and not as 0x0201.
  EXPECT_EQ(loaded.data16()[0], 0x0102);
  EXPECT_EQ(loaded.data16()[3], 0xfffe);

  // Double quotes, no trailing comma, extra blanks.
  spit(dir_ / "q.npy", preamble("{ \"descr\" : \"|u1\" , \"fortran_order\" : False , \"shape\" : ( 1 , 1 , 4 ) }") +
                           std::string(4, '\x07'));
  EXPECT_EQ(read_npy_bgra(dir_ / "q.npy").data()[3], 7);
}

// Each case spoils one aspect of a file and expects the exact message, which also pins down the
// order of the checks.
TEST_F(NpyFormatTest, DamagedFilesAreRefusedBeforeAnyOverRead) {
  const std::string good_dict = "{'descr': '|u1', 'fortran_order': False, 'shape': (2, 2, 4), }";
  // Sixteen bytes match the 2 x 2 x 4 one-byte shape of good_dict, so its length check passes
  // unless a case alters the data.
  const std::string data(16, '\x01');
  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  std::string huge_length = preamble(good_dict);
  // Both length bytes become 0xff, claiming a 65535-byte header in a file of 128 bytes.
  huge_length[8] = '\xff';
  huge_length[9] = '\xff';
  std::string version_four = preamble(good_dict);
  // Byte 6 holds the major version and byte 7 the minor one.
  version_four[6] = '\x04';
  std::string minor_one = preamble(good_dict);
  minor_one[7] = '\x01';
  // Where two things are wrong, the message shows which check wins: '<f4' would need 64 bytes and
  // three channels only 12, yet type and shape are reported rather than length. The huge shape
  // asks for 1.6e19 bytes, more than a signed 64-bit integer holds, and must still end in a length
  // mismatch. The shape (4, 4) fits the 16 bytes exactly, so only the dimension check can refuse
  // it.
  const std::vector<Case> cases = {
      {"empty", "", "Not an NPY file"},
      {"magic", "\x93NUMPX\x01\x00" + std::string(100, ' '), "Not an NPY file"},
      {"short prefix", "\x93NUMPY\x01", "Not an NPY file"},
      {"version 4", version_four + data, "Unsupported NPY format version"},
      {"version 1.1", minor_one + data, "Unsupported NPY format version"},
      {"header past the end", huge_length, "NPY header is damaged"},
      {"truncated data", preamble(good_dict) + data.substr(1), "NPY data length does not match its header"},
      {"extra data", preamble(good_dict) + data + "x", "NPY data length does not match its header"},
      {"huge shape, tiny file",
       preamble("{'descr': '|u1', 'fortran_order': False, 'shape': (2000000000, 2000000000, 4), }") + data,
       "NPY data length does not match its header"},
      {"object", preamble("{'descr': '|O', 'fortran_order': False, 'shape': (2, 2, 4), }") + data,
       "Object arrays cannot be loaded"},
      {"float", preamble("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 2, 4), }") + data,
       "Images must be uint8 or uint16"},
      {"signed", preamble("{'descr': '|i1', 'fortran_order': False, 'shape': (2, 2, 4), }") + data,
       "Images must be uint8 or uint16"},
      {"three channels", preamble("{'descr': '|u1', 'fortran_order': False, 'shape': (2, 2, 3), }") + data,
       "Images must be stored as BGRA arrays"},
      {"two dimensions", preamble("{'descr': '|u1', 'fortran_order': False, 'shape': (4, 4), }") + data,
       "Images must be stored as BGRA arrays"},
      {"fortran", preamble("{'descr': '|u1', 'fortran_order': True, 'shape': (2, 2, 4), }") + data,
       "NPY arrays in Fortran order are not supported"},
      {"unknown key", preamble("{'descr': '|u1', 'fortran_order': False, 'shape': (2, 2, 4), 'x': 1}") + data,
       "NPY header is damaged"},
      {"repeated key", preamble("{'descr': '|u1', 'descr': '|u1', 'fortran_order': False, 'shape': (2, 2, 4)}") + data,
       "NPY header is damaged"},
      {"missing key", preamble("{'descr': '|u1', 'shape': (2, 2, 4)}") + data, "NPY header is damaged"},
      {"expression", preamble("{'descr': '|u1', 'fortran_order': False, 'shape': (1+1, 2, 4)}") + data,
       "NPY header is damaged"},
      {"negative", preamble("{'descr': '|u1', 'fortran_order': False, 'shape': (-2, 2, 4)}") + data,
       "NPY header is damaged"},
      {"escape", preamble("{'descr': '|u\\1', 'fortran_order': False, 'shape': (2, 2, 4)}") + data,
       "NPY header is damaged"},
      {"not a tuple", preamble("{'descr': '|u1', 'fortran_order': False, 'shape': (16)}") + data,
       "NPY header is damaged"},
      {"unclosed", preamble("{'descr': '|u1', 'fortran_order': False, 'shape': (2, 2, 4)") + data,
       "NPY header is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(dir_ / "bad.npy", c.content);
    try {
      read_npy_bgra(dir_ / "bad.npy");
      // Non-fatal, so the remaining cases still run after one file is wrongly accepted.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
}

TEST_F(NpyFormatTest, ReadingRefusesALinkAndAMissingFile) {
  // The link's target is a valid file, so the refusal can only be due to the link itself.
  const fs::path real = write(pattern(1, 1, 8));
  fs::create_symlink(real, dir_ / "link.npy");
  EXPECT_THROW(read_npy_bgra(dir_ / "link.npy"), OSError);
  EXPECT_THROW(read_npy_bgra(dir_ / "missing.npy"), FileNotFoundError);
}

}  // namespace
}  // namespace tessary::image_io
