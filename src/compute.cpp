/*
 * Decides how much engine work may overlap, hands out lane slots accordingly, and ties child
 * processes to a per-thread stop flag. acquire_lane turns the current policy and memory into a
 * level through overlap_level, then asks try_take_slot until it gets a LaneGuard, whose release
 * returns the slot to the shared counters. Separately, StopScope swaps the thread's flag in and
 * out, and wait_child polls it. Nested scopes must be left in reverse order, on the thread that
 * entered them.
 */
#include "compute.h"

#include <chrono>
#include <cmath>
#include <thread>

#include <unistd.h>

#include <algorithm>

#include "app_state.h"
#include "errors.h"
#include "platform/ascii.h"
#include "platform/os.h"
#include "platform/sysstat.h"
#include "remote_config.h"
#include "remote_config_store.h"
#include "worker_gates.h"
#include "platform/json.h"

namespace quillfen::compute {

namespace {
// This thread's current stop flag, held on the heap while a scope is open.
// A plain pointer: a thread that asks for it registers no destructor
// (which, out of memory, glibc cannot do and aborts).
thread_local process::StopFlag* t_stop_flag = nullptr;
}  // namespace

// The outermost scope allocates the holder and returns nullopt, which later tells
// restore_stop_scope to free it. A nested scope reuses the holder and returns the flag it
// displaced.
std::optional<process::StopFlag> enter_stop_scope(process::StopFlag flag) {
  if (!t_stop_flag) {
    t_stop_flag = new process::StopFlag(std::move(flag));
    return std::nullopt;
  }
  return std::exchange(*t_stop_flag, std::move(flag));
}

void restore_stop_scope(std::optional<process::StopFlag> previous) {
  if (previous) {
    if (t_stop_flag)
      *t_stop_flag = std::move(*previous);
    else
      t_stop_flag = new process::StopFlag(std::move(*previous));
    return;
  }
  delete t_stop_flag;
  t_stop_flag = nullptr;
}

// The flag is per thread, so a new thread starts with none; work handed to one needs this copy and
// a scope of its own.
std::optional<process::StopFlag> current_stop_flag() {
  if (!t_stop_flag) return std::nullopt;
  return *t_stop_flag;
}

// A scope may hold an empty flag, which reads as not stopped.
bool stop_requested() { return t_stop_flag && *t_stop_flag && (*t_stop_flag)->load(); }

void leave_stop_scope(StopScope& scope) {
  if (scope.left_) return;
  // Set before restoring, so the destructor does nothing after an explicit leave. A second restore
  // would install the moved-from remains of previous_.
  scope.left_ = true;
  restore_stop_scope(std::move(scope.previous_));
}

int wait_child(process::Child& child) {
  for (;;) {
    if (stop_requested()) {
      // Errors from killing or reaping are swallowed so that the caller sees the cancellation and
      // not a process error.
      try {
        child.kill();
        child.wait();
      } catch (...) {
      }
      throw JobCancelled();
    }
    if (auto status = child.wait_for(std::chrono::milliseconds(100))) return status->code_or_signal();
  }
}

std::unique_ptr<transcribe::Transcriber> open_engine_blocking(const process::StopFlag& stop, const std::string& name,
                                                              const std::optional<std::string>& model,
                                                              const std::optional<std::string>& language,
                                                              const transcribe::PrepareProgress& progress) {
  // This must stay a named object: a temporary would put the old flag back before the engine is
  // opened.
  StopScope scope(stop);
  const auto compiled = transcribe::compiled_engines();
  if (std::find(compiled.begin(), compiled.end(), name) == compiled.end()) {
    throw NoSpeechModel(language.value_or("auto"), {}, false);
  }
  return transcribe::open_transcriber(name, model, language, progress);
}

}  // namespace quillfen::compute

// ===========================================================================

