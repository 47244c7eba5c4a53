// The desktop program's entry point.
#include <cstdio>

#include "core/version.hpp"

int main() {
  std::printf("Tessary (Kiv) %s\n", tessary::core::kVersion);
  return 0;
}
