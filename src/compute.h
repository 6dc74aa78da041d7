// Compute lanes: how many jobs may run at once, and on which lane.
#pragma once
#include <optional>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace quillfen::compute {

// ===========================================================================
// Records: the compute-lane policy (compute-lanes.json, PUT
// /api/compute-lanes, the remote configuration's `computeLanes` section)
//
// These records refuse keys they do not know. File form json::write_pretty,
// value form json::to_value.

// A recorded benchmark result.
struct BenchmarkGate {
  std::string evidence;
  std::string strategy;
  double speedup = 0;  // written with ".0" after a whole number
  bool quality_passed = false;
  bool thermal_passed = false;
  bool operator==(const BenchmarkGate&) const = default;
};

struct Policy {
  bool overlap = false;
  bool apple_fast_pass = false;
  bool second_engine = false;
  std::optional<BenchmarkGate> benchmark;  // written as null when absent
  bool operator==(const Policy&) const = default;
};

}  // namespace quillfen::compute

namespace quillfen::json {

template <>
struct Shape<compute::BenchmarkGate> {
  using T = compute::BenchmarkGate;
  static constexpr std::string_view name = "BenchmarkGate";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{
      json::required("evidence", &T::evidence), json::required("strategy", &T::strategy),
      json::required("speedup", &T::speedup), json::required("qualityPassed", &T::quality_passed),
      json::required("thermalPassed", &T::thermal_passed)};
};

template <>
struct Shape<compute::Policy> {
  using T = compute::Policy;
  static constexpr std::string_view name = "Policy";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{json::required("overlap", &T::overlap), json::required("appleFastPass", &T::apple_fast_pass),
                 json::required("secondEngine", &T::second_engine), json::optional("benchmark", &T::benchmark)};
};

}  // namespace quillfen::json

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/process.h"

namespace quillfen {
struct AppState;
}  // namespace quillfen

namespace quillfen::compute {

// ===========================================================================
// The policy in force

// The policy used when no usable document is found: overlap, the fast first
// pass, no second engine, no benchmark. (The record's member defaults are
// not this: they are what a reader starts from.)
Policy default_policy();

// The section `computeLanes` of remote_config.json when that file is at
// least as new as compute-lanes.json (or the local file is missing), then
// compute-lanes.json, then the default. Never fails and never logs: a
// missing, unreadable or invalid document silently gives the next source.
// Re-read on every call.
Policy load_policy(const std::filesystem::path& data_dir);

inline constexpr std::string_view kPolicyFile = "compute-lanes.json";
inline constexpr std::size_t kMaxBenchmarkEvidence = 2048;

// Throws "invalid benchmark receipt" for a benchmark whose speedup is not
// finite or whose evidence is longer than kMaxBenchmarkEvidence bytes.
void check_benchmark_receipt(const Policy& policy);

// check_benchmark_receipt (nothing written when it throws), then replaces compute-lanes.json (file form) through a
// temporary file, creating the data directory when missing. Throws the
// file system's error.
void save_policy(const std::filesystem::path& data_dir, const Policy& policy);

// A fresh reading of the total physical memory; none when it reads as 0.
std::optional<std::uint64_t> total_memory_bytes();

// How much engine work may overlap.
struct OverlapLevel {
  int level = 1;         // 1 exclusive, 2 one job per lane, 3 two in the gpu lane
  bool two_gpu = false;  // true exactly at level 3
  bool operator==(const OverlapLevel&) const = default;
};

// Memory from which lanes may overlap (31 x 2^29), and from which the
// benchmark may open a second gpu slot (31 x 2^30).
inline constexpr std::uint64_t kOverlapMemory = 16'642'998'272ULL;
inline constexpr std::uint64_t kTwoGpuMemory = 33'285'996'544ULL;

// The level for `policy` on a computer with `memory_bytes` (0 when unknown).
OverlapLevel overlap_level(const Policy& policy, std::uint64_t memory_bytes);

// ===========================================================================
// Lanes

enum class Lane { cpu = 0, gpu = 1, system = 2 };

// "cpu", "gpu", "system".
std::string_view lane_name(Lane lane);

class LaneTable;
class LaneGuard;
void release_slot(LaneGuard& guard);

// Takes a slot of `lane` when it is free at this level: the gpu lane holds
// two with `two_gpu`, every lane else one; at level 1 only an idle table
// grants a slot. Never blocks beyond the table's mutex.
std::optional<LaneGuard> try_take_slot(const LaneTable& table, Lane lane, int level, bool two_gpu);

// The slot counters of the three lanes under one mutex. A shared handle:
// copies share the counters. All start at 0.
class LaneTable {
 public:
  LaneTable();
  // The current holders of `lane` (for views and tests).
  unsigned holders(Lane lane) const;

