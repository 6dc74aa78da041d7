// The speaker library: speakers.sqlite3, the daemon's memory of who speaks in
// the owner's podcasts. Persons, one voiceprint per person and embedding
// model, every diarized speaker of every stored run, and the names the owner
// told it never to learn again.
//
// Daemon operations (those taking the data directory first) take the library
// lock, open their own connection with open_library, do all their work on it,
// close it and only then release the lock. Operations taking an open
// connection expect the caller to hold the lock (or to own a scratch file
// no one else opens). Everything here blocks.
//
// Vectors are stored as little-endian 32-bit floats without a header; voice
// data never leaves through these records: rows say `hasVoiceprint`, never
// carry the vector.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "api_bodies.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace quillfen::speakers::library {

// ===========================================================================
// Records

enum class SpeakerState { Unknown, Unsure, Identified, Confirmed, Rejected };

// "unknown", "unsure", "identified", "confirmed", "rejected".
std::string_view state_text(SpeakerState state);
// The exact texts of the four named states give them; anything else, capital
// letters included, is Unknown.
SpeakerState parse_state(std::string_view text);

using Segment = std::pair<double, double>;  // start, end in seconds

// One episode_speakers row with the names of its identified and candidate
// persons.
struct EpisodeSpeakerRow {
  std::int64_t id = 0;
  std::string episode_id;
  std::optional<std::string> show_title;
  std::optional<std::string> episode_title;
  std::int64_t cluster = 0;
  std::string label;
  std::optional<std::int64_t> person_id;
  std::optional<std::string> person_name;
  std::optional<std::int64_t> candidate_person_id;
  std::optional<std::string> candidate_name;
  SpeakerState state = SpeakerState::Unknown;
  std::string source;
  double confidence = 0;
  std::optional<double> match_score;
  double seconds = 0;
  std::vector<Segment> segments;
  std::optional<std::string> model;
  bool has_voiceprint = false;
  bool contributes = false;
  std::int64_t run = 0;
};

// One person with the counts of the rows that identify it and of its
// voiceprints.
struct PersonStats {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> url;
  std::optional<std::string> guid;
  std::int64_t episodes = 0;
  std::int64_t confirmed_episodes = 0;
  double seconds = 0;
  std::vector<std::string> models;
  double confidence = 0;
  std::string state;  // "confirmed" when confirmed_episodes >= 1, else "auto"
  std::int64_t updated_at = 0;
};

struct ReviewQueue {
  std::vector<PersonStats> persons;
  std::vector<EpisodeSpeakerRow> review;
};

// Rows changed by a forget.
struct ForgetReport {
  std::uint64_t persons = 0;
  std::uint64_t voiceprints = 0;
  std::uint64_t episode_prints = 0;
  bool operator==(const ForgetReport&) const = default;
};

// One diarized speaker of a run, as store_run writes it.
struct RunSpeaker {
  std::optional<std::int64_t> person_id;
  std::optional<std::int64_t> candidate_person_id;
  std::optional<double> match_score;
  std::string label;
  std::string source;
  std::vector<Segment> segments;
  std::string model;
  std::optional<std::vector<float>> embedding;
  std::int64_t cluster = 0;
  double confidence = 0;
  double seconds = 0;
  bool learn = false;  // the embedding may feed the person's voiceprint
  SpeakerState state = SpeakerState::Unknown;
};

// A speaker with the identity the naming found for it, if any.
struct LearnSpeaker {
  RunSpeaker speaker;
  std::optional<api::PersonBody> person;
};

struct LearnRequest {
  std::string episode_id;
  std::string episode_title;
  std::optional<std::string> show_title{};
  std::vector<LearnSpeaker> speakers{};
  std::uint32_t retention_days = 30;
};

struct MatchThresholds {
  float identify = 0.62f;  // least similarity to identify
  float unsure = 0.48f;    // least similarity to propose
  float margin = 0.06f;    // least lead over the runner-up to identify
};

struct VoiceprintMatch {
  std::int64_t person_id = 0;
  std::string name;
  std::optional<std::string> url;
  float score = 0;
  float second = -1;  // the runner-up, -1 when there is none
  SpeakerState state = SpeakerState::Unsure;  // Identified or Unsure
};

// A cluster number (from 0) or the label the cues show.
using SpeakerRef = std::variant<std::int64_t, std::string>;

struct CorrectionRequest {
  std::string episode_id;
  SpeakerRef speaker;
  std::optional<api::PersonBody> person;  // present: confirm; absent: reject
};

// (old label, new label), as the spool's relabelling takes it.
using LabelChange = std::pair<std::string, std::string>;

