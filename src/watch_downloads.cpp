// The watch pass's phone downloads: what each live phone holds on disk,
// what the spool has already handled, and the baseline that keeps the
// first passes from taking everything a phone held before as new.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "watch.h"

namespace quillfen::watch {

// Asks each live phone which episodes it holds on disk and turns the unhandled ones into jobs.
// phone_download_pass loads the seen and settled ids into a DownloadRun, sends listDownloads to
// one phone after another and hands the parsed list to queue_existing or queue_new, depending on
// the baseline and the policy. Both spend the allowances in PassState and record an id as seen
// only once it needs no further look, so an unrecorded one comes up again in a later pass. The
// baseline is stored last, and only if nothing was held back.
std::vector<std::string> parse_list_downloads(device::Outcome outcome) {
  if (outcome.status == "applied") {
    // An applied command without an object result or an onDisk key counts as a phone that holds
    // nothing; an onDisk of the wrong type throws instead of passing for an empty list.
    if (!outcome.result.is_object()) return {};
    auto on_disk = outcome.result.find("onDisk");
    if (on_disk == outcome.result.end()) return {};
    constexpr std::string_view kWhat = "decoding onDisk from listDownloads";
    if (!on_disk->is_array()) {
      throw Error({std::string(kWhat), fmt::format("invalid type: {}, expected a list of episode ids", on_disk->type_name())});
    }
    std::vector<std::string> ids;
    ids.reserve(on_disk->size());
    for (std::size_t i = 0; i < on_disk->size(); ++i) {
      const auto& id = (*on_disk)[i];
      if (!id.is_string()) {
        throw Error({std::string(kWhat), fmt::format("element {}: invalid type: {}, expected a string", i, id.type_name())});
      }
      ids.push_back(id.get<std::string>());
    }
    return ids;
  }
  const std::string head = fmt::format("listDownloads → {}", outcome.status);
  if (outcome.status == "needs_target" || outcome.status == "device_offline" || outcome.devices.empty() ||
      !outcome.error) {
    throw Error(head);
  }
  const device::OutcomeError& e = *outcome.error;
  if (e.detail.is_object()) {
    if (auto detail = e.detail.find("error"); detail != e.detail.end() && detail->is_string()) {
      throw Error(fmt::format("{}: {} ({}) — {}", head, e.message, e.code, detail->get<std::string>()));
    }
  }
  throw Error(fmt::format("{}: {} ({})", head, e.message, e.code));
}

std::vector<device::AccountDevice> live_download_devices(std::vector<device::AccountDevice> devices) {
  return device::live_devices_granting(device::live_devices_granting(std::move(devices), "downloads"), "transcripts");
}

// Keeps the phone's order and any repeats: listed [a, b, b] with a seen gives [b, b]. The queueing
// loops therefore test seen again for each id.
std::vector<std::string> unseen_downloads(const std::vector<std::string>& listed,
                                          const std::unordered_set<std::string>& seen) {
  std::vector<std::string> out;
  std::copy_if(listed.begin(), listed.end(), std::back_inserter(out),
               [&](const std::string& id) { return !seen.contains(id); });
  return out;
}

// With listed [a, b, c], a seen and b settled, an existing baseline gives record [b] and evaluate
// [c]; without a baseline b and c both go to record and evaluate stays empty.
ListedSplit split_listed_downloads(const std::vector<std::string>& listed,
                                   const std::unordered_set<std::string>& seen, bool baseline_existed,
                                   const std::unordered_set<std::string>& settled) {
  ListedSplit split;
  for (std::string& id : unseen_downloads(listed, seen)) {
    if (!baseline_existed || settled.contains(id)) {
      split.record.push_back(std::move(id));
    } else {
      split.evaluate.push_back(std::move(id));
    }
  }
  return split;
}

namespace {

// The working sets of one run of the part.
struct DownloadRun {
  PassState& pass;
  // Shared by all phones of the run and extended by record, so an episode recorded from one phone
  // is not considered again from the next.
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> settled;
  std::unordered_map<std::string, std::size_t> recovery_rank;
  bool include_existing = false;
  // Set when queue_existing leaves a download unhandled; phone_download_pass then stores no
  // baseline, and the next pass can carry on.
  bool held_back = false;
  std::uint64_t recorded = 0;

  // consider_download, its failure a WARN `failure_line`: nothing then.
  std::optional<DownloadOutcome> consider(const device::AccountDevice& device, const std::string& id,
                                          std::string_view source, std::string_view why,
                                          std::string_view failure_line) {
    try {
      return consider_download(pass.state, pass.client, device, id, source, why);
    } catch (const std::exception& e) {
      log::warn(kTarget, failure_line, {{"device", device.name}, {"episode", id}, {"err", e.what()}});
      // Callers treat this like NoAudioYet: the id stays unrecorded and the loop moves on, so one
      // failing episode does not block the others.
      return std::nullopt;
    }
  }

  void record(const device::AccountDevice& device, const std::vector<std::string>& ids) {
    // The spool is written first: if that throws, seen does not claim an id the spool never
    // stored.
    pass.state.spool.with([&](Spool& s) { spool::record_seen_downloads(s, device.device_id, ids); });
    seen.insert(ids.begin(), ids.end());
  }

