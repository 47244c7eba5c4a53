#include "core/random_ids.hpp"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

TEST(RandomIds, FormsAndVersion4Bits) {
  const std::regex hex32("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  const std::regex text("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string a = random_uuid4_hex();
    const std::string b = random_uuid4_text();
    EXPECT_TRUE(std::regex_match(a, hex32)) << a;
    EXPECT_TRUE(std::regex_match(b, text)) << b;
    seen.insert(a);
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 400u);
  EXPECT_EQ(random_hex(0), "");
  EXPECT_EQ(random_hex(3).size(), 6u);
}

}  // namespace
}  // namespace tessary::core
