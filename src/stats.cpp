/*
 * Measures the machine's processor, memory, disk and load figures and the state of the work
 * directory, and keeps the latest of each in a mutex-guarded cell. start_host_sampler creates both
 * cells and starts one detached thread for each; the threads hold weak references, so dropping the
 * returned pointers lets them end. Each pass measures without the lock and takes it only to store
 * the result. Readers copy under the same lock and get a fixed answer when the cell is missing or
 * empty; host_to_json turns a host record into JSON.
 */
#include "stats.h"

#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config_runtime.h"
#include "heartbeat.h"
#include "platform/detached.h"
#include "platform/error.h"
#include "platform/runtime.h"
#include "platform/sysstat.h"
#include "platform/text_utf8.h"

namespace quillfen::stats {

namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr auto kHostInterval = std::chrono::seconds(5);
constexpr auto kUsageWindow = std::chrono::milliseconds(200);

// The match is case-sensitive and on the beginning only, so "apple-speech" itself and any longer
// name starting with it count.
bool accelerated_backend(const std::string& backend) {
  constexpr std::string_view prefix = "apple-speech";
  return backend.size() >= 12 && backend.starts_with(prefix);
}

// Half away from zero, to one decimal.
double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

// Counted for the exit, which stops them and waits for them before the
// statics go.
void spawn_detached(std::function<void(std::stop_token)> body) {
  try {
    detached::spawn_stoppable(std::move(body));
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
}

}  // namespace

HostSnapshot startup_snapshot(std::string hostname, const std::string& backend) {
  HostSnapshot s;
  s.os = "linux";
  s.arch = "x86_64";
  s.hostname = std::move(hostname);
  s.gpu.accelerated = accelerated_backend(backend);
  return s;
}

std::pair<SharedHost, SharedStorage> start_host_sampler(std::shared_ptr<const config::Config> config) {
  auto host = std::make_shared<HostCell>();
  // Stored before the threads start, so a reader finds a record at once and no lock is needed yet.
  host->snapshot = startup_snapshot(heartbeat::hostname(), config->effective_backend());
  auto storage = std::make_shared<StorageCell>();
  std::weak_ptr<StorageCell> weak_storage = storage;
  std::weak_ptr<HostCell> weak_host = host;
  spawn_detached([config, weak_storage](std::stop_token stop) { storage_sampler(config, weak_storage, {}, stop); });
  // If this second start throws, the storage thread is already running; its cell goes with the
  // local pointer, and the thread returns once it finds the cell expired.
  spawn_detached([config, weak_host](std::stop_token stop) { host_sampler(config, weak_host, stop); });
  return {std::move(host), std::move(storage)};
}

HostSnapshot host_snapshot(const SharedHost& host) {
  if (!host) return startup_snapshot("", "");
  std::lock_guard lock(host->mutex);
  if (!host->snapshot) return startup_snapshot("", "");
  return *host->snapshot;
}

config::WorkDirStatus work_storage_status(const SharedStorage& storage, const std::filesystem::path& dir,
                                          std::chrono::steady_clock::time_point now) {
  const std::string asked = utf8::lossy(dir.native());
  if (storage) {
    std::lock_guard lock(storage->mutex);
    if (const auto& check = storage->check) {
      auto age = now - check->checked_at;
      // A caller may have read `now` just before the check completed. A check at 10.2 s against a
      // `now` of 10.0 s gives -0.2 s, which counts as age 0 and so as fresh.
      if (age < std::chrono::steady_clock::duration::zero()) age = std::chrono::steady_clock::duration::zero();
      // An age of exactly 15 s still passes. The path must match too, so after a change of
      // directory the old directory's state is not given for the new one.
      if (age <= kStorageFreshness && check->status.path == asked) return check->status;
    }
  }
  config::WorkDirStatus status;
  status.path = asked;
  status.available = false;
  status.reason = std::string(kNoFreshStorage);
  return status;
}

config::WorkDirStatus work_storage_status(const SharedStorage& storage, const std::filesystem::path& dir) {
  return work_storage_status(storage, dir, std::chrono::steady_clock::now());
}

HostSnapshot sample_host(sysstat::SysStat& stat, const std::filesystem::path& data_dir, const std::string& backend,
                         std::string hostname) {
  // Usage comes from the difference between two readings, so the pause has to lie between them.
  const auto before = stat.cpu_times();
  const auto memory = stat.memory();
  stat.pause(kUsageWindow);
  const auto after = stat.cpu_times();

  HostSnapshot s = startup_snapshot(std::move(hostname), backend);
  const auto usage = sysstat::cpu_usage(before, after);
  s.cpu.cores = after.size();
  if (!after.empty()) {
    auto model = stat.cpu_model();
    if (!model.empty()) s.cpu.model = std::move(model);
    double sum = 0;
    for (float u : usage) sum += static_cast<double>(u);
    // The mean over processors: 10, 20, 30.3 and 40 sum to 100.3, give 25.075 and are stored as
    // 25.1.
    s.cpu.usage_pct = one_decimal(sum / static_cast<double>(usage.size()));
  }

  // Without an available figure both memory values stay 0, the total included.
  if (memory.available_bytes) {
    s.memory.total_mb = memory.total_bytes / kMiB;
    // Capped at the total so that the unsigned subtraction below cannot wrap; a larger available
    // figure gives 0 used.
    const auto available = std::min(*memory.available_bytes, memory.total_bytes);
    s.memory.used_mb = (memory.total_bytes - available) / kMiB;
  }

  const auto volumes = stat.volumes();
  if (config::work_dir_status(data_dir).available) {
    std::vector<config::Mount> mounts;
    mounts.reserve(volumes.size());
    // Keeps the order of `volumes`, because the index best_mount returns is used to look up the
    // volume itself.
    for (const auto& v : volumes) mounts.push_back({v.mount_point, {}});
    std::error_code ec;
    auto dir = std::filesystem::absolute(data_dir, ec);
    // When the path cannot be made absolute, it is matched as configured.
    if (ec) dir = data_dir;
    if (auto best = config::best_mount(dir.lexically_normal(), mounts)) {
      const auto& v = volumes[*best];
      s.disk.data_dir_free_mb = v.available_bytes / kMiB;
      // The figures are unsigned, so more available than total is answered with 0 instead of
      // wrapping.
      s.disk.data_dir_used_mb = v.available_bytes > v.total_bytes ? 0 : (v.total_bytes - v.available_bytes) / kMiB;
    }
  }

  // A load that is negative or not finite is left absent, not stored as 0.
  if (auto load = stat.load1(); load && std::isfinite(*load) && *load >= 0) s.load1 = *load;
  s.os = stat.os_name().value_or("linux");
  return s;
}

HostSnapshot sample_host(const std::filesystem::path& data_dir, const std::string& backend) {
  auto stat = sysstat::make_system_stat();
  return sample_host(*stat, data_dir, backend, heartbeat::hostname());
}

void host_sampler(std::shared_ptr<const config::Config> config, std::weak_ptr<HostCell> cell, std::stop_token stop) {
  for (;;) {
    if (cell.expired() || stop.stop_requested()) return;
    // Measured before the cell is locked or held, so readers never wait out the 200 ms window and
    // the cell can be dropped meanwhile.
    HostSnapshot next = sample_host(config->data_dir, config->effective_backend());
    auto held = cell.lock();
    if (!held) return;
    {
      std::lock_guard lock(held->mutex);
      held->snapshot = std::move(next);
    }
    // Released before the sleep; otherwise this thread would itself keep the cell alive for up to
    // another 5 s after its owners dropped it.
    held.reset();
    if (!runtime::sleep_for(stop, kHostInterval)) return;
  }
}

void storage_sampler(std::shared_ptr<const config::Config> config, std::weak_ptr<StorageCell> cell,
                     const StorageSamplerOptions& options, std::stop_token stop) {
  for (;;) {
    if (cell.expired() || stop.stop_requested()) return;
    const auto dir = config->work_dir();
    config::WorkDirStatus status = options.probe ? options.probe(dir) : config::work_dir_status(dir);
    // Read after the probe, so a slow probe does not use up part of the 15 s for which its result
    // counts as fresh.
    const auto at = options.now ? options.now() : std::chrono::steady_clock::now();
    auto held = cell.lock();
    if (!held) return;
    {
      std::lock_guard lock(held->mutex);
      held->check = StorageCheck{at, std::move(status)};
    }
    held.reset();
    if (!runtime::sleep_for(stop, options.interval)) return;
  }
}

nlohmann::json host_to_json(const HostSnapshot& s) {
  auto number = [](double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); };
  nlohmann::json cpu = nlohmann::json::object();
  if (s.cpu.model) cpu["model"] = *s.cpu.model;
  cpu["cores"] = s.cpu.cores;
  cpu["usagePct"] = number(s.cpu.usage_pct);
  nlohmann::json memory = {{"totalMB", s.memory.total_mb}, {"usedMB", s.memory.used_mb}};
  nlohmann::json gpu = nlohmann::json::object();
  if (s.gpu.model) gpu["model"] = *s.gpu.model;
  gpu["accelerated"] = s.gpu.accelerated;
  // Made an object from the start, because a default JSON value would be written as null when
  // neither figure is set.
  nlohmann::json disk = nlohmann::json::object();
  if (s.disk.data_dir_free_mb) disk["dataDirFreeMB"] = *s.disk.data_dir_free_mb;
  if (s.disk.data_dir_used_mb) disk["dataDirUsedMB"] = *s.disk.data_dir_used_mb;
  nlohmann::json out = nlohmann::json::object();
  out["os"] = s.os;
  out["arch"] = s.arch;
  out["hostname"] = s.hostname;
  out["cpu"] = std::move(cpu);
  out["memory"] = std::move(memory);
  out["gpu"] = std::move(gpu);
  out["disk"] = std::move(disk);
  if (s.load1) out["load1"] = number(*s.load1);
  if (s.on_battery) out["on_battery"] = *s.on_battery;
  if (s.thermal) out["thermal"] = *s.thermal;
  return out;
}

}  // namespace quillfen::stats
