// The activity history and the processor sampler behind it.
#include "metrics.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state.h"
#include "platform/runtime.h"
#include "spool/stats_events.h"
#include "stats.h"

namespace quillfen::metrics {

std::atomic<bool> SAMPLING{false};

History& history() {
  // Built at the first call; the language makes that initialisation thread-safe.
  static History h;
  return h;
}

// ---------------------------------------------------------------- rings

void History::record(const MetricsSample& sample, double processing_minutes) {
  // Held to the end of the method, so the second lock nests inside it in the order the class
  // requires.
  std::lock_guard samples_lock(samples_mutex_);
  samples_.push_back(sample);
  while (samples_.size() > kCapacity) samples_.pop_front();
  std::lock_guard work_lock(work_mutex_);
  if (sample.jobs > 0) work_.push_back({sample.t, sample.audio_minutes, processing_minutes});
  // The times are unsigned: at t = 600, subtracting 900 would wrap to a huge number and empty the
  // ring. At t = 2000 the limit is 1100, so work stamped 1100 stays and 1099 goes.
  if (sample.t >= kWorkWindowSec) {
    const std::uint64_t oldest = sample.t - kWorkWindowSec;
    while (!work_.empty() && work_.front().t < oldest) work_.pop_front();
  }
}

std::vector<MetricsSample> History::samples() const {
  std::lock_guard lock(samples_mutex_);
  // A copy, so callers can walk the samples without holding the lock.
  return {samples_.begin(), samples_.end()};
}

std::pair<double, double> History::work_sums() const {
  std::lock_guard lock(work_mutex_);
  double audio = 0, processing = 0;
  for (const auto& w : work_) {
    audio += w.audio_minutes;
    processing += w.processing_minutes;
  }
  return {audio, processing};
}

// ---------------------------------------------------------------- samples

MetricsSample record_sample(History& into, std::uint64_t t, float cpu, std::uint32_t working,
                            std::uint32_t downloading) {
  auto& counters = spool::activity_counters();
  // Each exchange reads and clears in one atomic step, so nothing added in between is lost or
  // counted twice. It also means that any further caller takes work away from the sampling task's
  // next sample.
  const std::uint64_t audio = counters.audio_milliminutes.exchange(0);
  const std::uint64_t processing = counters.processing_milliminutes.exchange(0);
  const std::uint64_t jobs = counters.transcribed_events.exchange(0);
  MetricsSample sample;
  sample.t = t;
  // The counters hold whole thousandths of a minute: 1500 becomes 1.5.
  sample.audio_minutes = static_cast<double>(audio) / 1000.0;
  sample.cpu = cpu;
  sample.jobs = static_cast<std::uint32_t>(jobs & 0xffffffffu);
  sample.working = working;
  sample.downloading = downloading;
  // Processing time goes to the work ring only; the sample has no field for it.
  into.record(sample, static_cast<double>(processing) / 1000.0);
  return sample;
}

MetricsSample record_sample(float cpu, std::uint32_t working, std::uint32_t downloading) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return record_sample(history(), secs > 0 ? static_cast<std::uint64_t>(secs) : 0, cpu, working, downloading);
}

// ---------------------------------------------------------------- JSON

namespace {

// JSON has no NaN or infinity. The explicit null also lets history_json test with is_number
// whether a speed exists.
nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// Halves round away from zero, unlike in whole(): 2.25 gives 2.3.
double one_decimal(double v) { return std::round(v * 10.0) / 10.0; }

// Whole numbers in the summary round to the nearest, ties to even.
std::string whole(double v) {
  if (!std::isfinite(v)) return "0";
  // With the default rounding mode 2.5 gives 2 and 3.5 gives 4. Adding 0.0 turns a negative zero
  // into a plain one, so -0.3 prints as "0" and not "-0".
  return fmt::format("{:.0f}", std::nearbyint(v) + 0.0);
}

}  // namespace

nlohmann::json sample_to_json(const MetricsSample& s) {
  return nlohmann::json{{"t", s.t},
                        {"cpu", finite_or_null(static_cast<double>(s.cpu))},
                        {"audioMinutes", finite_or_null(s.audio_minutes)},
                        {"jobs", s.jobs},
                        {"working", s.working},
                        {"downloading", s.downloading}};
}

