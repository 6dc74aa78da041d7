// The host figures and the work-storage state, kept fresh by two sampler
// threads so that no request ever measures the system itself.
//
// The host sampler takes a new HostSnapshot every 5 s (processor usage over
// 200 ms); the storage sampler probes the work directory every second. Each
// thread holds a weak reference to its cell and ends at its next pass once
// the cell is gone (the application state and its copies dropped), or as
// soon as the exit stops the process's detached threads.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "processing.h"
#include "spool/stats_events.h"
#include "build_trust.h"
#include "update.h"
#include "work_dir.h"

namespace quillfen::config {
class Config;
}  // namespace quillfen::config

namespace quillfen::json {
class Writer;
}  // namespace quillfen::json

namespace quillfen::sysstat {
class SysStat;
}  // namespace quillfen::sysstat

namespace quillfen {
struct AppState;
class SharedSpool;
class LiveJobTable;
}  // namespace quillfen

namespace quillfen::runtime {
class BlockingPool;
}  // namespace quillfen::runtime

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

// Thread bodies; each returns once its cell is gone or `stop` is raised.
void host_sampler(std::shared_ptr<const config::Config> config, std::weak_ptr<HostCell> cell,
                  std::stop_token stop = {});

struct StorageSamplerOptions {
  std::function<config::WorkDirStatus(const std::filesystem::path&)> probe;  // config::work_dir_status when empty
  std::function<std::chrono::steady_clock::time_point()> now;               // the steady clock when empty
  std::chrono::milliseconds interval{1000};
};
void storage_sampler(std::shared_ptr<const config::Config> config, std::weak_ptr<StorageCell> cell,
                     const StorageSamplerOptions& options = {}, std::stop_token stop = {});

// The record as a JSON value (keys in byte order at every level); absent
// optional fields are left out, a float that is not finite is null, and a
// `disk` without figures is {}.
nlohmann::json host_to_json(const HostSnapshot& snapshot);

// ===========================================================================
// The statistics snapshot: what the daemon has done, does now and runs on.
// Every record is written with its keys in declaration order, optional
// fields left out when unset, floats that are not finite as null.

inline constexpr std::string_view kSavingsBasis =
    "adMinutesFound \u2014 minutes of ads/promos the player can skip for this account";
// The compact JSON of a snapshot stays within this many bytes while the
// running job's title can still be shortened.
inline constexpr std::size_t kSnapshotLimit = 16384;

struct CompanionInfo {
  std::string version{build::version()};
  std::optional<std::string> started_at;  // RFC 3339, UTC
  std::uint64_t uptime_sec = 0;
};

struct TranscriptionInfo {
  std::string method;
  std::optional<std::string> model;
  std::string device;  // "remote", "metal" or "cpu"
  bool operator==(const TranscriptionInfo&) const = default;
};

struct SnapshotTotals {
  std::int64_t episodes_processed = 0;
  double audio_minutes_processed = 0;
  double processing_minutes = 0;
  double realtime_factor = 0;  // processing over audio minutes; 0 without audio
  std::int64_t transcripts_created = 0;
  std::int64_t chapters_created = 0;
  std::int64_t segments_found = 0;
  double ad_minutes_found = 0;
  std::int64_t fingerprints_shared_to_account = 0;
  std::int64_t fingerprints_shared_to_crowdsource = 0;
  std::int64_t failed_jobs = 0;
};

struct SnapshotWindow24h {
  std::int64_t episodes_processed = 0;
  double audio_minutes_processed = 0;
  double processing_minutes = 0;
  double ad_minutes_found = 0;
  std::int64_t failed_jobs = 0;
};

struct SnapshotWindow7d {
  std::int64_t failed_jobs = 0;
};

struct Savings {
  double listener_minutes_saved_estimate = 0;
  std::string basis{kSavingsBasis};
};

struct CurrentJob {
  std::string episode_id;
  std::string title;
  std::string stage;
  double progress = 0;
  std::optional<std::uint64_t> eta_sec;
};

struct QueueInfo {
  std::int64_t pending = 0;      // jobs "queued"
  std::int64_t in_progress = 0;  // jobs "working"
  std::optional<CurrentJob> current;
};

// Read from the spool in one go, under one hold of its lock.
struct SpoolFigures {
  spool::StatsTotals all_time;
  spool::StatsTotals day;
  spool::StatsTotals week;
  std::pair<std::int64_t, std::int64_t> queue{0, 0};  // (queued, working)
  processing::Usage usage;
  std::map<std::string, processing::Usage> stages;  // transcription, classification, diarization
};

struct TavroStats {
  std::uint32_t schema = 1;
  std::string generated_at;
  CompanionInfo companion;
  HostSnapshot host;
  TranscriptionInfo transcription;
  SnapshotTotals totals;
  SnapshotWindow24h window24h;
  SnapshotWindow7d window7d;
  Savings savings;
  QueueInfo queue;
  processing::Usage processing_usage;
  std::map<std::string, processing::Usage> stage_usage;
  std::optional<update::UpdateStatus> update;
};

// The spool's figures; a read that fails gives its zeros, without a log
// line. Blocks: run it on a blocking thread.
SpoolFigures spool_figures(const SharedSpool& spool);

// The transcription method for these settings and this effective backend.
TranscriptionInfo transcription_info(const processing::Processing& settings, const std::string& backend);

// The running job with the lowest positive id, and its estimate.
std::optional<CurrentJob> current_job(const LiveJobTable& live, std::chrono::steady_clock::time_point now);

// Shortens the running job's title until the compact JSON fits the limit or
// the title is 15 bytes or less.
void apply_size_guard(TavroStats& snapshot);

// The snapshot from its parts (the clock-free half of build_snapshot).
TavroStats assemble_snapshot(const SpoolFigures& figures, TranscriptionInfo transcription, HostSnapshot host,
                             std::optional<CurrentJob> current, update::UpdateStatus update);

// Where build_snapshot gets its spool figures; tests replace it.
using FiguresSource = std::function<SpoolFigures(const SharedSpool&)>;

// A snapshot of now. Throws "spool stats task" when the blocking spool read
// does not complete.
TavroStats build_snapshot(const AppState& state, const FiguresSource& figures = {});

// The snapshot's compact JSON, keys in record order.
std::string snapshot_to_json(const TavroStats& snapshot);
// The same members, in the same order, inside an object the caller began
// (the event bus writes its "kind" tag first).
void write_snapshot_fields(json::Writer& w, const TavroStats& snapshot);

struct StatsTaskOptions {
  std::chrono::milliseconds period{15000};
  FiguresSource figures;  // spool_figures when empty
};

// Publishes a "stats" event every period, the first at once; missed ticks
// are caught up. A snapshot that fails is logged and the task goes on.
void stats_task(AppState state, std::stop_token stop, const StatsTaskOptions& options = {});

// A small pool for the statistics' and metrics' blocking reads.
runtime::BlockingPool& blocking_pool();

}  // namespace quillfen::stats
