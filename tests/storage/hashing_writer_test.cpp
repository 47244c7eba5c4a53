// The hashing writer: the file and the digest of what was appended in pieces
// of every size, and a file that refuses the bytes.
#include "storage/hashing_writer.hpp"

#include <fcntl.h>

#include <string>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "support/test_support.hpp"

namespace tessary::storage {
namespace {

TEST(HashingFileWriter, TheFileAndTheDigestHoldEveryPieceInOrder) {
  const test::TempDir dir("hashing-writer");
  std::string bytes;
  for (int i = 0; i < 100'000; ++i) bytes += static_cast<char>(i * 7919 % 251);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{70'000}}) {
    SCOPED_TRACE(piece);
    const auto file = dir.path() / ("out-" + std::to_string(piece));
    const core::UniqueFd out = core::open_file(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    HashingFileWriter writer(out.get(), 1000, 2);
    for (std::size_t at = 0; at < bytes.size(); at += piece) writer.append(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(writer.size(), bytes.size());
    EXPECT_EQ(writer.finish(), core::sha256_hex(bytes));
    EXPECT_EQ(test::slurp(file), bytes);
  }
  // One block in flight, which the hasher and the file writer share; and a
  // file long enough that its write-out is started on the way.
  for (const auto& [block, total] : {std::pair<std::size_t, std::size_t>{1000, 100'000},
                                     std::pair<std::size_t, std::size_t>{std::size_t{1} << 20, 20'000'000}}) {
    SCOPED_TRACE(total);
    std::string long_bytes(total, '\0');
    for (std::size_t i = 0; i < total; ++i) long_bytes[i] = static_cast<char>(i * 7919 % 251);
    const auto file = dir.path() / ("one-in-flight-" + std::to_string(total));
    const core::UniqueFd out = core::open_file(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    HashingFileWriter writer(out.get(), block, 1);
    for (std::size_t at = 0; at < total; at += 65'536) writer.append(std::string_view(long_bytes).substr(at, 65'536));
    EXPECT_EQ(writer.finish(), core::sha256_hex(long_bytes));
    EXPECT_EQ(test::slurp(file), long_bytes);
  }
  // Less than a block starts no thread: `finish` writes it.
  {
    const auto threads = [] { return test::entry_names("/proc/self/task").size(); };
    const std::size_t before = threads();
    const auto file = dir.path() / "small";
    const core::UniqueFd out = core::open_file(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    HashingFileWriter writer(out.get(), 1000, 2);
    writer.append(std::string(999, 's'));
    EXPECT_EQ(threads(), before);
    EXPECT_EQ(writer.finish(), core::sha256_hex(std::string(999, 's')));
    EXPECT_EQ(test::slurp(file), std::string(999, 's'));
  }
  // Nothing appended: the empty digest and an empty file.
  const core::UniqueFd empty = core::open_file(dir.path() / "empty", O_WRONLY | O_CREAT | O_CLOEXEC);
  EXPECT_EQ(HashingFileWriter(empty.get()).finish(), core::sha256_hex(""));
}

TEST(HashingFileWriter, AFileThatRefusesTheBytesFailsTheWriter) {
  const test::TempDir dir("hashing-writer-refused");
  test::spit(dir.path() / "read-only", "");
  const core::UniqueFd in = core::open_file(dir.path() / "read-only", O_RDONLY | O_CLOEXEC);
  HashingFileWriter writer(in.get(), 16, 1);
  const test::Outcome outcome = test::outcome_of([&] {
    for (int i = 0; i < 64; ++i) writer.append(std::string(16, 'x'));
    (void)writer.finish();
  });
  EXPECT_EQ(outcome.kind, "OSError") << outcome;
  // Less than a block, written by `finish` itself, fails it the same way.
  EXPECT_EQ(test::outcome_of([&] {
              HashingFileWriter small(in.get());
              small.append("x");
              (void)small.finish();
            }).kind,
            "OSError");
  // A writer dropped without finishing stops its thread quietly.
  const core::UniqueFd out = core::open_file(dir.path() / "dropped", O_WRONLY | O_CREAT | O_CLOEXEC);
  {
    HashingFileWriter dropped(out.get(), 16, 1);
    dropped.append(std::string(100, 'y'));
  }
}

}  // namespace
}  // namespace tessary::storage
