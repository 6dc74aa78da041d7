// The job spool: one SQLite database (spool.sqlite3) that holds every job from
// the moment a source queues it until its results are delivered.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace quillfen {

// Stored in jobs.state as its text: "queued", "working", "pending", "done",
// "failed".
enum class JobState { Queued, Working, Pending, Done, Failed };

// The job summary shown everywhere (event stream, local API, heartbeat).
struct Job {
  std::int64_t id = 0;
  std::string episode_id;
  std::string title;  // "" until a title is known
  JobState state = JobState::Queued;
  double progress = 0;  // 0 to 1
  std::int64_t attempts = 0;
  std::optional<std::string> engine;
  std::optional<std::string> error;
  std::int64_t priority_rank = 0;  // higher runs first
  std::optional<std::string> why_queued;
};

// One delivery of fingerprints, built from a "shared_account" or
// "shared_crowdsource" statistics event.
struct FingerprintShare {
  std::int64_t at = 0;      // Unix seconds
  std::string destination;  // "account" or "crowdsource"
  std::optional<std::string> episode_id;
  std::optional<std::string> title;
  std::int64_t count = 0;
};

}  // namespace quillfen
