// The queue policy: which sources come first and how much work is queued.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/json.h"

namespace quillfen::priority {

// ===========================================================================
// Records: the queue policy (priority-policy.json, PUT /api/priority, the
// remote configuration's `priority` section)
//
// These records refuse keys they do not know. File form json::write_pretty,
// compact form json::write, value form json::to_value.

// The power rule.
struct Power {
  bool require_ac = false;
  bool operator==(const Power&) const = default;
};

// The backfill rule.
struct Backfill {
  // Off unless both are set: backfill_pass_enabled wants `enabled` true and max_per_show above 0,
  // so a default Backfill runs no pass.
  bool enabled = false;
  std::size_t max_per_show = 0;
  // Counted back from now by backfill_in_window: 30 reaches back 2,592,000 seconds. 0 lifts the
  // limit, and policy_problem refuses more than 3650.
  std::uint32_t window_days = 30;
  std::size_t max_per_pass = 5;
  bool include_existing_downloads = true;
  bool operator==(const Backfill&) const = default;
};

// The private-feed rule.
struct PrivateFeedsPolicy {
  bool enabled = true;
  std::size_t max_per_show = 3;
  std::size_t max_new_per_pass = 5;
  // write_policy uses this comparison to leave out a section equal to the defaults, so changing an
  // initializer above also changes what files without the section mean.
  bool operator==(const PrivateFeedsPolicy&) const = default;
};

// A default-constructed Policy is not valid: `order` is empty and max_new_jobs_per_pass is 0, and
// policy_problem refuses both. default_policy() gives a usable starting value.
struct Policy {
  std::vector<std::string> order;  // source tiers, highest first
  std::size_t max_new_jobs_per_pass = 0;
  std::size_t max_queued_jobs = 25;
  std::vector<std::string> processing_playlist_ids;
  Power power;
  Backfill backfill;
  PrivateFeedsPolicy private_feeds;
  bool operator==(const Policy&) const = default;
};

}  // namespace quillfen::priority

namespace quillfen::json {

// The key strings in these shapes are the file format. Because unknown keys are refused, renaming
// one makes a saved file with the old name unreadable, and load_policy then passes over that file.
template <>
struct Shape<priority::Power> {
  using T = priority::Power;
  static constexpr std::string_view name = "Power";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = std::tuple{json::required("requireAC", &T::require_ac)};
};

template <>
struct Shape<priority::Backfill> {
  using T = priority::Backfill;
  static constexpr std::string_view name = "Backfill";
  static constexpr bool deny_unknown = true;
  // Defaulted keys fall back to the struct's initializers: {"enabled": true, "maxPerShow": 2}
  // reads as a 30-day window, 5 per pass, existing downloads included.
  static constexpr auto fields = std::tuple{
      json::required("enabled", &T::enabled), json::required("maxPerShow", &T::max_per_show, json::usize),
      json::defaulted("windowDays", &T::window_days), json::defaulted("maxPerPass", &T::max_per_pass, json::usize),
      json::defaulted("includeExistingDownloads", &T::include_existing_downloads)};
};

template <>
struct Shape<priority::PrivateFeedsPolicy> {
  using T = priority::PrivateFeedsPolicy;
  static constexpr std::string_view name = "PrivateFeedsPolicy";
  static constexpr bool deny_unknown = true;
  static constexpr bool all_default = true;
  static constexpr auto fields =
      std::tuple{json::defaulted("enabled", &T::enabled), json::defaulted("maxPerShow", &T::max_per_show, json::usize),
                 json::defaulted("maxNewPerPass", &T::max_new_per_pass, json::usize)};
};

template <>
struct Shape<priority::Policy> {
  using T = priority::Policy;
  static constexpr std::string_view name = "Policy";
  static constexpr bool deny_unknown = true;
  // write_policy names these keys again by hand, so a field added here must be added there too, or
  // saving drops it.
  static constexpr auto fields = std::tuple{
      json::required("order", &T::order),
      json::required("maxNewJobsPerPass", &T::max_new_jobs_per_pass, json::usize),
      json::defaulted("maxQueuedJobs", &T::max_queued_jobs, json::usize),
      json::defaulted("processingPlaylistIds", &T::processing_playlist_ids),
      json::required("power", &T::power),
      json::required("backfill", &T::backfill),
      json::defaulted("privateFeeds", &T::private_feeds)};
};

}  // namespace quillfen::json