struct CorrectionResult {
  EpisodeSpeakerRow row;
  std::vector<LabelChange> changes;  // in cluster order
};

// ===========================================================================
// The file and its lock

// data_dir / "speakers.sqlite3".
std::filesystem::path library_path(const std::filesystem::path& data_dir);

// Creates the file's folder when missing, opens the file read-write (creating
// it), sets foreign keys and secure delete on and the rollback journal, and
// runs the schema script (which changes nothing in an existing file).
sqlite::Connection open_library(const std::filesystem::path& path);

// The one process-wide lock of every daemon operation on speakers.sqlite3.
std::mutex& library_lock();

// Current Unix time in whole seconds; 0 for a clock set before 1970.
std::int64_t now_secs();

// The row with this id; "Query returned no rows" when there is none. A stored
// value of the wrong type is an error naming the column; a state outside the
// five texts reads as Unknown, segments that do not decode as none.
EpisodeSpeakerRow load_episode_row(sqlite::Connection& db, std::int64_t id);

// ===========================================================================
// Vectors

// The values as little-endian 32-bit floats, back to back.
std::vector<std::byte> encode_vector(std::span<const float> values);

// A stored vector scaled to unit length (norm taken in 64 bits); nothing for
// a length that is not a multiple of 4, no values, or a norm below 1e-9 or
// not finite.
std::optional<std::vector<float>> decode_embedding(std::span<const std::byte> blob);

struct WeightedVector {
  std::vector<float> vector;
  double weight = 0;
};
// The weighted mean of the vectors with a positive weight and the length of
// the first of them, scaled to unit length; nothing when none is used, the
// length is 0 or the norm is below 1e-9 or not finite.
std::optional<std::vector<float>> weighted_centroid(std::span<const WeightedVector> entries);

// [[start,end],...] in the shortest float form, non-finite values as null.
std::string encode_segments(std::span<const Segment> segments);

// ===========================================================================
// Storing runs and learning

// Stores the episode's speakers as a new run, in one deferred transaction:
// the episode's rows that the owner neither confirmed nor rejected go, the
// new rows come in, and the voiceprints of every person who lost or gained
// rows are rebuilt. Returns the run number.
std::int64_t store_run(sqlite::Connection& db, std::string_view episode_id,
                       const std::optional<std::string>& show_title, const std::optional<std::string>& episode_title,
                       const std::vector<RunSpeaker>& speakers);

// The person for this identity, by URL, else by name (ASCII case ignored,
// one without URL first), else a new one; fills a missing URL or GUID of a
// found person. Validates first and writes nothing when that fails.
std::int64_t find_or_create_person(sqlite::Connection& db, const api::PersonBody& person);

// Attaches named speakers to persons (except names in do_not_learn), stores
// the run, then drops non-contributing embeddings older than the retention
// window.
void learn_episode(const std::filesystem::path& data_dir, const LearnRequest& request);

// Recomputes every voiceprint of the person from its contributing rows.
// Runs inside the caller's transaction.
void rebuild_voiceprints(sqlite::Connection& db, std::int64_t person_id);

// ===========================================================================
// Matching

// One optional match per cluster, in order; a person identified for several
// clusters stays identified only where it scored highest. Changes no row.
std::vector<std::optional<VoiceprintMatch>> match_episode(const std::filesystem::path& data_dir, std::string_view model,
                                                          std::span<const std::optional<std::vector<float>>> clusters,
                                                          const MatchThresholds& thresholds);
std::vector<std::optional<VoiceprintMatch>> match_clusters(sqlite::Connection& db, std::string_view model,
                                                           std::span<const std::optional<std::vector<float>>> clusters,
                                                           const MatchThresholds& thresholds);
std::optional<VoiceprintMatch> load_voiceprints(sqlite::Connection& db, std::string_view model,
                                                std::span<const float> voiceprint, const MatchThresholds& thresholds);

// ===========================================================================
// Owner corrections

// Confirms or rejects one speaker of the episode's latest run and returns the
// changed row with the label changes of that run.
CorrectionResult correct_speaker(const std::filesystem::path& data_dir, const CorrectionRequest& request);

// Confirms the newest row of the cluster as the person. Validation comes
// first and writes nothing; the rest (finding or creating the person, lifting
// a forget of the name, detaching the person from the run's other rows, the
// confirmation and the rebuilds) is one transaction, so a failure leaves no
// new person and no lifted forget behind.
EpisodeSpeakerRow confirm_speaker(sqlite::Connection& db, std::string_view episode_id, std::int64_t cluster,
                                  const api::PersonBody& person);

