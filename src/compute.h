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

#include "platform/process.h"

namespace quillfen::compute {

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

// The total physical memory, or none when the system reports 0.
std::optional<std::uint64_t> total_memory_bytes();

// compute-lanes.json of the data directory; the defaults when it is missing
// or unusable.
Policy load_lane_policy(const std::filesystem::path& data_dir);

}  // namespace quillfen::compute
