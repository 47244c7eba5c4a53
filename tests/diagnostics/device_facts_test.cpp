/*
 * Feeds fixed memory and processor text to the parsers and fixed byte counts to the gibibyte
 * conversion, then gathers the facts of the machine the test runs on. Only the operating system
 * name is pinned in that last step; the other values vary by host, so it checks key order and
 * types.
 */
#include "diagnostics/device_facts.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tessary::diagnostics {
namespace {

using core::Json;

TEST(DeviceFacts, MeminfoTotal) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"MemTotal:       16318540 kB\nMemFree:  1 kB\n", 16318540ull * 1024},
      {"MemFree: 5 kB\nMemTotal:\t2048 kB", 2048ull * 1024},
      {"MemFree: 5 kB\n", std::nullopt},
      {"MemTotal: lots kB\n", std::nullopt},
      {"MemTotal: 99999999999999999999999 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meminfo_total(c.text), c.bytes) << c.text;
}

TEST(DeviceFacts, MemoryInGibibytesOrUnavailable) {
  // 16318540 / 1048576 is about 15.56, which rounds to one decimal as 15.6.
  EXPECT_EQ(memory_gb_value(16318540ull * 1024), 15.6);
  EXPECT_EQ(memory_gb_value(1073741824ull * 8), 8.0);
  EXPECT_EQ(memory_gb_value(0), "Unavailable");
  EXPECT_EQ(memory_gb_value(std::nullopt), "Unavailable");
}

TEST(DeviceFacts, CpuinfoModel) {
  // The first model name wins, without its trailing spaces.
  EXPECT_EQ(parse_cpuinfo_model("processor\t: 0\nmodel name\t: AMD EPYC 7B13  \nflags: x\nmodel name: other\n"),
            "AMD EPYC 7B13");
  EXPECT_EQ(parse_cpuinfo_model("processor: 0\nHardware: BCM2835\n"), "");
}

TEST(DeviceFacts, GatheredFactsFollowTheListingOrder) {
  const Json facts = gather_device_facts();
  std::size_t index = 0;
  for (auto it = facts.begin(); it != facts.end(); ++it, ++index) {
    // Stops a surplus fact from indexing past the key array; the count after the loop catches a
    // missing one.
    ASSERT_LT(index, std::size(DEVICE_FACT_KEYS));
    EXPECT_EQ(it.key(), DEVICE_FACT_KEYS[index]);
  }
  EXPECT_EQ(index, std::size(DEVICE_FACT_KEYS));
  EXPECT_EQ(facts["os"], "Linux");
  EXPECT_TRUE(facts["memory_gb"].is_number());
  EXPECT_TRUE(facts["cpu_count"].is_number_integer());
  EXPECT_FALSE(facts["processor"].get<std::string>().empty());
}

}  // namespace
}  // namespace tessary::diagnostics
