// The watch pass's account sources: the Up Next queue, the download rules,
// the processing playlists and the backfill suggestions.
#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "activity.h"
#include "main_jobs.h"
#include "platform/log.h"
#include "priority_policy.h"
#include "private_feeds.h"
#include "watch.h"

namespace quillfen::watch {

namespace {

// Turns what the account lists into queued jobs, one pass per source. Each pass loads the priority
// policy, reads its source through the client and compares the ids with the settled set. Settled
// ids have their candidate raised, except in backfill_pass, which skips them; the others are
// checked, given a priority from their position in the source and passed to queue_candidate. The
// passes share PassState: a queued job lowers the allowances there, and stopped() is polled
// between entries so that a pass can end early.
constexpr std::string_view kUpNextReason = "Up Next";
// 48 hours: a suggestion published within that span counts as new in backfill_pass, an older or
// undated one as backlog.
constexpr std::int64_t kRecentSeconds = 172800;

// Rules and playlists: judge one unsettled entry and queue it. The
// processed check and the spool end the sub-pass; an episode that cannot be
// looked up, or cannot be queued, is skipped.
void evaluate_and_queue(PassState& pass, const std::string& episode_id, std::int64_t priority, std::string_view why,
                        std::string_view not_queued_line) {
  if (pass.client.processed(episode_id)) return;
  device::Episode episode;
  try {
    episode = private_feeds::resolve_episode_source(pass.state, episode_id);
  } catch (const std::exception&) {
    return;
  }
  if (auto why_not = ineligibility_reason(episode)) {
    log::debug(kTarget, not_queued_line,
               {{"episode", episode_id}, {"code", reason_code(why_not->reason)}, {"reason", why_not->text}});
    return;
  }
  // Only a job that was really made costs an allowance. The counter is not tested here, so callers
  // must first check that it is above zero.
  if (queue_candidate(pass.state, episode_id, episode.title, std::nullopt, priority, why)) --pass.new_jobs_left;
}

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 rather than a negative time.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

// ---------------------------------------------------------------------------
// Up Next

void up_next_pass(PassState& pass) {
  // 1. No queue (or a phone pairing): nothing to do.
  const auto doc = pass.client.up_next();
  if (!doc) return;
  // 2-3.
  const priority::Policy policy = priority::load_policy(pass.state.config->data_dir);
  const auto settled = settled_ids(pass.state);
  const auto priority_at = [&](std::size_t i) { return priority::source_priority(policy, "upNext", i); };
  // 4. Jobs already there follow their entry, down the queue too.
  for (std::size_t i = 0; i < doc->entries.size(); ++i) {
    if (pass.stopped()) return;
    if (settled.contains(doc->entries[i])) raise_candidate(pass.state, doc->entries[i], priority_at(i), kUpNextReason);
  }
  // 5. New entries, in queue order, while the pass may queue.
  for (std::size_t i = 0; i < doc->entries.size(); ++i) {
    const std::string& id = doc->entries[i];
    if (settled.contains(id)) continue;
    if (pass.new_jobs_left == 0 || pass.stopped()) return;
    try {
      if (pass.client.processed(id)) {
        report_skipped(pass.state, id, std::nullopt);
        continue;
      }
      const device::Episode episode = private_feeds::resolve_episode_source(pass.state, id);
      if (auto why_not = ineligibility_reason(episode)) {
        log::debug(kTarget, "Up Next episode not queued",
                   {{"episode", id}, {"code", reason_code(why_not->reason)}, {"reason", why_not->text}});
        report_skipped(pass.state, id, why_not);
        continue;
      }
      // i counts settled and skipped entries too, so the priority follows the place in the queue:
      // behind two settled entries, a new one is ranked at index 2. The policy is loaded again for
      // each entry that gets this far.
      const std::int64_t priority =
          priority::source_priority(priority::load_policy(pass.state.config->data_dir), "upNext", i);
      const auto job = queue_candidate(pass.state, id, episode.title, std::nullopt, priority, kUpNextReason);
      if (!job) continue;
      main::record_activity(pass.state, ActivityKind::Queued, id, episode.title, std::string("Up Next priority"));
      log::info(kTarget, "auto-queued from Up Next priority", {{"episode", id}, {"job", *job}});
      --pass.new_jobs_left;
    } catch (const std::exception& e) {
      log::warn(kTarget, "Up Next episode could not be evaluated", {{"episode", id}, {"err", e.what()}});
    }
  }
}

// ---------------------------------------------------------------------------
// Download rules and processing playlists

void download_rule_pass(PassState& pass) {
  const priority::Policy policy = priority::load_policy(pass.state.config->data_dir);
  const auto settled = settled_ids(pass.state);
  const auto history = pass.client.download_history();
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (pass.stopped()) return;
    const auto& entry = history[i];
    const std::int64_t priority = priority::source_priority(policy, "ruleOrPlaylistDownloads", i);
    if (settled.contains(entry.episode_id)) {
      raise_candidate(pass.state, entry.episode_id, priority, entry.label);
      continue;
    }
    // Ends the pass at the first unsettled entry once nothing more may be queued, so settled
    // entries further down are not raised this time.
    if (pass.new_jobs_left == 0) return;
    evaluate_and_queue(pass, entry.episode_id, priority, entry.label, "rule download not queued");
  }
}

void processing_playlist_pass(PassState& pass) {
  const priority::Policy policy = priority::load_policy(pass.state.config->data_dir);
  for (const std::string& playlist : policy.processing_playlist_ids) {
    if (pass.stopped()) return;
    // Nothing here catches a failed playlist request: the exception leaves the pass and the
    // remaining playlists are not read.
    const std::vector<std::string> ids = pass.client.get_playlist(playlist);
    const std::string why = fmt::format("Processing playlist {}", playlist);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (pass.stopped()) return;
      const std::int64_t priority = priority::source_priority(policy, "ruleOrPlaylistDownloads", i);
      // Read afresh: an episode queued from an earlier entry is only raised.
      if (settled_ids(pass.state).contains(ids[i])) {
        raise_candidate(pass.state, ids[i], priority, why);
        continue;
      }
      // Ends the whole pass, not just this playlist, as the allowance is common to them all.
      if (pass.new_jobs_left == 0) return;
      evaluate_and_queue(pass, ids[i], priority, why, "playlist episode not queued");
    }
  }
}

