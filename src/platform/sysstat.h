// System statistics on Linux, read from /proc and statvfs: per-processor
// time counters, the processor brand, total and available memory, the load
// average, the operating system's name and the mounted volumes.
//
// One interface, so that the samplers can be run against fixed texts in
// tests. The readers of the /proc texts are free functions: a text cut short
// or missing a figure gives zeros or nothing, never an error.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::sysstat {

// One processor's cumulative time counters (USER_HZ ticks).
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
  bool operator==(const CpuTimes&) const = default;
};

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::optional<std::uint64_t> available_bytes;
  bool operator==(const MemoryFigures&) const = default;
};

// A mounted volume with its size.
struct Volume {
  std::filesystem::path mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

class SysStat {
 public:
  virtual ~SysStat() = default;
  // One entry per logical processor ("cpuN" lines), in order.
  virtual std::vector<CpuTimes> cpu_times() = 0;
  // The first processor's brand; empty when unknown.
  virtual std::string cpu_model() = 0;
  virtual MemoryFigures memory() = 0;
  virtual std::optional<double> load1() = 0;
  // The long name of the operating system; none when unreadable.
  virtual std::optional<std::string> os_name() = 0;
  // The mounted volumes in mount-table order (the later of two at the same
  // point is the one in effect).
  virtual std::vector<Volume> volumes() = 0;
  // The pause between the two processor readings.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// This machine's /proc, /etc/os-release and statvfs.
std::unique_ptr<SysStat> make_system_stat();

// The "cpuN" lines of a /proc/stat text. A line cut short counts the fields
// it has; a line without any number is skipped.
std::vector<CpuTimes> parse_proc_stat(std::string_view text);

// Usage of each processor between two readings, in percent, as 32-bit
// floats; processors without progress read 0.
std::vector<float> cpu_usage(const std::vector<CpuTimes>& before, const std::vector<CpuTimes>& after);

// The first "model name" value of a /proc/cpuinfo text, trimmed.
std::string parse_cpu_model(std::string_view text);

// MemTotal (0 when missing) and MemAvailable of a /proc/meminfo text, in
// bytes.
MemoryFigures parse_meminfo(std::string_view text);

// The first figure of a /proc/loadavg text.
std::optional<double> parse_loadavg(std::string_view text);

// PRETTY_NAME of an os-release text, its quotes removed.
std::optional<std::string> parse_os_release(std::string_view text);

}  // namespace quillfen::sysstat
