// The queue policy in use: loading it from the owner's file or the account's
// section, validating it, saving the owner's file, and turning a job source
// into a priority.
//
// Nothing is cached: every load reads both files again, so a saved file or a
// newly cached remote configuration applies at the next call. No lock is
// held; the file is replaced by a rename, so a reader sees the old or the new
// policy, never a part of one.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "priority.h"

namespace quillfen::priority {

inline constexpr std::string_view kFileName = "priority-policy.json";

// The five job sources, in the order of the built-in default.
inline constexpr std::string_view kSources[] = {"explicit", "upNext", "ruleOrPlaylistDownloads", "newDownloads",
                                                "backfill"};

// The built-in policy, read from the fixed text compiled into the daemon.
const Policy& default_policy();

// The sentence of the first rule `p` breaks, or nullopt when it is valid.
std::optional<std::string_view> policy_problem(const Policy& p);

// Throws Error(sentence) for the first rule `p` breaks.
void validate_policy(const Policy& p);

// The policy in force: the remote section when remote_config.json is at
// least as new as priority-policy.json (or that file is missing) and the
// section is present and valid; else the local file when it reads and is
// valid; else the built-in default. The remote section is not consulted
// again when the local file is newer but unusable. Never fails, never logs.
Policy load_policy(const std::filesystem::path& data_dir);

// The text of priority-policy.json for `p`: two-space indent, keys in
// declaration order, `privateFeeds` left out when it equals the default.
std::string policy_file_text(const Policy& p);
// The same form written as one value into `w` (the remote section uses it).
void write_policy(json::Writer& w, const Policy& p);

// Validates `p` (nothing is written when it is invalid) and replaces
// priority-policy.json through priority-policy.json.tmp, creating the data
// directory when missing. Throws the validation sentence or the I/O error.
void save_policy(const std::filesystem::path& data_dir, const Policy& p);

// The upper bound of `source`'s tier: (N − i) × 1,000,000 with N the length
// of `order` and i the first index of `source` in it (N when absent).
std::int64_t tier_ceiling(const Policy& p, std::string_view source);

// The spool priority of a job from `source` at position `offset` within it:
// the tier ceiling minus min(offset, 999,999), so every job of a source ranks
// above every job of the sources after it.
std::int64_t source_priority(const Policy& p, std::string_view source, std::uint64_t offset);

// Whether the feed watcher's backfill pass runs at all.
bool backfill_pass_enabled(const Policy& p);

// Whether a backfill candidate published at `published` (Unix seconds; none
// when the feed gives no time) stays within the backfill window at `now`.
// windowDays 0 keeps every candidate, and so does a missing publish time.
bool backfill_in_window(const Policy& p, std::optional<std::int64_t> published, std::int64_t now);

}  // namespace quillfen::priority
