// device_facts.hpp — the few harmless machine facts a feedback report may
// carry when the user agrees: system name and release, processor, machine
// type, total memory, logical processor count and the runtime's version.
//
// Gathering never fails: a fact the system does not give reads "Unavailable"
// (the processor count reads null). Nothing here identifies the user or the
// machine. The functions keep no state; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/json_text.hpp"

namespace tessary::diagnostics {

// The device object of a report, keys in the order the text report lists
// them: "os", "os_release", "processor", "hardware_model", "architecture",
// "memory_gb", "cpu_count", "runtime_version".
core::Json gather_device_facts();

// The keys of the device object in their listing order.
inline constexpr std::string_view DEVICE_FACT_KEYS[] = {"os",           "os_release", "processor", "hardware_model",
                                                        "architecture", "memory_gb",  "cpu_count", "runtime_version"};

// The "MemTotal:" line of /proc/meminfo text in bytes (kB times 1,024);
// nothing when the line is missing or malformed.
std::optional<std::uint64_t> parse_meminfo_total(std::string_view meminfo);

// Total physical memory: /proc/meminfo, else sysconf; nothing when unknown.
std::optional<std::uint64_t> total_memory_bytes();

// Memory in GiB rounded to one decimal, or "Unavailable" when unknown or 0.
core::Json memory_gb_value(std::optional<std::uint64_t> bytes);

// The "model name" of the first processor in /proc/cpuinfo text; empty when
// there is none.
std::string parse_cpuinfo_model(std::string_view cpuinfo);

}  // namespace tessary::diagnostics