// ---------------------------------------------------------------------------
// Backfill

namespace {

// The pointer refers into object and is valid only while that value lives unchanged. A missing key
// and a value of another type both give null, so a caller that must tell them apart tests contains
// first.
const std::string* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// An optional sign, then ASCII digits only, within 64 bits.
std::optional<std::int64_t> signed_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Digits are subtracted for a negative number instead of negating at the end, so the lowest
    // int64, whose positive counterpart does not fit, still parses. "-12" goes 0, -1, -10, -12.
    if (__builtin_mul_overflow(value, 10, &value)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// The first three `sep`-separated pieces as numbers (later pieces ignored);
// none when one is missing or is no number.
std::optional<std::array<std::int64_t, 3>> three_numbers(std::string_view text, char sep) {
  std::array<std::int64_t, 3> out{};
  // Becomes none after the last piece, while a trailing separator leaves an empty piece; both
  // fail. "10:20" has no third piece, and in "10:20:" the third is empty and no number.
  std::optional<std::string_view> rest = text;
  for (std::int64_t& value : out) {
    if (!rest) return std::nullopt;
    const std::size_t at = rest->find(sep);
    const auto number = signed_number(rest->substr(0, at));
    if (!number) return std::nullopt;
    value = *number;
    rest = at == std::string_view::npos ? std::nullopt : std::optional(rest->substr(at + 1));
  }
  return out;
}

// Checked arithmetic over int64: any overflow makes the whole value none.
struct Checked {
  std::optional<std::int64_t> v;
  Checked(std::optional<std::int64_t> x) : v(x) {}  // NOLINT: arithmetic reads best with implicit values
  Checked(std::int64_t x) : v(x) {}                 // NOLINT
  // op returns true on overflow, as the builtins do. Both operands are tested before it runs, so
  // an empty one is never dereferenced and a none carries through to the end of the expression.
  template <class Op>
  static Checked apply(Checked a, Checked b, Op op) {
    std::int64_t r = 0;
    if (!a.v || !b.v || op(*a.v, *b.v, &r)) return Checked(std::nullopt);
    return Checked(r);
  }
  friend Checked operator+(Checked a, Checked b) {
    return apply(a, b, [](auto x, auto y, auto* r) { return __builtin_add_overflow(x, y, r); });
  }
  friend Checked operator-(Checked a, Checked b) {
    return apply(a, b, [](auto x, auto y, auto* r) { return __builtin_sub_overflow(x, y, r); });
  }
  friend Checked operator*(Checked a, Checked b) {
    return apply(a, b, [](auto x, auto y, auto* r) { return __builtin_mul_overflow(x, y, r); });
  }
  // Truncates toward zero. The divisor is not checked and must be neither 0 nor -1; the uses here
  // are 400, 100, 5 and 4.
  friend Checked operator/(Checked a, std::int64_t d) { return a.v ? Checked(*a.v / d) : a; }
};

// Days from 1970-01-01 of a proleptic Gregorian date, the year counted from
// March so that out-of-range months and days simply roll over.
Checked days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  const Checked year = Checked(y) - Checked(m <= 2 ? 1 : 0);
  if (!year.v) return year;
  // Shifting negative years by 399 makes the truncating division round down, so yoe stays within 0
  // to 399. Year -1 gives -400 / 400 = -1 and yoe 399.
  const Checked era = (*year.v >= 0 ? year : year - 399) / 400;
  const Checked yoe = year - era * 400;
  // March is month 0 here. For 2024-03-05: era 5, yoe 24, doy 2 / 5 + 5 - 1 = 4, doe 8760 + 6 - 0
  // + 4 = 8770, and 730485 + 8770 - 719468 = 19787 days.
  const Checked doy = (Checked(153) * (Checked(m) + Checked(m > 2 ? -3 : 9)) + 2) / 5 + Checked(d) - 1;
  const Checked doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

// Seconds since 1970-01-01: 1970-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401. None when the T or a
// number is missing or the sum leaves int64. The clock is not range-checked, so 24:00:00 is
// midnight of the next day.
std::optional<std::int64_t> parse_pub_date(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const auto date = three_numbers(text.substr(0, t), '-');
  std::string_view time = text.substr(t + 1);
  // Cuts a fraction such as .123 off the seconds, which signed_number would refuse.
  time = time.substr(0, time.find('.'));
  const auto clock = three_numbers(time, ':');
  if (!date || !clock) return std::nullopt;
  const Checked days = days_from_civil((*date)[0], (*date)[1], (*date)[2]);
  return (days * 86400 + Checked((*clock)[0]) * 3600 + Checked((*clock)[1]) * 60 + Checked((*clock)[2])).v;
}

// Entries of the wrong shape are passed over one by one, so a bad show or episode does not cost
// the rest; a reply without a shows array gives an empty result.
BackfillResponse parse_backfill_response(const nlohmann::json& value) {
  BackfillResponse out;
  if (!value.is_object()) return out;
  auto shows = value.find("shows");
  if (shows == value.end() || !shows->is_array()) return out;
  for (const auto& show : *shows) {
    if (!show.is_object()) continue;
    const std::string* podcast_text = string_member(show, "podcastId");
    const std::string podcast = podcast_text ? *podcast_text : std::string();
    auto episodes = show.find("episodes");
    if (episodes == show.end() || !episodes->is_array()) continue;
    for (const auto& episode : *episodes) {
      if (!episode.is_object()) continue;
      const std::string* id = string_member(episode, "id");
      const std::string* title = string_member(episode, "title");
      if (!id || !title) continue;
      // An absent enclosureUrl skips the check and the episode stays a candidate; one that is
      // present but not a string is checked as none.
      if (episode.contains("enclosureUrl")) {
        const std::string* enclosure = string_member(episode, "enclosureUrl");
        const auto code = check_enclosure_url(enclosure ? std::optional<std::string>(*enclosure) : std::nullopt);
        if (code) {
          out.rejected.push_back(RejectedEpisode{*id, *title, *code});
          continue;
        }
      }
      const std::string* pub_date = string_member(episode, "pubDate");
      out.candidates.push_back(
          BackfillCandidate{*id, *title, podcast, pub_date ? parse_pub_date(*pub_date) : std::nullopt});
    }
  }
  return out;
}

std::vector<BackfillCandidate> drop_outside_window(std::vector<BackfillCandidate> candidates, std::int64_t now,
                                                   const priority::Policy& policy) {
  std::erase_if(candidates,
                [&](const BackfillCandidate& c) { return !priority::backfill_in_window(policy, c.published, now); });
  // Newest first, undated ones last, ties in the reply's order: dates 100, none, 300 become 300,
  // 100, none. backfill_pass relies on this, as it takes the priority from the index and spends
  // its allowances from the front.
  std::stable_sort(candidates.begin(), candidates.end(), [](const BackfillCandidate& a, const BackfillCandidate& b) {
    if (!b.published) return a.published.has_value();
    return a.published && *a.published > *b.published;
  });
  return candidates;
}

void backfill_pass(PassState& pass) {
  // 1.
  const priority::Policy policy = priority::load_policy(pass.state.config->data_dir);
  if (!priority::backfill_pass_enabled(policy)) return;
  if (pass.client.kind() != device::TargetKind::Account) return;
  // 2-4.
  const auto settled = settled_ids(pass.state);
  const std::int64_t now = now_seconds();
  const auto reply = pass.client.get_json<nlohmann::json>(
      fmt::format("/v1/companions/backfill?maxPerShow={}&maxShows=500", policy.backfill.max_per_show));
  // 5-6.
  BackfillResponse suggested = parse_backfill_response(reply);
  for (const auto& r : suggested.rejected) {
    log::debug("quillfen::device", "backfill episode not queued: no usable enclosure",
               {{"episode", r.id}, {"title", r.title}, {"code", reason_code(r.code)}});
  }
  const auto candidates = drop_outside_window(std::move(suggested.candidates), now, policy);
  // 7. Each kind within its own allowances; a spent kind does not stop the
  // other.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (pass.stopped()) return;
    const BackfillCandidate& c = candidates[i];
    if (settled.contains(c.id)) continue;
    // An undated episode is never recent and draws on the backlog allowances. With now at 1000000
    // the limit is 827200, itself still recent.
    const bool recent = c.published && *c.published >= now - kRecentSeconds;
    // Tested before processed, so that no lookup is spent on an episode that could not be queued
    // anyway.
    if (recent ? pass.new_jobs_left == 0 : (pass.backlog_left == 0 || pass.backfill_left == 0)) continue;
    if (pass.client.processed(c.id)) continue;
    // i runs over both kinds and the skipped entries, so the rank is the place in the whole date
    // order, not within the kind.
    const std::int64_t priority = priority::source_priority(policy, recent ? "newDownloads" : "backfill", i);
    const std::string why = recent ? fmt::format("New episode of a subscribed show {}", c.podcast_id)
                                   : fmt::format("Subscribed show backfill {}", c.podcast_id);
    if (!queue_candidate(pass.state, c.id, c.title, std::nullopt, priority, why)) continue;
    if (recent) {
      --pass.new_jobs_left;
    } else {
      --pass.backlog_left;
      --pass.backfill_left;
    }
  }
}

}  // namespace quillfen::watch
