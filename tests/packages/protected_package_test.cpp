// The password-protected container: a round trip of pieces on both sides of
// the 1 MiB boundary, and every way to fail unlocking gives the one message.
#include "packages/protected_package.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/file_primitives.hpp"
#include "support/test_support.hpp"

namespace tessary::packages {
namespace {

namespace fs = std::filesystem;

// The file exists only in memory and goes away with its last descriptor.
core::UniqueFd memory_file(std::string_view bytes = {}) {
  core::UniqueFd fd(::memfd_create("package", MFD_CLOEXEC));
  if (!bytes.empty()) core::write_all(fd.get(), bytes);
  return fd;
}

// Reads with pread and an offset of its own, so the descriptor's position stays where the code
// under test left it. A read error ends the loop just as the end of the file does.
std::string contents(int fd) {
  std::string out;
  char buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return out;
}

std::string sealed(std::string_view zip, std::string_view password) {
  const core::UniqueFd plain = memory_file(zip);
  const core::UniqueFd out = memory_file();
  seal_package(plain.get(), out.get(), password);
  return contents(out.get());
}

// Unlocks into a file that already holds 16 bytes, so old content that survives would show: a
// one-byte ZIP would come back with 15 stale bytes behind it.
test::Outcome unlock_outcome(std::string_view file, const std::optional<std::string>& password,
                             std::string* unlocked = nullptr) {
  const core::UniqueFd in = memory_file(file);
  const core::UniqueFd out = memory_file("left from before");
  const test::Outcome outcome = test::outcome_of([&] { unlock_package(in.get(), out.get(), password); });
  if (unlocked != nullptr) {
    // On success the output must stand at its start, ready to be read; after a failure the
    // position is not checked.
    if (outcome == test::Outcome{}) {
      EXPECT_EQ(::lseek(out.get(), 0, SEEK_CUR), 0);
    }
    *unlocked = contents(out.get());
  }
  return outcome;
}

const test::Outcome UNLOCK_FAILED{"PortablePackageUnlockError", std::string(UNLOCK_FAILED_MESSAGE)};

TEST(ProtectedPackage, RoundTripsAcrossPieceBoundariesWithTheDocumentedHeader) {
  // One byte, exactly one piece, one byte into a second piece, and three whole pieces.
  for (const std::size_t size : {std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1, std::size_t{3} << 20}) {
    std::string zip(size, '\0');
    // `i * 7` alone repeats every 256 bytes and would make all 1 MiB pieces equal. The slowly
    // growing `i / 4099` makes them differ, so swapped or repeated pieces fail the comparison.
    for (std::size_t i = 0; i < size; ++i) zip[i] = static_cast<char>(i * 7 + i / 4099);
    const std::string file = sealed(zip, "correct horse");
    ASSERT_EQ(file.size(), zip.size() + PROTECTED_HEADER_BYTES + PROTECTED_TAG_BYTES);
    // The explicit length keeps the embedded zero bytes. After eight magic bytes and version 1
    // come three big-endian 32-bit numbers: N is 00 00 80 00, or 32768, r is 8 and p is 1, so 8 +
    // 1 + 12 = 21 bytes.
    EXPECT_EQ(file.substr(0, 21), std::string("KIVCRYPT\x01\0\0\x80\0\0\0\0\x08\0\0\0\x01", 21));
    EXPECT_TRUE(is_protected_package(std::string_view(file)));
    std::string unlocked;
    EXPECT_EQ(unlock_outcome(file, "correct horse", &unlocked), test::Outcome{});
    EXPECT_EQ(unlocked, zip) << size;
  }
  // Two seals of the same ZIP differ in salt, nonce and ciphertext.
  EXPECT_NE(sealed("PK", "pw").substr(21), sealed("PK", "pw").substr(21));
}

TEST(ProtectedPackage, EveryChangedByteWrongPasswordOrShortFileGivesTheOneMessage) {
  const std::string zip(5000, 'z');
  const std::string file = sealed(zip, "secret");
  EXPECT_EQ(unlock_outcome(file, "Secret"), UNLOCK_FAILED);
  // magic, version, N, r, p, salt, nonce, ciphertext, tag.
  for (const std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{10}, std::size_t{16}, std::size_t{20},
                               std::size_t{25}, std::size_t{40}, std::size_t{49}, std::size_t{3000},
                               file.size() - 1}) {
    std::string changed = file;
    // Flipping a bit changes the byte whatever its value, which matters for the salt and nonce,
    // since they differ from run to run.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    std::string unlocked;
    EXPECT_EQ(unlock_outcome(changed, "secret", &unlocked), UNLOCK_FAILED) << at;
  }
  for (const std::size_t size : {std::size_t{0}, std::size_t{8}, std::size_t{65}, file.size() - 1})
    EXPECT_EQ(unlock_outcome(file.substr(0, size), "secret"), UNLOCK_FAILED) << size;
  // A header declaring N 16384 is refused even with the right password.
  std::string weaker = file;
  // Byte 11 is the third byte of N, so 0x8000 becomes 0x4000.
  weaker[11] = 0x40;
  EXPECT_EQ(unlock_outcome(weaker, "secret"), UNLOCK_FAILED);
  // The magic alone, padded to 65 bytes.
  EXPECT_EQ(unlock_outcome(std::string("KIVCRYPT") + std::string(57, '\0'), "secret"), UNLOCK_FAILED);
}

TEST(ProtectedPackage, AMissingPasswordIsAskedForBeforeAnythingIsRead) {
  EXPECT_EQ(unlock_outcome(sealed("PK", "pw"), std::nullopt),
            (test::Outcome{"PortablePackagePasswordRequired", std::string(PASSWORD_REQUIRED_MESSAGE)}));
  // This input is no container, yet the outcome is the request for a password, so that check comes
  // before the format check.
  EXPECT_EQ(unlock_outcome("not even a container", std::nullopt).kind, "PortablePackagePasswordRequired");
}

TEST(ProtectedPackage, PasswordsAreNonEmptyUtf8OfAtMost4096Bytes) {
  const test::Outcome empty{"PortablePackageError", "Enter a password to protect this Kiv package"};
  const test::Outcome too_long{"PortablePackageError", "Keep the Kiv package password under 4096 bytes"};
  std::string three_byte_characters;
  // Each character takes three bytes, so 1366 of them make 4098 bytes and pass a limit that counts
  // bytes, not characters. Dropping one leaves 4095, which is accepted.
  for (int i = 0; i < 1366; ++i) three_byte_characters += "\xE2\x82\xAC";
  const struct {
    std::optional<std::string> password;
    test::Outcome outcome;
  } cases[] = {
      {std::nullopt, empty},
      {"", empty},
      {"\xff\xfe", empty},
      {std::string(4096, 'a'), {}},
      {std::string(4097, 'a'), too_long},
      {three_byte_characters, too_long},
      {three_byte_characters.substr(3), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::outcome_of([&] { check_package_password(c.password); }), c.outcome)
        << (c.password ? c.password->size() : 0);
  }
}

TEST(ProtectedPackage, DetectionReadsTheMagicWithoutMovingAStream) {
  test::TempDir dir;
  const fs::path file = dir.path() / "a.kiv";
  test::spit(file, sealed("PK", "pw"));
  EXPECT_TRUE(is_protected_package(file));
  EXPECT_FALSE(is_protected_package(dir.path() / "missing.kiv"));
  EXPECT_FALSE(is_protected_package(std::string_view("KIVCRYP")));
  const core::UniqueFd fd = memory_file("KIVCRYPT and more");
  // From position 3 a plain read would miss the magic, so a true result shows that detection looks
  // at the file's start.
  ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
  EXPECT_TRUE(is_protected_package(fd.get()));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 3);
}

}  // namespace
}  // namespace tessary::packages
