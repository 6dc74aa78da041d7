// The daemon's short activity history, in memory only: every 5 s one sample
// of its processor share, the work finished since the previous sample and
// the jobs and downloads running; the last 180 samples (15 minutes) and the
// finished work of the last 900 s, from which a speed figure is derived.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillfen {
struct AppState;
}  // namespace quillfen

namespace quillfen::metrics {

inline constexpr std::uint64_t kIntervalSec = 5;
inline constexpr std::size_t kCapacity = 180;
inline constexpr std::uint64_t kWorkWindowSec = 900;
inline constexpr std::string_view kNotSamplingNote = "Tavro is not running here, so there is no activity history";

struct MetricsSample {
  std::uint64_t t = 0;  // Unix seconds
  double audio_minutes = 0;
  float cpu = 0;  // percent of the whole machine
  std::uint32_t jobs = 0;
  std::uint32_t working = 0;
  std::uint32_t downloading = 0;
};

struct CompletedWork {
  std::uint64_t t = 0;
  double audio_minutes = 0;
  double processing_minutes = 0;
};

// The two rings. The sample ring's lock is always taken before the work
// ring's, and never the other way round.
class History {
 public:
  // Appends a sample (dropping the oldest past 180) and, when jobs finished,
  // their work; then drops work older than 900 s before `sample.t`.
  void record(const MetricsSample& sample, double processing_minutes);
  std::vector<MetricsSample> samples() const;
  // (audio, processing) minutes summed over the work ring.
  std::pair<double, double> work_sums() const;

 private:
  mutable std::mutex samples_mutex_;
  std::deque<MetricsSample> samples_;  // guarded by samples_mutex_
  mutable std::mutex work_mutex_;
  std::deque<CompletedWork> work_;  // guarded by work_mutex_
};

// The process-wide history and the flag that the sampling task has started.
History& history();
extern std::atomic<bool> SAMPLING;

// One process as the sampler saw it at its last refresh.
struct ProcessUsage {
  int parent = 0;
  double percent = 0;  // of one processor, since the previous refresh
};

// The daemon's own processor share and its descendants'. One measurement
// at a time: its owner keeps it behind a mutex.
struct CpuSampler {
  unsigned processors = 1;
  int own_pid = 0;
  std::map<int, ProcessUsage> table;
  bool was_busy = false;

  // Private to the refresh: ticks and clock at each process's last refresh.
  struct Mark {
    std::uint64_t ticks = 0;
    double at = 0;  // seconds since boot
  };
  std::map<int, Mark> marks;
};

CpuSampler new_cpu_sampler();
// Percent of the whole machine (0 to 100). Refreshes every process while
// busy now or at the previous measurement, else only the daemon's own.
float measure_cpu(CpuSampler& sampler, bool busy);
// The share from a table: the own process, plus its descendants when busy,
// over the processor count, clamped to 0..100.
float cpu_share(const std::map<int, ProcessUsage>& table, int own_pid, unsigned processors, bool busy);

// Takes the activity counters (exchanged with 0) into a new sample.
MetricsSample record_sample(float cpu, std::uint32_t working, std::uint32_t downloading);
// The same into `into` at Unix time `t` (tests).
MetricsSample record_sample(History& into, std::uint64_t t, float cpu, std::uint32_t working,
                            std::uint32_t downloading);

// The history document (its objects in byte order).
nlohmann::json history_json();
nlohmann::json history_json(const History& from, bool sampling);
nlohmann::json sample_to_json(const MetricsSample& sample);

// Every 5 s, missed ticks skipped; never returns until stopped.
void sampling_task(AppState state, std::stop_token stop);

}  // namespace quillfen::metrics
