// diagnostics_test_support.hpp — fixtures shared by the diagnostics tests: a
// fresh temporary folder, a settable clock, and readers for the journal files.
// The general helpers (folder, whole-file reads and writes) come from
// support/test_support.hpp under the names these tests use.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "diagnostics/diagnostics_journal.hpp"
#include "support/test_support.hpp"

namespace tessary::diagnostics::testing {

namespace fs = std::filesystem;
using core::Json;

// A folder made for one test and removed afterwards.
class TempFolder : public test::TempDir {
 public:
  TempFolder() : TempDir("tessary-diag") {}
};

// A clock whose reading the test sets; copies share the reading.
struct FakeClock {
  std::shared_ptr<double> seconds = std::make_shared<double>(1'700'000'000.0);
  DiagnosticsClock source() const {
    auto shared = seconds;
    return [shared] { return *shared; };
  }
  void set(double value) const { *seconds = value; }
  void advance(double delta) const { *seconds += delta; }
};

inline std::string read_text(const fs::path& path) { return test::slurp(path); }

inline void write_text(const fs::path& path, const std::string& text) { test::spit(path, text); }

// The records of one event file, in file order (every line must parse).
inline std::vector<Json> read_records(const fs::path& path) {
  std::vector<Json> records;
  std::istringstream in(read_text(path));
  std::string line;
  while (std::getline(in, line)) records.push_back(core::parse_json(line));
  return records;
}

inline unsigned file_mode(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

inline DiagnosticsOptions options_with(const FakeClock& clock, std::int64_t max_log_bytes = 1'048'576,
                                       std::int64_t log_backups = 4) {
  DiagnosticsOptions options;
  options.build_id = "build-1";
  options.clock = clock.source();
  options.monotonic = [] { return 12.5; };
  options.max_log_bytes = max_log_bytes;
  options.log_backups = log_backups;
  return options;
}

// A 64-hex reference made from a small number.
inline std::string reference(int n) {
  std::string text = std::to_string(n);
  return std::string(64 - text.size(), 'a') + text;
}

}  // namespace tessary::diagnostics::testing