nlohmann::json history_json(const History& from, bool sampling) {
  // Each ring is copied or summed under its own lock, so a sample recorded between these two calls
  // can count in the sums and still be absent from the list.
  const auto samples = from.samples();
  const auto [audio_sum, processing_sum] = from.work_sums();

  nlohmann::json realtime = nullptr;
  // Minutes of audio per minute of processing: 30 over 4 gives 7.5, shown as 8 in the summary. It
  // stays null while no processing time is held, which avoids a division by zero.
  if (processing_sum > 0) realtime = finite_or_null(one_decimal(audio_sum / processing_sum));

  const MetricsSample latest = samples.empty() ? MetricsSample{} : samples.back();
  std::uint64_t jobs = 0;
  double audio = 0;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& s : samples) {
    jobs += s.jobs;
    audio += s.audio_minutes;
    list.push_back(sample_to_json(s));
  }

  // Mixes two spans: processor share, working jobs and downloads come from the latest sample,
  // while jobs and audio minutes are totals over all samples held. With an empty history the
  // default sample makes them zeros.
  nlohmann::json current{{"cpu", finite_or_null(static_cast<double>(latest.cpu))},
                         {"workingJobs", latest.working},
                         {"downloading", latest.downloading},
                         {"jobs", jobs},
                         {"audioMinutes", finite_or_null(one_decimal(audio))},
                         {"realtime", realtime}};

  std::string summary = "CPU " + whole(static_cast<double>(latest.cpu)) + "%";
  if (latest.working == 0)
    summary += " \u00b7 idle";
  else if (latest.working == 1)
    summary += " \u00b7 1 job";
  else
    summary += fmt::format(" \u00b7 {} jobs", latest.working);
  if (processing_sum > 0 && realtime.is_number())
    summary += " \u00b7 " + whole(realtime.get<double>()) + "\u00d7 realtime";

  nlohmann::json doc{{"intervalSec", kIntervalSec}, {"capacity", kCapacity},  {"sampling", sampling},
                     {"samples", std::move(list)},  {"current", std::move(current)}, {"summary", summary}};
  if (!sampling) doc["note"] = std::string(kNotSamplingNote);
  return doc;
}

nlohmann::json history_json() { return history_json(history(), SAMPLING.load()); }

// ---------------------------------------------------------------- processor

