/*
 * Collects a small JSON description of the machine and the compiler. `gather_device_facts`
 * combines uname, sysconf and two files under /proc, whose parsers take plain text and do no
 * reading themselves. A fact that cannot be read becomes "Unavailable", an empty string or null,
 * depending on its field, and the others are still gathered.
 */
#include "diagnostics/device_facts.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/file_primitives.hpp"
#include "core/text_rules.hpp"

namespace tessary::diagnostics {

using core::Json;

namespace {

constexpr const char* UNAVAILABLE = "Unavailable";

// A failed read gives empty text, which the parsers treat like a file without the wanted entry.
std::string read_small_file(const char* path) {
  try {
    return core::read_file(path, core::Links::follow, 4u * 1024u * 1024u);
  } catch (...) {
    return {};
  }
}

Json text_or_unavailable(std::string text) {
  text = core::strip_text(text);
  return text.empty() ? Json(UNAVAILABLE) : Json(std::move(text));
}

// Cuts the first line off `text`. Even an empty line uses up its newline, so the callers' loops
// end.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

}  // namespace

std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo) {
  while (!meminfo.empty()) {
    std::string_view line = next_line(meminfo);
    if (line.substr(0, 9) != "MemTotal:") continue;
    // `from_chars` does not skip blanks, so they are removed first. It stops at the unit:
    // "MemTotal: 16384 kB" gives 16384 x 1024 = 16,777,216 bytes.
    line.remove_prefix(9);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    const auto parsed = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (parsed.ec != std::errc() || parsed.ptr == line.data()) return std::nullopt;
    // Tested before multiplying, as the product would otherwise wrap around.
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> total_memory_bytes() {
  if (auto bytes = parse_meminfo_total(read_small_file("/proc/meminfo"))) return bytes;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // `sysconf` answers -1 on failure, which must not reach the unsigned casts.
  if (pages > 0 && page_size > 0) return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
  return std::nullopt;
}

Json memory_gb_value(std::optional<std::uint64_t> bytes) {
  if (!bytes || *bytes == 0) return UNAVAILABLE;
  // Counted in units of 2^30 bytes: 16,642,998,272 bytes give 15.5.
  return core::round_half_even(static_cast<double>(*bytes) / 1'073'741'824.0, 1);
}

std::string parse_cpuinfo_model(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    const std::string_view line = next_line(cpuinfo);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (core::strip_text(line.substr(0, colon)) != "model name") continue;
    // Split at the first colon, so later ones stay in the name. The first matching entry answers
    // for all processors.
    return core::strip_text(line.substr(colon + 1));
  }
  return {};
}

Json gather_device_facts() {
  struct utsname names {};
  const bool named = ::uname(&names) == 0;
  const std::string machine = named ? names.machine : "";

  Json facts = Json::object();
  facts["os"] = named ? Json(std::string(names.sysname)) : Json("");
  facts["os_release"] = named ? Json(std::string(names.release)) : Json("");
  facts["processor"] = text_or_unavailable(parse_cpuinfo_model(read_small_file("/proc/cpuinfo")));
  facts["hardware_model"] = text_or_unavailable(machine);
  facts["architecture"] = machine;
  facts["memory_gb"] = memory_gb_value(total_memory_bytes());
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  facts["cpu_count"] = processors > 0 ? Json(static_cast<std::int64_t>(processors)) : Json(nullptr);
#if defined(__clang__)
  // Clang is tested first because it defines `__GNUC__` too.
  facts["runtime_version"] = std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
  facts["runtime_version"] = std::string("GCC ") + __VERSION__;
#else
  facts["runtime_version"] = std::string("C++ ") + std::to_string(__cplusplus);
#endif
  return facts;
}

}  // namespace tessary::diagnostics