 private:
  friend void release_slot(LaneGuard& guard);
  friend std::optional<LaneGuard> try_take_slot(const LaneTable&, Lane, int, bool);
  struct Counters {
    mutable std::mutex mutex;
    std::array<unsigned, 3> held{};  // guarded by mutex
  };
  std::shared_ptr<Counters> counters_;
};

// A held slot; destroying (or resetting) it releases the slot once.
class LaneGuard {
 public:
  LaneGuard(LaneGuard&& other) noexcept;
  LaneGuard& operator=(LaneGuard&& other) noexcept;
  LaneGuard(const LaneGuard&) = delete;
  LaneGuard& operator=(const LaneGuard&) = delete;
  ~LaneGuard();
  Lane lane() const { return lane_; }
  friend void release_slot(LaneGuard& guard);

 private:
  friend std::optional<LaneGuard> try_take_slot(const LaneTable&, Lane, int, bool);
  LaneGuard(LaneTable table, Lane lane) : table_(std::move(table)), lane_(lane) {}
  std::optional<LaneTable> table_;  // empty once released
  Lane lane_;
};

// Gives the slot back now (the guard's destruction then does nothing).
void release_slot(LaneGuard& guard);

// What a lane wait needs of the job it waits for.
struct LaneWaitHooks {
  // Throws JobCancelled (or the spool error of the test) when the job was
  // cancelled; main::check_cancel_requested for the job's state.
  std::function<void()> check_cancel;
  // Shows the lane and its state ("waiting", "running") in the job's live
  // entry; main::set_job_live_info for the job's state. May be empty.
  std::function<void(std::string_view lane, std::string_view lane_state)> set_live_info;
};

// What one lane attempt reads. The AppState form fills these from the state;
// tests inject them.
struct LaneWaitInputs {
  std::function<bool()> may_start;              // worker::may_start_work
  std::function<Policy()> policy;               // load_policy(data dir)
  std::function<std::uint64_t()> memory_bytes;  // total_memory_bytes, 0 when none
  std::chrono::milliseconds poll{250};
};

// Waits for a slot of `lane`: shows "waiting", then at each attempt runs the
// cancel test first (its error ends the wait, no slot taken), asks whether
// work may start, reads the policy and memory afresh and tries the slot,
// sleeping `poll` between attempts; shows "running" once it holds the slot.
LaneGuard acquire_lane(const LaneTable& table, Lane lane, const LaneWaitHooks& hooks, const LaneWaitInputs& inputs);

// The same for a job: the state's lane table, worker::may_start_work of the
// state, the policy of its data directory and the computer's memory, 250 ms
// between attempts.
LaneGuard acquire_lane(const AppState& state, Lane lane, const LaneWaitHooks& hooks);

// ===========================================================================
// Stop-flag scope: the job's stop flag as the current thread's, so that the
// external programs engine work starts on this thread are killed on cancel.

// Installs `flag` as this thread's current stop flag; returns the previous
// one (none by default).
std::optional<process::StopFlag> enter_stop_scope(process::StopFlag flag);
// Puts `previous` back, dropping the flag that was current.
void restore_stop_scope(std::optional<process::StopFlag> previous);
// This thread's current stop flag, if any.
std::optional<process::StopFlag> current_stop_flag();
// True when this thread has a current stop flag and it is raised.
bool stop_requested();

// Holds a scope: entered on construction, restored on destruction (also
// when the work unwinds). Scopes nest.
class StopScope {
 public:
  explicit StopScope(process::StopFlag flag) : previous_(enter_stop_scope(std::move(flag))) {}
  ~StopScope() { leave_stop_scope(*this); }
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;
  friend void leave_stop_scope(StopScope& scope);

 private:
  std::optional<process::StopFlag> previous_;
  bool left_ = false;
};

// Restores the value the scope replaced; later calls do nothing.
void leave_stop_scope(StopScope& scope);

// Waits for `child` to end and returns its exit code (128 + N for a child
// ended by signal N). Returns as soon as the child ends; checks this
// thread's stop flag at least every 100 ms, and when it is raised kills the
// child, reaps it and throws JobCancelled. The wait's own failure is thrown
// as the operating-system error.
int wait_child(process::Child& child);

// ===========================================================================
// Engines and the host, as the worker needs them.

}  // namespace quillfen::compute

#include <cstdint>
#include <filesystem>
#include <memory>

#include "transcribe/engine.h"

namespace quillfen::compute {

// Opens the named engine with `stop` as this thread's stop flag (for the
// programs its check and prepare start), restoring the previous flag after.
// A name this build cannot make means no on-device model: NoSpeechModel for
// the language (or "auto"), nothing tried.
std::unique_ptr<transcribe::Transcriber> open_engine_blocking(const process::StopFlag& stop, const std::string& name,
                                                              const std::optional<std::string>& model,
                                                              const std::optional<std::string>& language,
                                                              const transcribe::PrepareProgress& progress);

}  // namespace quillfen::compute
