// The watcher's switch and pace, its task and the watch pass's steps.
#include "watch.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "platform/log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "priority_policy.h"
#include "private_feeds.h"
#include "remote_config_store.h"

namespace quillfen::watch {

namespace {
constexpr std::uint64_t kDefaultInterval = 120;
constexpr std::uint64_t kRemoteFloor = 30;
constexpr std::int64_t kProxyFetchMaxAge = 86400;

// An isolated step: its failure is one WARN "{what} pass failed; trying
// again next interval" and the pass goes on.
template <class F>
void isolated(std::string_view what, std::string_view field, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log::warn(kTarget, fmt::format("{} pass failed; trying again next interval", what), {{field, e.what()}});
  }
}

std::string job_pairs(const std::vector<std::pair<std::int64_t, std::string>>& pairs) {
  std::string out = "[";
  for (const auto& [id, episode] : pairs) {
    if (out.size() > 1) out += ", ";
    out += fmt::format("({}, {})", id, episode);
  }
  return out + "]";
}

// Steps 2 and 3: the audio proxy's queued jobs. Those never run within a
// day are dropped; those streamed within two days rise to the
// new-download tier, since the phone is playing them.
void tidy_proxy_fetches(const PassState& pass) {
  try {
    auto expired = pass.state.spool.with([](Spool& s) { return spool::expire_stale_proxy_fetches(s, kProxyFetchMaxAge); });
    if (!expired.empty()) {
      log::info(kTarget, "expired unrun proxy-fetch jobs", {{"count", expired.size()}, {"ids", job_pairs(expired)}});
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not expire stale proxy-fetch jobs", {{"err", e.what()}});
  }
  try {
    const std::int64_t tier = priority::tier_ceiling(pass.policy, "newDownloads");
    const std::int64_t raised = pass.state.spool.with([&](Spool& s) { return spool::raise_recent_proxy_fetches(s, tier); });
    if (raised > 0) log::info(kTarget, "raised recent streams to new-download priority", {{"count", raised}});
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not raise recent stream jobs", {{"err", e.what()}});
  }
}

}  // namespace

bool watch_enabled(const std::filesystem::path& data_dir) {
  if (auto v = os::env_var("ZADODIZEV_WATCH")) return *v != "0";
  if (auto stored = remote_config::load(data_dir); stored && stored->config.watch && stored->config.watch->enabled)
    return *stored->config.watch->enabled;
  return true;
}

std::uint64_t interval_from_env() {
  auto v = os::env_var("ZADODIZEV_WATCH_INTERVAL");
  if (!v) return kDefaultInterval;
  std::string_view text = *v;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return kDefaultInterval;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return kDefaultInterval;
  return value;
}

std::uint64_t watch_interval_secs(const std::filesystem::path& data_dir) {
  if (os::env_var("ZADODIZEV_WATCH_INTERVAL")) return interval_from_env();
  if (auto stored = remote_config::load(data_dir);
      stored && stored->config.watch && stored->config.watch->interval_seconds)
    return std::max(*stored->config.watch->interval_seconds, kRemoteFloor);
  return kDefaultInterval;
}

PassState begin_pass(const AppState& state, std::stop_token stop) {
  return PassState{state, device::client_for_pairing(*state.config), priority::load_policy(state.config->data_dir),
                   0, 0, 0, std::move(stop)};
}

std::pair<std::uint64_t, std::uint64_t> allowances(const priority::Policy& policy, std::int64_t waiting) {
  const std::uint64_t per_pass = policy.max_new_jobs_per_pass;
  const std::uint64_t cap = policy.max_queued_jobs;
  const std::uint64_t used = waiting < 0 ? 0 : static_cast<std::uint64_t>(waiting);
  const std::uint64_t room = used >= cap ? 0 : cap - used;
  return {std::max<std::uint64_t>(per_pass, 1), std::min(per_pass, room)};
}

void run_watch_pass(const AppState& state, std::stop_token stop) {
  // 1. The pairing's client and the queue policy. The daemon's stop ends
  // the pass's requests too, not only the pass between its steps.
  PassState pass = begin_pass(state, std::move(stop));
  const auto stopped = process::make_stop_flag();
  const std::stop_callback end_requests(pass.stop, [stopped] { stopped->store(true); });
  pass.client.stop_on(stopped);
  // 2-3. The audio proxy's own jobs.
  tidy_proxy_fetches(pass);
  if (pass.stopped()) return;
  // 4. Allowances; a count that fails ends the pass.
  const std::int64_t bound = priority::tier_ceiling(pass.policy, "backfill");
  const std::int64_t waiting = state.spool.with([&](Spool& s) { return spool::count_prioritized_jobs(s, bound); });
  std::tie(pass.new_jobs_left, pass.backlog_left) = allowances(pass.policy, waiting);
  // 5-8. The sources that fail alone.
  if (pass.stopped()) return;
  isolated("private feed", "error", [&] { private_feeds::poll_private_feeds(pass); });
  if (pass.stopped()) return;
  isolated("Up Next priority", "err", [&] { up_next_pass(pass); });
  if (pass.stopped()) return;
  isolated("download-rule priority", "err", [&] { download_rule_pass(pass); });
  if (pass.stopped()) return;
  isolated("processing-playlist", "err", [&] { processing_playlist_pass(pass); });
  if (pass.stopped()) return;
  // 9. The phones' downloads; their failures end the pass.
  pass.backfill_left = pass.policy.backfill.max_per_pass;
  phone_download_pass(pass);
  if (pass.stopped()) return;
  // 10. Backfill.
  isolated("backfill", "err", [&] { backfill_pass(pass); });
}

void run_watcher(AppState state, std::stop_token stop) {
  log::info(kTarget, "auto-queue watcher started");
  const std::filesystem::path& data_dir = state.config->data_dir;
  while (!stop.stop_requested()) {
    const std::uint64_t interval = watch_interval_secs(data_dir);
    if (watch_enabled(data_dir)) {
      try {
        run_watch_pass(state, stop);
      } catch (const std::exception& e) {
        log::warn(kTarget, "auto-queue pass failed; trying again next interval", {{"err", e.what()}});
      }
    } else {
      log::debug(kTarget, "auto-queue watcher disabled this pass (ZADODIZEV_WATCH=0 or a remote override)");
    }
    // Beyond what a sleep can hold, the next pass is as good as never.
    constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
    const auto pause = std::chrono::seconds(static_cast<std::int64_t>(std::min(interval, kLongest)));
    if (!runtime::sleep_for(stop, std::chrono::duration_cast<std::chrono::milliseconds>(pause))) return;
  }
}

}  // namespace quillfen::watch
