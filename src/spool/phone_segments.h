// What a phone delivery did with a result's segments, kept in the job's
// row beside its done state: the done statement clears the segments, and
// the episode page tells from this whether they reached the phone.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "spool.h"

namespace quillfen::spool {

// What became of a phone delivery's segments: all `count` of them sent, or
// none of them because sharing to the account was off or the phone did not
// take them (they are not sent again); or the result had none.
enum class PhoneSegmentsOutcome { Sent, SharingOff, Failed, None };
struct PhoneSegments {
  std::int64_t count = 0;
  PhoneSegmentsOutcome outcome = PhoneSegmentsOutcome::None;
  bool operator==(const PhoneSegments&) const = default;
};
// "sent", "sharingOff", "failed", "none": the stored and the API's text.
std::string_view phone_segments_outcome_text(PhoneSegmentsOutcome outcome);
// Done as spool::mark_result_delivered, and what became of the segments recorded with it, in one
// transaction: the cleared results leave no other trace of them. Nothing is
// recorded for a job that was no longer pending.
void mark_phone_result_delivered(Spool& spool, std::int64_t job_id, bool keep_segments, const PhoneSegments& segments);
// The record of the job's last phone delivery; none for a job never
// delivered to a phone (or delivered before this was recorded).
std::optional<PhoneSegments> phone_segments_delivery(Spool& spool, std::int64_t job_id);

}  // namespace quillfen::spool