namespace quillfen::compute {

Policy default_policy() {
  Policy p;
  p.overlap = true;
  p.apple_fast_pass = true;
  p.second_engine = false;
  return p;
}

Policy load_policy(const std::filesystem::path& data_dir) {
  try {
    if (auto remote = remote_config::competing_section(data_dir, "compute-lanes.json", &RemoteConfig::compute_lanes)) {
      return *remote;
    }
  } catch (...) {
  }
  try {
    auto path = data_dir / "compute-lanes.json";
    std::error_code ec;
    // The error_code form reports a missing or unreachable path as false instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return default_policy();
    return json::read<Policy>(os::read_file(path));
  } catch (...) {
    return default_policy();
  }
}

void check_benchmark_receipt(const Policy& policy) {
  const auto& b = policy.benchmark;
  // A policy without a benchmark passes, as does evidence of exactly 2048 bytes. Zero or negative
  // speedups pass too; overlap_level is what demands 1.5.
  if (b && (!std::isfinite(b->speedup) || b->evidence.size() > kMaxBenchmarkEvidence))
    throw Error("invalid benchmark receipt");
}

void save_policy(const std::filesystem::path& data_dir, const Policy& policy) {
  check_benchmark_receipt(policy);
  os::save_in_folder(data_dir, kPolicyFile, json::write_pretty(policy));
}

std::optional<std::uint64_t> total_memory_bytes() {
  auto stat = sysstat::make_system_stat();
  auto figures = stat->memory();
  if (figures.total_bytes == 0) return std::nullopt;
  return figures.total_bytes;
}

// With overlap on, 8 GiB gives level 1 and 16 GiB (17179869184 bytes) gives level 2. 32 GiB gives
// level 3 if the second engine is enabled and the benchmark qualifies, or stays at 2 with a
// speedup of 1.4.
OverlapLevel overlap_level(const Policy& policy, std::uint64_t memory_bytes) {
  if (memory_bytes < kOverlapMemory || !policy.overlap) return {1, false};
  const auto& b = policy.benchmark;
  // load_policy does not run check_benchmark_receipt, so finiteness is tested again here. Evidence
  // made up of whitespace counts as none.
  const bool gate = b && memory_bytes >= kTwoGpuMemory && policy.second_engine && !ascii::trimmed(b->evidence).empty() &&
                    b->strategy == "two-whisper-gpu" && std::isfinite(b->speedup) && b->speedup >= 1.5 &&
                    b->quality_passed;
  if (gate && b->thermal_passed) return {3, true};
  return {2, false};
}

std::string_view lane_name(Lane lane) {
  switch (lane) {
    case Lane::cpu: return "cpu";
    case Lane::gpu: return "gpu";
    case Lane::system: return "system";
  }
  return "cpu";
}

LaneTable::LaneTable() : counters_(std::make_shared<Counters>()) {}

// The count may be out of date as soon as the lock is dropped, so it cannot be used to decide
// whether a slot is free.
unsigned LaneTable::holders(Lane lane) const {
  std::lock_guard lock(counters_->mutex);
  return counters_->held[static_cast<size_t>(lane)];
}

LaneGuard::LaneGuard(LaneGuard&& other) noexcept : table_(std::move(other.table_)), lane_(other.lane_) {
  // A moved-from optional still holds a value, here a table without counters. Unless it is reset,
  // the other guard's destructor would dereference a null pointer.
  other.table_.reset();
}

LaneGuard& LaneGuard::operator=(LaneGuard&& other) noexcept {
  // Moving a guard onto itself would otherwise release its slot. In a real move the slot held so
  // far is given back before the new one is taken over.
  if (this != &other) {
    release_slot(*this);
    table_ = std::move(other.table_);
    other.table_.reset();
    lane_ = other.lane_;
  }
  return *this;
}

LaneGuard::~LaneGuard() { release_slot(*this); }

void release_slot(LaneGuard& guard) {
  if (!guard.table_) return;
  auto& counters = *guard.table_->counters_;
  {
    std::lock_guard lock(counters.mutex);
    auto& held = counters.held[static_cast<size_t>(guard.lane_)];
    if (held > 0) --held;
  }
  // Reset after the lock's block has closed, because this may be the last handle to the counters
  // and would destroy the mutex while it was locked.
  guard.table_.reset();
}

std::optional<LaneGuard> try_take_slot(const LaneTable& table, Lane lane, int level, bool two_gpu) {
  auto& counters = *table.counters_;
  // Test and increment happen under one lock, so two threads cannot both take the last slot.
  std::lock_guard lock(counters.mutex);
  auto& held = counters.held;
  const unsigned capacity = (lane == Lane::gpu && two_gpu) ? 2 : 1;
  if (held[static_cast<size_t>(lane)] >= capacity) return std::nullopt;
  // At level 1 a job on the gpu lane also blocks cpu and system. If the level drops while several
  // slots are held, those guards stay valid and new requests wait until all are released.
  if (level <= 1 && (held[0] > 0 || held[1] > 0 || held[2] > 0)) return std::nullopt;
  ++held[static_cast<size_t>(lane)];
  // The guard keeps its own handle to the counters, so it can outlive the table it was taken from.
  return LaneGuard(table, lane);
}

// There is no time limit and no queue: whichever waiter tries first after a release gets the slot.
// Empty hooks are skipped.
LaneGuard acquire_lane(const LaneTable& table, Lane lane, const LaneWaitHooks& hooks, const LaneWaitInputs& inputs) {
  const auto name = lane_name(lane);
  if (hooks.set_live_info) hooks.set_live_info(name, "waiting");
  for (;;) {
    if (hooks.check_cancel) hooks.check_cancel();
    if (!inputs.may_start || inputs.may_start()) {
      const Policy policy = inputs.policy ? inputs.policy() : default_policy();
      // Without a memory source the figure is 0, which overlap_level turns into level 1, so the
      // job waits for an idle table.
      const std::uint64_t memory = inputs.memory_bytes ? inputs.memory_bytes() : 0;
      const auto level = overlap_level(policy, memory);
      if (auto guard = try_take_slot(table, lane, level.level, level.two_gpu)) {
        // The guard already owns the slot here, so if the hook throws, unwinding gives the slot
        // back.
        if (hooks.set_live_info) hooks.set_live_info(name, "running");
        return std::move(*guard);
      }
    }
    // Sleeping is not interrupted by a cancel, which is noticed at the next attempt, about one
    // poll interval later.
    std::this_thread::sleep_for(inputs.poll);
  }
}

LaneGuard acquire_lane(const AppState& state, Lane lane, const LaneWaitHooks& hooks) {
  LaneWaitInputs inputs;
  // Capturing the state by reference works because inputs is used just within this call; the
  // directory is copied, so the whole wait reads the same one.
  inputs.may_start = [&state] { return worker::may_start_work(state); };
  const auto data_dir = state.config->data_dir;
  inputs.policy = [data_dir] { return load_policy(data_dir); };
  inputs.memory_bytes = [] { return total_memory_bytes().value_or(0); };
  return acquire_lane(state.lanes, lane, hooks, inputs);
}

}  // namespace quillfen::compute
