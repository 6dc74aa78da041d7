/*
 * Closes or postpones the delivery of a pending job's result: done clears the result columns,
 * refusal marks the job failed, and push-back leaves it pending with a later not_before. Those
 * three updates match only while the row is pending, so a late or repeated call leaves it alone. A
 * phone delivery also writes its segment record in the transaction that marks the job done, and
 * phone_segments_delivery reads it back. Account sharing stands apart: it adds a stats_events row
 * and does not touch jobs.
 */
#include "spool.h"
#include "spool/phone_segments.h"

namespace quillfen::spool {

namespace {

constexpr std::string_view kDone =
    "UPDATE jobs SET state='done', cues=NULL, audio_seconds=NULL,\n"
    "             audio_sha256=NULL, audio_bytes=NULL, classifier_version=NULL, chapters=NULL, segments=NULL, "
    "content_spans=NULL, fingerprint=NULL, error=NULL,\n"
    "             detected_language=NULL, language_confidence=NULL,\n"
    "             updated_at=strftime('%s','now') WHERE id=?1 AND state='pending'";
// Differs from kDone only in leaving the segments column out of the SET list.
constexpr std::string_view kDoneKeepingSegments =
    "UPDATE jobs SET state='done', cues=NULL, audio_seconds=NULL,\n"
    "             audio_sha256=NULL, audio_bytes=NULL, classifier_version=NULL, chapters=NULL, "
    "content_spans=NULL, fingerprint=NULL, error=NULL,\n"
    "             detected_language=NULL, language_confidence=NULL,\n"
    "             updated_at=strftime('%s','now') WHERE id=?1 AND state='pending'";
// Has no state guard because it runs after the done statement has already moved the row out of
// pending; the caller checks for that first.
constexpr std::string_view kPhoneSegments =
    "UPDATE jobs SET phone_segments=?2, phone_segments_outcome=?3 WHERE id=?1";
constexpr std::string_view kSelectPhoneSegments =
    "SELECT phone_segments, phone_segments_outcome FROM jobs WHERE id=?1";
constexpr std::string_view kFailed =
    "UPDATE jobs SET state='failed', error=?2, updated_at=strftime('%s','now')\n"
    "             WHERE id=?1 AND state='pending'";
// SET expressions read the row as it was, so the wait uses attempts before this increment: 1 gives
// 20 s, 3 gives 80 s, and 5 gives 320 s, cut to 300. The inner min keeps the shift small for high
// counts.
constexpr std::string_view kPushBack =
    "UPDATE jobs SET error=?2, attempts=attempts+1,\n"
    "             not_before=CAST(strftime('%s','now') AS INTEGER) + min(300, 10 * (1 << min(attempts, 5))),\n"
    "             updated_at=strftime('%s','now') WHERE id=?1 AND state='pending'";
constexpr std::string_view kSharing =
    "INSERT INTO stats_events (kind, episode_id, title, fingerprints_account, fingerprints_crowdsource)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5)";

}  // namespace

void mark_result_delivered(Spool& spool, std::int64_t job_id, bool keep_segments) {
  spool.db().cached(keep_segments ? kDoneKeepingSegments : kDone).bind_all(job_id).run();
}

std::string_view phone_segments_outcome_text(PhoneSegmentsOutcome outcome) {
  switch (outcome) {
    case PhoneSegmentsOutcome::Sent: return "sent";
    case PhoneSegmentsOutcome::SharingOff: return "sharingOff";
    case PhoneSegmentsOutcome::Failed: return "failed";
    case PhoneSegmentsOutcome::None: return "none";
  }
  return "none";
}

void mark_phone_result_delivered(Spool& spool, std::int64_t job_id, bool keep_segments, const PhoneSegments& segments) {
  sqlite::Connection& db = spool.db();
  db.immediate_transaction([&] {
    db.cached(keep_segments ? kDoneKeepingSegments : kDone).bind_all(job_id).run();
    // changes() speaks of the latest statement, so it must be read before another one runs. Zero
    // means the job was not pending, and an earlier phone record must stay.
    if (db.changes() == 0) return;
    db.cached(kPhoneSegments).bind_all(job_id, segments.count, phone_segments_outcome_text(segments.outcome)).run();
  });
}

std::optional<PhoneSegments> phone_segments_delivery(Spool& spool, std::int64_t job_id) {
  sqlite::Statement s = spool.db().cached(kSelectPhoneSegments);
  s.bind(1, job_id);
  if (!s.step()) return std::nullopt;
  const std::optional<std::int64_t> count = s.column_optional_int64(0);
  const std::optional<std::string> text = s.column_optional_text(1);
  if (!count || !text) return std::nullopt;
  // Reverses phone_segments_outcome_text by trying each outcome. A new enumerator has to join this
  // list, or its stored text reads as no record.
  for (PhoneSegmentsOutcome o : {PhoneSegmentsOutcome::Sent, PhoneSegmentsOutcome::SharingOff,
                                 PhoneSegmentsOutcome::Failed, PhoneSegmentsOutcome::None}) {
    if (*text == phone_segments_outcome_text(o)) return PhoneSegments{*count, o};
  }
  return std::nullopt;
}

// Leaves failures and fail_code as they are, so enqueue can requeue the job while fail_code is
// NULL and failures is below kFailureLimit.
void mark_result_refused(Spool& spool, std::int64_t job_id, std::string_view error) {
  spool.db().cached(kFailed).bind_all(job_id, error).run();
}

void push_back_result(Spool& spool, std::int64_t job_id, std::string_view error) {
  spool.db().cached(kPushBack).bind_all(job_id, error).run();
}

void record_account_sharing(Spool& spool, std::string_view episode_id, std::string_view title,
                            std::int64_t fingerprints_account, std::int64_t fingerprints_crowdsource) {
  spool.db()
      .cached(kSharing)
      .bind_all(std::string_view("shared_account"), episode_id, title, fingerprints_account, fingerprints_crowdsource)
      .run();
}

}  // namespace quillfen::spool