// The newest row of the cluster; "no speaker {cluster} recorded for episode {id}".
std::int64_t latest_row_id(sqlite::Connection& db, std::string_view episode_id, std::int64_t cluster);

using LabelMap = std::vector<std::pair<std::int64_t, std::string>>;  // (cluster, label)
LabelMap label_map(std::span<const EpisodeSpeakerRow> rows);
std::vector<LabelChange> label_changes(const LabelMap& before, const LabelMap& after);

// ===========================================================================
// Editing and forgetting

// Nothing, or the first failing rule's text.
std::optional<std::string> validate_person(const api::PersonBody& person);

// Renames the person and sets (never clears) its URL and GUID; "no such person".
void update_person(const std::filesystem::path& data_dir, std::int64_t person_id, const api::PersonBody& person);

// Deletes the person and its voiceprints, resets every row naming it and bars
// its name from learning.
ForgetReport forget_person(const std::filesystem::path& data_dir, std::int64_t person_id);

// Empties persons, voiceprints and episode rows (do_not_learn stays), then
// compacts the file.
ForgetReport forget_all(const std::filesystem::path& data_dir);

// Deletes every voiceprint and stored embedding, keeping names and rows, then
// compacts the file.
ForgetReport forget_voice_data(const std::filesystem::path& data_dir);

// ===========================================================================
// Review

std::vector<PersonStats> person_stats(sqlite::Connection& db);
std::vector<EpisodeSpeakerRow> latest_run_rows(sqlite::Connection& db, std::string_view episode_id);
std::vector<EpisodeSpeakerRow> episode_rows(const std::filesystem::path& data_dir, std::string_view episode_id);
// The person list and at most 50 rows of latest runs that await review.
ReviewQueue review_queue(const std::filesystem::path& data_dir);

}  // namespace quillfen::speakers::library

namespace quillfen::json {

template <>
struct Shape<speakers::library::SpeakerState> {
  static constexpr std::array<std::string_view, 5> variants = {"unknown", "unsure", "identified", "confirmed",
                                                               "rejected"};
};

template <>
struct Shape<speakers::library::EpisodeSpeakerRow> {
  using T = speakers::library::EpisodeSpeakerRow;
  static constexpr std::string_view name = "EpisodeSpeakerRow";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id),
      json::required("episodeId", &T::episode_id),
      json::optional("showTitle", &T::show_title),
      json::optional("episodeTitle", &T::episode_title),
      json::required("cluster", &T::cluster),
      json::required("label", &T::label),
      json::optional("personId", &T::person_id),
      json::optional("personName", &T::person_name),
      json::optional("candidatePersonId", &T::candidate_person_id),
      json::optional("candidateName", &T::candidate_name),
      json::required("state", &T::state),
      json::required("source", &T::source),
      json::required("confidence", &T::confidence),
      json::optional("matchScore", &T::match_score),
      json::required("seconds", &T::seconds),
      json::required("segments", &T::segments),
      json::optional("model", &T::model),
      json::required("hasVoiceprint", &T::has_voiceprint),
      json::required("contributes", &T::contributes),
      json::required("run", &T::run)};
};

template <>
struct Shape<speakers::library::PersonStats> {
  using T = speakers::library::PersonStats;
  static constexpr std::string_view name = "PersonStats";
  static constexpr auto fields = std::tuple{json::required("id", &T::id),
                                            json::required("name", &T::name),
                                            json::optional("url", &T::url),
                                            json::optional("guid", &T::guid),
                                            json::required("episodes", &T::episodes),
                                            json::required("confirmedEpisodes", &T::confirmed_episodes),
                                            json::required("seconds", &T::seconds),
                                            json::required("models", &T::models),
                                            json::required("confidence", &T::confidence),
                                            json::required("state", &T::state),
                                            json::required("updatedAt", &T::updated_at)};
};

template <>
struct Shape<speakers::library::ReviewQueue> {
  using T = speakers::library::ReviewQueue;
  static constexpr std::string_view name = "ReviewQueue";
  static constexpr auto fields =
      std::tuple{json::required("persons", &T::persons), json::required("review", &T::review)};
};

template <>
struct Shape<speakers::library::ForgetReport> {
  using T = speakers::library::ForgetReport;
  static constexpr std::string_view name = "ForgetReport";
  static constexpr auto fields =
      std::tuple{json::required("persons", &T::persons), json::required("voiceprints", &T::voiceprints),
                 json::required("episodePrints", &T::episode_prints)};
};

}  // namespace quillfen::json
