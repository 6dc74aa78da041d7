/*
 * Chooses the queue policy in force and turns it into numbers the queue can sort by. Policies from
 * the remote section and the local file pass through the same check, policy_problem, before
 * load_policy accepts them; save_policy applies it before writing. The remaining functions are
 * pure calculations on a Policy the caller has loaded, and they do not validate it again.
 */
#include "priority_policy.h"

#include <algorithm>

#include "platform/os.h"
#include "remote_config_store.h"

namespace quillfen::priority {

namespace fs = std::filesystem;

namespace {

// Has no "privateFeeds", so that part comes from the PrivateFeedsPolicy initializers. load_policy
// returns this policy without a check, so an edit here must still satisfy policy_problem.
constexpr std::string_view kDefaultPolicyText = R"({
  "order": ["explicit", "upNext", "ruleOrPlaylistDownloads", "newDownloads", "backfill"],
  "maxNewJobsPerPass": 10,
  "maxQueuedJobs": 25,
  "processingPlaylistIds": [],
  "power": {"requireAC": true},
  "backfill": {
    "enabled": true,
    "maxPerShow": 2,
    "windowDays": 30,
    "maxPerPass": 5,
    "includeExistingDownloads": true
  }
})";

constexpr std::int64_t kTier = 1'000'000;
// One less than kTier, so the lowest priority of a tier stays 1 above the ceiling of the next.
constexpr std::uint64_t kMaxOffset = 999'999;

// With the length equal to the number of sources and each source found once, no room is left for a
// duplicate or an unknown name.
bool order_is_complete(const std::vector<std::string>& order) {
  if (order.size() != std::size(kSources)) return false;
  return std::all_of(std::begin(kSources), std::end(kSources), [&](std::string_view source) {
    return std::count(order.begin(), order.end(), source) == 1;
  });
}

std::optional<Policy> usable(std::optional<Policy> p) {
  if (p && policy_problem(*p)) return std::nullopt;
  return p;
}

// Missing, unreadable and malformed files all answer nullopt. The ranges are not checked here;
// load_policy does that through `usable`.
std::optional<Policy> read_local(const fs::path& path) {
  auto text = os::read_file_if_readable(path);
  if (!text) return std::nullopt;
  try {
    return json::read<Policy>(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

const Policy& default_policy() {
  // Parsed once, at the first call; the reference stays good until the program ends.
  static const Policy p = json::read<Policy>(kDefaultPolicyText);
  return p;
}

// The sentences are string literals, so the returned view does not depend on `p`.
std::optional<std::string_view> policy_problem(const Policy& p) {
  if (!order_is_complete(p.order)) return "order must list each of the five known sources exactly once";
  if (p.max_new_jobs_per_pass < 1 || p.max_new_jobs_per_pass > 100) return "maxNewJobsPerPass must be 1–100";
  if (p.max_queued_jobs < 1 || p.max_queued_jobs > 1000) return "maxQueuedJobs must be 1–1000";
  // 0 is allowed here, unlike for the per-pass limits: it turns the backfill pass off.
  if (p.backfill.max_per_show > 100) return "backfill.maxPerShow must be at most 100";
  if (p.backfill.window_days > 3650) return "backfill.windowDays must be at most 3650";
  if (p.backfill.max_per_pass < 1 || p.backfill.max_per_pass > 100) return "backfill.maxPerPass must be 1-100";
  if (p.private_feeds.max_per_show > 100) return "privateFeeds.maxPerShow must be at most 100";
  if (p.private_feeds.max_new_per_pass < 1 || p.private_feeds.max_new_per_pass > 100)
    return "privateFeeds.maxNewPerPass must be 1–100";
  const auto& ids = p.processing_playlist_ids;
  // Sizes are in bytes, so an id with non-ASCII characters reaches 200 sooner.
  if (ids.size() > 100 ||
      std::any_of(ids.begin(), ids.end(), [](const std::string& id) { return id.empty() || id.size() > 200; }))
    return "processingPlaylistIds must contain at most 100 valid ids";
  return std::nullopt;
}

void validate_policy(const Policy& p) {
  if (auto problem = policy_problem(p)) throw Error(std::string(*problem));
}

Policy load_policy(const fs::path& data_dir) {
  if (auto remote = usable(remote_config::competing_section(data_dir, kFileName, &RemoteConfig::priority)))
    return *remote;
  if (auto local = usable(read_local(data_dir / kFileName))) return *local;
  return default_policy();
}

void write_policy(json::Writer& w, const Policy& p) {
  w.begin_object();
  w.member("order", p.order);
  w.member("maxNewJobsPerPass", static_cast<std::uint64_t>(p.max_new_jobs_per_pass));
  w.member("maxQueuedJobs", static_cast<std::uint64_t>(p.max_queued_jobs));
  w.member("processingPlaylistIds", p.processing_playlist_ids);
  w.member("power", p.power);
  w.member("backfill", p.backfill);
  if (p.private_feeds != PrivateFeedsPolicy{}) w.member("privateFeeds", p.private_feeds);
  w.end_object();
}

std::string policy_file_text(const Policy& p) {
  std::string out;
  json::Writer w(out, true);
  write_policy(w, p);
  return out;
}

void save_policy(const fs::path& data_dir, const Policy& p) {
  validate_policy(p);
  os::save_in_folder(data_dir, kFileName, policy_file_text(p));
}

std::int64_t tier_ceiling(const Policy& p, std::string_view source) {
  const auto n = static_cast<std::int64_t>(p.order.size());
  // An absent source gives i = n and a ceiling of 0, below every listed tier.
  const auto i = static_cast<std::int64_t>(std::find(p.order.begin(), p.order.end(), source) - p.order.begin());
  return (n - i) * kTier;
}

std::int64_t source_priority(const Policy& p, std::string_view source, std::uint64_t offset) {
  // Clamped while still unsigned, so a huge offset cannot turn negative in the cast. In the
  // default order "upNext" has ceiling 4,000,000: offset 3 gives 3,999,997, and offset 5,000,000
  // gives 3,000,001, still above the next tier's 3,000,000.
  return tier_ceiling(p, source) - static_cast<std::int64_t>(std::min(offset, kMaxOffset));
}

bool backfill_pass_enabled(const Policy& p) { return p.backfill.enabled && p.backfill.max_per_show > 0; }

bool backfill_in_window(const Policy& p, std::optional<std::int64_t> published, std::int64_t now) {
  if (p.backfill.window_days == 0 || !published) return true;
  // Widened before multiplying, as a 32-bit product would wrap from 49,711 days up.
  const std::int64_t window = static_cast<std::int64_t>(p.backfill.window_days) * 86'400;
  // The edge is inside the window, and a publish time in the future passes too.
  return *published >= now - window;
}

}  // namespace quillfen::priority