  // Before the baseline, with the policy asking for them: what the phone
  // already held, as background work.
  void queue_existing(const device::AccountDevice& device, const std::vector<std::string>& listed) {
    for (const std::string& id : unseen_downloads(listed, seen)) {
      if (pass.stopped()) return;
      if (seen.contains(id)) continue;  // listed twice
      if (settled.contains(id)) {
        record(device, {id});
        continue;
      }
      // One queued download costs one of each allowance, so the smaller one sets the limit. With
      // backlog_left 2 and backfill_left 5, two are queued, leaving 0 and 3, and a third sets
      // held_back.
      if (pass.backlog_left == 0 || pass.backfill_left == 0) {
        held_back = true;
        return;
      }
      const auto outcome =
          consider(device, id, "backfill", "Existing download", "could not evaluate an existing download");
      if (!outcome || outcome == DownloadOutcome::NoAudioYet) {
        held_back = true;
        continue;
      }
      // Other outcomes cost nothing but are still recorded below, so they are not evaluated again.
      if (outcome == DownloadOutcome::Queued) {
        --pass.backlog_left;
        --pass.backfill_left;
      }
      record(device, {id});
      ++recorded;
    }
  }

  void queue_new(const device::AccountDevice& device, const std::vector<std::string>& listed, bool baseline_existed) {
    ListedSplit split = split_listed_downloads(listed, seen, baseline_existed, settled);
    // Reopened downloads first, in the order the repair stored them.
    if (split.evaluate.size() >= 2) {
      // Ids outside the recovery order share the rank one past its end, and the stable sort keeps
      // them in the phone's order. With order [x, y], evaluate [n, y, x] has ranks 2, 1, 0 and
      // becomes [x, y, n].
      const auto rank = [&](const std::string& id) {
        auto it = recovery_rank.find(id);
        return it == recovery_rank.end() ? recovery_rank.size() : it->second;
      };
      std::stable_sort(split.evaluate.begin(), split.evaluate.end(),
                       [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
    }
    if (!split.record.empty()) {
      record(device, split.record);
      recorded += split.record.size();
    }
    for (const std::string& id : split.evaluate) {
      // What is left stays unrecorded and turns up again next pass. held_back is not needed here,
      // since evaluate has entries only when the baseline already exists.
      if (pass.new_jobs_left == 0 || pass.stopped()) return;
      if (seen.contains(id)) continue;  // listed twice
      const auto outcome = consider(device, id, "newDownloads", "New download",
                                    "could not evaluate a newly downloaded episode; will retry");
      // Unrecorded, so the next pass looks again.
      if (!outcome || outcome == DownloadOutcome::NoAudioYet) continue;
      if (outcome == DownloadOutcome::Queued) --pass.new_jobs_left;
      record(device, {id});
      ++recorded;
    }
  }
};

}  // namespace

void phone_download_pass(PassState& pass) {
  // 1. The live phones that can hold downloads and take transcripts.
  const auto devices = live_download_devices(pass.client.devices());
  // 2-3. The baseline, and the one-time reopening of downloads seen but
  // never queued.
  const bool baseline_existed = pass.state.spool.with([](Spool& s) { return spool::watch_baseline(s).has_value(); });
  if (baseline_existed) {
    const std::int64_t reopened = pass.state.spool.with([](Spool& s) { return spool::recover_unqueued_downloads_once(s); });
    if (reopened > 0) log::info(kTarget, "reopened unseen Tavro downloads", {{"recovered", reopened}});
  }
  // 4-5. Working sets.
  DownloadRun run{pass, {}, {}, {}};
  // Read after the reopening above, so that ids it has just released are not still counted as
  // seen.
  run.seen = pass.state.spool.with([](Spool& s) { return spool::seen_download_ids(s); });
  run.settled = settled_ids(pass.state);
  const auto order = pass.state.spool.with([](Spool& s) { return spool::watch_recover_order(s); });
  for (std::size_t i = 0; i < order.size(); ++i) run.recovery_rank.emplace(order[i], i);
  run.include_existing =
      !baseline_existed && pass.policy.backfill.enabled && pass.policy.backfill.include_existing_downloads;
  // 6. Each phone in turn.
  bool answered = false;
  for (const auto& device : devices) {
    if (pass.stopped()) return;
    std::vector<std::string> listed;
    try {
      listed = parse_list_downloads(
          pass.client.run_command("listDownloads", nlohmann::json::object(), std::nullopt, device.device_id));
    } catch (const std::exception& e) {
      log::warn(kTarget, "listDownloads failed; skipping this device this pass", {{"device", device.name}, {"err", e.what()}});
      // A phone that fails does not set answered; if none answers, no baseline is stored.
      continue;
    }
    answered = true;
    if (run.include_existing) {
      run.queue_existing(device, listed);
    } else {
      run.queue_new(device, listed, baseline_existed);
    }
  }
  // queue_existing returns on a stop without setting held_back, so this return is what keeps a
  // baseline from being stored over downloads that were never looked at.
  if (pass.stopped()) return;
  // 7. The baseline, once a phone has told what it holds and all of it was
  // handled: phones that were offline or absent until now must not turn
  // their old downloads into new ones later.
  if (!baseline_existed && !run.held_back && answered) {
    pass.state.spool.with([](Spool& s) { return spool::init_watch_baseline(s); });
    log::info(kTarget, fmt::format("baseline: {} existing downloads will not be queued", run.recorded));
  }
}

}  // namespace quillfen::watch
