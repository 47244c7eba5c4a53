/*
 * Checks how a computer is identified to the account service: a fingerprint read from the first
 * usable id file, or made from host name and architecture when there is none, and the hash derived
 * from it. The tests write id files into a temporary folder and compare the results with values
 * put together here.
 */
#include "account/device_identity.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "support/test_support.hpp"

namespace tessary::account {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Builds the fallback from the system calls themselves, so the expected value does not depend on
// the code being checked. The buffer starts zeroed and its last byte is held back, which keeps a
// cut-off name terminated.
std::string host_and_machine() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  struct utsname names {};
  ::uname(&names);
  return std::string(host) + ":" + names.machine;
}

TEST(MachineFingerprint, FirstReadableNonEmptyFileElseHostAndArchitecture) {
  const test::TempDir dir;
  const fs::path first = dir.path() / "machine-id";
  const fs::path second = dir.path() / "dbus-machine-id";
  const fs::path missing = dir.path() / "missing";
  // A file of nothing but whitespace counts as empty, so the search moves on to the second, whose
  // surrounding tab and newline are trimmed.
  write(first, "  \n");
  write(second, "\t4c4c4544004d3510804cb7c04f334d32\n");
  EXPECT_EQ(machine_fingerprint({.machine_id_files = {missing, first, second}}), "4c4c4544004d3510804cb7c04f334d32");
  write(first, "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(machine_fingerprint({.machine_id_files = {first, second}}), "0123456789abcdef0123456789abcdef");
  // A folder where a file was expected cannot be read.
  EXPECT_EQ(machine_fingerprint({.machine_id_files = {dir.path(), missing}}), host_and_machine());
  EXPECT_EQ(machine_fingerprint({.machine_id_files = {}}), host_and_machine());
}

TEST(MachineIdHash, PrefixedDigestStableAcrossRuns) {
  // The 19 visible characters plus a closing zero byte make 20. The zero marks where the prefix
  // ends and the fingerprint begins.
  ASSERT_EQ(DEVICE_IDENTITY_PREFIX.size(), 20U);
  EXPECT_EQ(DEVICE_IDENTITY_PREFIX.back(), '\0');
  // The value the service knows computers by: it must never change.
  EXPECT_EQ(machine_id_hash(std::string("machine-a")),
            core::sha256_hex(std::string("kiv-device-identity", 19) + std::string(1, '\0') + "machine-a"));
  EXPECT_EQ(machine_id_hash(std::string("machine-a")).size(), 64U);
  EXPECT_NE(machine_id_hash(std::string("machine-a")), machine_id_hash(std::string("machine-b")));
  // An empty fingerprint is treated like none at all: both hash the computer's own.
  EXPECT_EQ(machine_id_hash(std::string()), machine_id_hash(machine_fingerprint()));
  EXPECT_EQ(machine_id_hash(), machine_id_hash(machine_fingerprint()));
}

}  // namespace
}  // namespace tessary::account
