// The host figures and the work-storage state, kept fresh by two sampler
// threads so that no request ever measures the system itself.
//
// The host sampler takes a new HostSnapshot every 5 s (processor usage over
// 200 ms); the storage sampler probes the work directory every second. Each
// thread holds a weak reference to its cell and ends at its next pass once
// the cell is gone (the application state and its copies dropped).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "work_dir.h"

namespace quillfen::config {
class Config;
}  // namespace quillfen::config

namespace quillfen::sysstat {
class SysStat;
}  // namespace quillfen::sysstat

namespace quillfen::stats {

struct CpuInfo {
  std::optional<std::string> model;  // the first processor's brand
  std::uint64_t cores = 0;           // logical processors
  double usage_pct = 0;              // mean of all processors, one decimal
  bool operator==(const CpuInfo&) const = default;
};

// Whole mebibytes, rounded down.
struct MemoryInfo {
  std::uint64_t total_mb = 0;
  std::uint64_t used_mb = 0;
  bool operator==(const MemoryInfo&) const = default;
};

struct GpuInfo {
  std::optional<std::string> model;  // not known on this platform
  bool accelerated = false;          // the effective backend begins "apple-speech"
  bool operator==(const GpuInfo&) const = default;
};

// The volume of the data directory, whole mebibytes; neither figure when the
// directory cannot be written or no volume holds it.
struct DiskInfo {
  std::optional<std::uint64_t> data_dir_free_mb;
  std::optional<std::uint64_t> data_dir_used_mb;
  bool operator==(const DiskInfo&) const = default;
};

struct HostSnapshot {
  std::string os;
  std::string arch;
  std::string hostname;
  CpuInfo cpu;
  MemoryInfo memory;
  GpuInfo gpu;
  DiskInfo disk;
  std::optional<double> load1;
  std::optional<bool> on_battery;   // not known on this platform
  std::optional<std::string> thermal;  // not known on this platform
  bool operator==(const HostSnapshot&) const = default;
};

struct HostCell {
  std::mutex mutex;
  std::optional<HostSnapshot> snapshot;  // guarded by mutex
};
using SharedHost = std::shared_ptr<HostCell>;

struct StorageCheck {
  std::chrono::steady_clock::time_point checked_at;  // when the check completed
  config::WorkDirStatus status;
};

struct StorageCell {
  std::mutex mutex;
  std::optional<StorageCheck> check;  // guarded by mutex; empty until the first check
};
using SharedStorage = std::shared_ptr<StorageCell>;

inline constexpr std::string_view kNoFreshStorage = "Checking work storage; no fresh snapshot yet";
// A stored check older than this answers as no check at all.
inline constexpr std::chrono::seconds kStorageFreshness{15};

// What the host record holds before the first sample: os "linux", arch
// "x86_64", every figure 0 or absent, `accelerated` from the backend.
HostSnapshot startup_snapshot(std::string hostname, const std::string& backend);

// The two cells with the start-up record stored, and both sampler threads
// running. Throws "failed to spawn thread" when a thread cannot start.
std::pair<SharedHost, SharedStorage> start_host_sampler(std::shared_ptr<const config::Config> config);

// A copy of the stored record (the start-up record of an empty hostname when
// the cell holds none).
HostSnapshot host_snapshot(const SharedHost& host);

// The stored check when it is at most 15 s old (by `now`) and for the same
// path (display text); otherwise unavailable with kNoFreshStorage and no free
// bytes. Never waits for a probe.
config::WorkDirStatus work_storage_status(const SharedStorage& storage, const std::filesystem::path& dir,
                                          std::chrono::steady_clock::time_point now);
config::WorkDirStatus work_storage_status(const SharedStorage& storage, const std::filesystem::path& dir);

// One host record measured now (blocks about 200 ms), on this machine.
HostSnapshot sample_host(const std::filesystem::path& data_dir, const std::string& backend);
// The same from the given statistics and host name.
HostSnapshot sample_host(sysstat::SysStat& stat, const std::filesystem::path& data_dir, const std::string& backend,
                         std::string hostname);

// Thread bodies; each returns once its cell is gone.
void host_sampler(std::shared_ptr<const config::Config> config, std::weak_ptr<HostCell> cell);

struct StorageSamplerOptions {
  std::function<config::WorkDirStatus(const std::filesystem::path&)> probe;  // config::work_dir_status when empty
  std::function<std::chrono::steady_clock::time_point()> now;               // the steady clock when empty
  std::chrono::milliseconds interval{1000};
};
void storage_sampler(std::shared_ptr<const config::Config> config, std::weak_ptr<StorageCell> cell,
                     const StorageSamplerOptions& options = {});

// The record as a JSON value (keys in byte order at every level); absent
// optional fields are left out, a float that is not finite is null, and a
// `disk` without figures is {}.
nlohmann::json host_to_json(const HostSnapshot& snapshot);

}  // namespace quillfen::stats