namespace {

struct ProcStat {
  int parent = 0;
  std::uint64_t ticks = 0;       // user + system
  std::uint64_t start_ticks = 0;  // since boot
};

std::optional<ProcStat> read_stat(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  // A process can end between the directory listing and this read, so a missing file is an
  // ordinary case.
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields start after
  // the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::vector<std::string> f;
  for (std::string tok; fields >> tok;) f.push_back(tok);
  // The first token after the name is field 3 of the stat line, so f[n] is field n + 3: f[1] is
  // the parent, f[11] and f[12] are user and system ticks, f[19] is the start time. The last index
  // used is 19, hence at least 20 tokens.
  if (f.size() < 20) return std::nullopt;
  try {
    ProcStat s;
    s.parent = std::stoi(f[1]);
    s.ticks = std::stoull(f[11]) + std::stoull(f[12]);
    s.start_ticks = std::stoull(f[19]);
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double seconds_since_boot() {
  std::ifstream in("/proc/uptime");
  double up = 0;
  in >> up;
  // Stays 0 when the file cannot be read; refresh then finds no positive span and reports 0
  // percent.
  return up;
}

double clock_ticks() {
  const long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<double>(t) : 100.0;
}

// Usage since the process's previous refresh; a process seen for the first
// time is measured over its life so far.
void refresh(CpuSampler& s, int pid, double now, double hz, std::map<int, ProcessUsage>& table,
             std::map<int, CpuSampler::Mark>& marks) {
  auto stat = read_stat(pid);
  // Leaves both maps as they are: a whole refresh thereby drops the process, while an own-only
  // refresh keeps its previous entry.
  if (!stat) return;
  CpuSampler::Mark mark;
  if (auto it = s.marks.find(pid); it != s.marks.end()) {
    mark = it->second;
  } else {
    // Zero ticks at the start time makes the first figure a lifetime average. At 100 ticks per
    // second, a process started at tick 5000 began at 50 s; with 200 ticks used by 60 s it gets 2
    // s over 10 s, or 20 percent.
    mark = {0, static_cast<double>(stat->start_ticks) / hz};
  }
  const double span = now - mark.at;
  // A reused pid can show fewer ticks than its mark, and the unsigned difference would wrap; such
  // a process counts as 0 for this round.
  const double used = stat->ticks >= mark.ticks ? static_cast<double>(stat->ticks - mark.ticks) / hz : 0.0;
  table[pid] = ProcessUsage{stat->parent, span > 0 ? used / span * 100.0 : 0.0};
  marks[pid] = CpuSampler::Mark{stat->ticks, now};
}

}  // namespace

CpuSampler new_cpu_sampler() {
  CpuSampler s;
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  s.processors = n > 0 ? static_cast<unsigned>(n) : 1;
  s.own_pid = static_cast<int>(::getpid());
  return s;
}

float cpu_share(const std::map<int, ProcessUsage>& table, int own_pid, unsigned processors, bool busy) {
  double total = 0;
  if (auto it = table.find(own_pid); it != table.end()) total = it->second.percent;
  if (busy) {
    // The list is the queue of a breadth-first walk and grows while it is read, hence the index
    // instead of iterators. The find keeps a pid from being added twice, so the walk ends even if
    // parent links form a loop.
    std::vector<int> list{own_pid};
    for (std::size_t i = 0; i < list.size(); ++i) {
      for (const auto& [pid, usage] : table) {
        if (usage.parent != list[i] || std::find(list.begin(), list.end(), pid) != list.end()) continue;
        list.push_back(pid);
        total += usage.percent;
      }
    }
  }
  // With own 40, child 100 and grandchild 60 on 4 processors, the busy share is 200 / 4 = 50
  // percent; when not busy it is 40 / 4 = 10.
  const double share = total / static_cast<double>(processors == 0 ? 1 : processors);
  // NaN has to be replaced before the clamp, which would let it through.
  return static_cast<float>(std::clamp(std::isfinite(share) ? share : 0.0, 0.0, 100.0));
}

float measure_cpu(CpuSampler& s, bool busy) {
  // One more whole refresh follows the end of the work, so that finished children leave the table.
  const bool whole = busy || s.was_busy;
  const double hz = clock_ticks();
  const double now = seconds_since_boot();
  if (whole) {
    // A whole refresh rebuilds the table, so ended processes drop out.
    std::map<int, ProcessUsage> table;
    std::map<int, CpuSampler::Mark> marks;
    std::error_code ec;
    // The error-code forms end the walk on a failure instead of throwing; what was read until then
    // is kept.
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      refresh(s, std::stoi(name), now, hz, table, marks);
    }
    // Swapped in only after the walk, because refresh still reads the previous marks from s.
    s.table = std::move(table);
    s.marks = std::move(marks);
  } else {
    // Other processes keep their old marks here, so the next whole refresh averages them over the
    // entire gap since they were last read.
    auto table = s.table;
    auto marks = s.marks;
    refresh(s, s.own_pid, now, hz, table, marks);
    s.table = std::move(table);
    s.marks = std::move(marks);
  }
  // Takes busy and not whole: in the extra refresh after work ends, descendants are read but not
  // counted.
  const float share = cpu_share(s.table, s.own_pid, s.processors, busy);
  s.was_busy = busy;
  return share;
}

// ---------------------------------------------------------------- task

void sampling_task(AppState state, std::stop_token stop) {
  SAMPLING.store(true);
  // Lives across ticks, since each percentage is measured against the marks of an earlier one.
  CpuSampler sampler = new_cpu_sampler();
  std::mutex sampler_mutex;  // the blocking pool's thread uses the sampler
  runtime::Interval interval(std::chrono::seconds(kIntervalSec), runtime::Interval::Missed::skip);
  while (interval.tick(stop)) {
    const auto working = static_cast<std::uint32_t>(state.live_jobs.size());
    // Model downloads report here once they run in this process.
    const std::uint32_t downloading = 0;
    const bool busy = working > 0 || downloading > 0;
    float cpu = 0;
    try {
      // Waiting on get() keeps the captured locals alive until the pool thread has finished with
      // them.
      cpu = stats::blocking_pool().submit([&sampler, &sampler_mutex, busy] {
              std::lock_guard lock(sampler_mutex);
              return measure_cpu(sampler, busy);
            }).get();
    } catch (const std::exception&) {
      // A failed measurement still yields a sample, with share 0, so the finished work is taken
      // from the counters on this tick as usual.
      cpu = 0;
    }
    record_sample(cpu, working, downloading);
  }
}

}  // namespace quillfen::metrics
