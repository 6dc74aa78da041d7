// Crowd submissions: per episode and per kind of contribution, what became
// of sharing it with the crowd service (the contribution id it gave, a
// status and an error text).
//
// Included from spool.h; every operation is called with the spool lock held.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spool.h"

namespace quillfen::spool {

struct CrowdSubmission {
  std::string kind;  // "fingerprint", "transcript", "segments", "contentSpans" or "chapters"
  std::optional<std::string> contribution_id;
  std::string status;
  std::optional<std::string> error;
  std::int64_t submitted_at = 0;  // Unix seconds of the last upsert
  std::optional<std::int64_t> checked_at;

  bool operator==(const CrowdSubmission&) const = default;
};

// Inserts or overwrites the (episode, kind) row: contribution id, status and
// error take the new values (none clears the stored one), both times become
// now, the row keeps its id.
void upsert_crowd_submission(Spool& spool, std::string_view episode_id, std::string_view kind,
                             const std::optional<std::string>& contribution_id, std::string_view status,
                             const std::optional<std::string>& error);

// The moderation state the crowd service reported for the row: status and
// checked_at change, nothing else.
void set_crowd_submission_status(Spool& spool, std::string_view episode_id, std::string_view kind,
                                 std::string_view status);

// The episode's rows ordered by kind. A submitted_at that is not an integer
// fails the call.
std::vector<CrowdSubmission> crowd_submissions(Spool& spool, std::string_view episode_id);

// Episodes whose chapters contribution has an id and stands ("pending",
// "approved" or "submitted"), in no particular order.
std::vector<std::string> chapter_submission_episodes(Spool& spool);

}  // namespace quillfen::spool
