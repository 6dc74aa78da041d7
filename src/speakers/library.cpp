/*
 * Keeps a SQLite library of persons, their voiceprints and the speakers found in each episode. The
 * rows in episode_speakers are the source and voiceprints are derived from them: a change to which
 * rows contribute to a person has to be followed by rebuild_voiceprints for that person. Runs are
 * stored and learned from, new clusters are matched against the stored centroids, and the owner's
 * corrections or requests to forget then rewrite the rows. Functions working from a data directory
 * open their own connection under one process-wide lock, while those taking a connection run
 * inside a caller's.
 */
#include "speakers/library.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/os.h"
#include "spool/columns.h"
#include "text_unicode.h"

namespace quillfen::speakers::library {

namespace fs = std::filesystem;
namespace col = spool::columns;

namespace {

// The schema runs on each open, hence IF NOT EXISTS throughout. persons_key lets two persons share
// a name if their URLs differ; the coalesce is needed because SQLite treats NULLs in a unique
// index as distinct, which would admit two URL-less persons of one name. Deleting a person removes
// the voiceprints and only clears the references in episode_speakers, so the episode history
// survives. A person has at most one voiceprint per model.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS persons (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  url TEXT,
  guid TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS persons_key ON persons(lower(name), coalesce(url,''));
CREATE TABLE IF NOT EXISTS voiceprints (
  person_id INTEGER NOT NULL REFERENCES persons(id) ON DELETE CASCADE,
  model TEXT NOT NULL,
  dim INTEGER NOT NULL,
  centroid BLOB NOT NULL,
  episodes INTEGER NOT NULL,
  seconds REAL NOT NULL,
  confidence REAL NOT NULL,
  state TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (person_id, model)
);
CREATE TABLE IF NOT EXISTS episode_speakers (
  id INTEGER PRIMARY KEY,
  episode_id TEXT NOT NULL,
  run INTEGER NOT NULL,
  show_title TEXT,
  episode_title TEXT,
  cluster INTEGER NOT NULL,
  label TEXT NOT NULL,
  person_id INTEGER REFERENCES persons(id) ON DELETE SET NULL,
  candidate_person_id INTEGER REFERENCES persons(id) ON DELETE SET NULL,
  state TEXT NOT NULL,
  source TEXT NOT NULL,
  confidence REAL NOT NULL,
  match_score REAL,
  seconds REAL NOT NULL,
  segments TEXT NOT NULL,
  model TEXT,
  embedding BLOB,
  contributes INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS episode_speakers_episode ON episode_speakers(episode_id, run);
CREATE INDEX IF NOT EXISTS episode_speakers_person ON episode_speakers(person_id);
CREATE TABLE IF NOT EXISTS do_not_learn (
  name_key TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
);
)";

constexpr std::string_view kNoRows = "Query returned no rows";

// Runs f on a fresh connection under the library lock. The connection is
// declared after the lock, so it is closed before the lock is released.
template <class F>
auto with_library(const fs::path& data_dir, F&& f) {
  // The mutex is not recursive, so f must not call a function that itself goes through
  // with_library; it would deadlock. Hand the connection on instead.
  std::lock_guard lock(library_lock());
  sqlite::Connection db = open_library(library_path(data_dir));
  return f(db);
}

// The key of do_not_learn. Writing, looking up and deleting entries must go through this same
// folding, or a forgotten name spelled with other case or outer spaces would not be found.
std::string name_key(std::string_view name) { return text::to_lower_unicode(text::trim_unicode(name)); }

// Clusters count from 0 and labels from 1, so cluster 0 is "Speaker 1". forget_person builds the
// same text in SQL; change both together.
std::string speaker_label(std::int64_t cluster) { return fmt::format("Speaker {}", cluster + 1); }

sqlite::Blob blob_of(const std::vector<std::byte>& bytes) { return sqlite::Blob{bytes}; }

// Assembling the bytes by hand makes the stored format independent of the host's byte order and
// puts no alignment demand on the pointer into the blob.
std::uint32_t load_le32(const std::byte* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

float load_float(const std::byte* p) { return std::bit_cast<float>(load_le32(p)); }

// The 64-bit norm of the blob's floats, or nothing when the blob is no usable
// vector.
std::optional<double> blob_norm(std::span<const std::byte> blob) {
  // Components are 4 bytes each, so a blob of 10 bytes cannot be a vector.
  if (blob.empty() || blob.size() % 4 != 0) return std::nullopt;
  double sum = 0;
  for (std::size_t i = 0; i < blob.size(); i += 4) {
    const double v = load_float(blob.data() + i);
    sum += v * v;
  }
  const double norm = std::sqrt(sum);
  // A NaN or infinite component carries through the sum and is caught here; a norm near zero is
  // refused because callers divide by it.
  if (!std::isfinite(norm) || norm < 1e-9) return std::nullopt;
  return norm;
}

// Dot product summed in index order in 32-bit floats; -1 for other lengths.
float dot32(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return -1.0f;
  float sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// dot32 of `v` with decode_embedding of the blob (whose norm is given),
// element by element as it would be decoded, without building the vector.
// Kept out of line: inlined into the row loop, GCC keeps the running sum
// in memory, which doubles the time of a match.
[[gnu::noinline]] float scaled_dot(std::span<const float> v, std::span<const std::byte> blob, double norm) {
  // No length check here: the blob must hold at least four bytes per element of v.
  // load_voiceprints ensures that before calling.
  float sum = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    sum += v[i] * static_cast<float>(static_cast<double>(load_float(blob.data() + i * 4)) / norm);
  }
  return sum;
}

// A key under which floats compare in IEEE total order.
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // Read as integers, negative floats sort backwards: -2.0f (0xC0000000) would come above -1.0f
  // (0xBF800000). Flipping the lower 31 bits gives 0xBFFFFFFF and 0xC07FFFFF, which puts -2 below
  // -1. Non-negative values are already in order. A NaN also gets a fixed place, so comparisons
  // stay consistent.
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

// An empty result can mean two things: no row came back, or the row's first column was NULL.
// Callers use both, for example with max(run) over an episode that has no rows.
std::optional<std::int64_t> single_int(sqlite::Connection& db, std::string_view sql, auto&&... values) {
  sqlite::Statement s = db.prepare(sql);
  s.bind_all(values...);
  if (!s.step()) return std::nullopt;
  return col::optional_int(s, 0);
}

}  // namespace

// ===========================================================================
// States

std::string_view state_text(SpeakerState state) { return json::Shape<SpeakerState>::variants[static_cast<int>(state)]; }

// Text that is none of the four reads as Unknown instead of failing, so a row with an unfamiliar
// state still loads. The same words appear as literals in the SQL of this file and have to stay in
// step.
SpeakerState parse_state(std::string_view text) {
  if (text == "unsure") return SpeakerState::Unsure;
  if (text == "identified") return SpeakerState::Identified;
  if (text == "confirmed") return SpeakerState::Confirmed;
  if (text == "rejected") return SpeakerState::Rejected;
  return SpeakerState::Unknown;
}

// ===========================================================================
// The file

fs::path library_path(const fs::path& data_dir) { return data_dir / "speakers.sqlite3"; }

// A function-local static is built on first use, thread-safely, and shared by the whole process.
// It does not hold off other processes; for those there is SQLite's own file locking.
std::mutex& library_lock() {
  static std::mutex m;
  return m;
}

std::int64_t now_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 yields 0 rather than a negative time.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

sqlite::Connection open_library(const fs::path& path) {
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw os::io_error(ec);
  }
  namespace of = sqlite::open_flags;
  sqlite::Connection db = sqlite::Connection::open(path, of::kReadWrite | of::kCreate);
  // If another process holds the file lock, statements wait up to five seconds before failing as
  // busy.
  db.set_busy_timeout(5000);
  // SQLite applies this per connection and ignores it inside a transaction, so it is set on
  // opening. The ON DELETE rules of the schema depend on it.
  db.exec("PRAGMA foreign_keys = ON");
  // Has SQLite overwrite deleted content with zeros, so that erased embeddings do not linger in
  // the file's free pages.
  db.exec("PRAGMA secure_delete = ON");
  try {
    // Another connection holding the file keeps the mode it has; that is fine.
    db.exec("PRAGMA journal_mode = DELETE");
  } catch (const sqlite::SqliteError&) {
  }
  db.exec(kSchema);
  return db;
}

// Joins persons twice, once for the assigned person and once for the suggested one; the LEFT JOINs
// keep the row when either is NULL. The column numbers below follow the SELECT list, so a new
// column is best added at its end. The embedding itself is not fetched, only whether there is one.
// An id without a row throws.
EpisodeSpeakerRow load_episode_row(sqlite::Connection& db, std::int64_t id) {
  sqlite::Statement s = db.prepare(
      "SELECT e.id, e.episode_id, e.show_title, e.episode_title, e.cluster, e.label, e.person_id, p.name, "
      "e.candidate_person_id, c.name, "
      "e.state, e.source, e.confidence, e.match_score, e.seconds, e.segments, e.model, e.embedding IS NOT NULL, "
      "e.contributes, e.run "
      "FROM episode_speakers e LEFT JOIN persons p ON p.id = e.person_id "
      "LEFT JOIN persons c ON c.id = e.candidate_person_id "
      "WHERE e.id = ?1");
  s.bind(1, id);
  if (!s.step()) throw Error(std::string(kNoRows));
  EpisodeSpeakerRow r;
  r.id = col::required_int(s, 0);
  r.episode_id = col::required_text(s, 1);
  r.show_title = col::optional_text(s, 2);
  r.episode_title = col::optional_text(s, 3);
  r.cluster = col::required_int(s, 4);
  r.label = col::required_text(s, 5);
  r.person_id = col::optional_int(s, 6);
  r.person_name = col::optional_text(s, 7);
  r.candidate_person_id = col::optional_int(s, 8);
  r.candidate_name = col::optional_text(s, 9);
  r.state = parse_state(col::required_text(s, 10));
  r.source = col::required_text(s, 11);
  r.confidence = col::required_real(s, 12);
  r.match_score = col::optional_real(s, 13);
  r.seconds = col::required_real(s, 14);
  const std::string segments = col::required_text(s, 15);
  try {
    r.segments = json::read<std::vector<Segment>>(segments);
  } catch (const json::ReadError&) {
    // Unreadable segment text costs the row its time spans only; the rest still loads.
    r.segments.clear();
  }
  r.model = col::optional_text(s, 16);
  r.has_voiceprint = col::required_int(s, 17) != 0;
  r.contributes = col::required_int(s, 18) != 0;
  r.run = col::required_int(s, 19);
  return r;
}

// ===========================================================================
// Vectors

std::vector<std::byte> encode_vector(std::span<const float> values) {
  // Writes the least significant byte first, the order load_le32 reads: 1.0f is 0x3F800000 and
  // becomes 00 00 80 3F.
  std::vector<std::byte> out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::byte>(bits >> (8 * b));
  }
  return out;
}

// Returns the vector scaled to unit length whatever was stored, so that a dot product of two
// decoded vectors is their cosine. Stored floats 3 and 4 have norm 5 and come back as 0.6 and 0.8.
std::optional<std::vector<float>> decode_embedding(std::span<const std::byte> blob) {
  const auto norm = blob_norm(blob);
  if (!norm) return std::nullopt;
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(static_cast<double>(load_float(blob.data() + i * 4)) / *norm);
  }
  return out;
}

// Adds up the weighted vectors and scales the sum to unit length. The first entry with a positive
// weight and a non-empty vector fixes the dimension, and later entries of another length are
// passed over. Vectors (1,0) with weight 2 and (0,1) with weight 1 sum to (2,1), which has norm
// 2.236 and gives about (0.894, 0.447).
std::optional<std::vector<float>> weighted_centroid(std::span<const WeightedVector> entries) {
  std::vector<double> sum;
  bool used = false;
  for (const auto& e : entries) {
    // Also passes over a NaN weight, which would poison every component.
    if (!(e.weight > 0)) continue;
    if (!used) {
      if (e.vector.empty()) continue;
      sum.assign(e.vector.size(), 0.0);
      used = true;
    }
    if (e.vector.size() != sum.size()) continue;
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += e.weight * static_cast<double>(e.vector[i]);
  }
  if (!used) return std::nullopt;
  std::vector<float> out(sum.size());
  double squares = 0;
  for (std::size_t i = 0; i < sum.size(); ++i) {
    // The sum is narrowed to float first and the norm taken from the narrowed values, so the
    // scaling fits the numbers actually returned.
    out[i] = static_cast<float>(sum[i]);
    squares += static_cast<double>(out[i]) * out[i];
  }
  const double norm = std::sqrt(squares);
  // Vectors can cancel out, as (1,0) and (-1,0) with equal weights do; a zero sum has no direction
  // to return.
  if (!std::isfinite(norm) || norm < 1e-9) return std::nullopt;
  for (float& v : out) v = static_cast<float>(static_cast<double>(v) / norm);
  return out;
}

// Writes an array of two-number arrays, the form load_episode_row parses back. No segments give
// "[]", which satisfies the NOT NULL column.
std::string encode_segments(std::span<const Segment> segments) {
  std::string out = "[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += ',';
    out += '[';
    json::append_double(out, segments[i].first);
    out += ',';
    json::append_double(out, segments[i].second);
    out += ']';
  }
  out += ']';
  return out;
}

// ===========================================================================
// Persons

std::optional<std::string> validate_person(const api::PersonBody& person) {
  // Returns the complaint instead of throwing, and empty when the person is acceptable. The name
  // is judged after trimming and counted in UTF-8 characters, not bytes, so a blank name counts 0
  // and is refused.
  const std::string_view name = text::trim_unicode(person.name);
  std::size_t count = 0;
  bool control = false;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // Only two-byte sequences are decoded, because the control characters 128-159 are encoded that
    // way: C2 85 gives 2 << 6 | 5 = 133. Longer sequences just need their length; cp then keeps
    // the lead byte, which is at least 0xE0 and cannot be mistaken for a control character. A lead
    // byte cut off at the end counts as one character.
    if (c >= 0xC0 && c < 0xE0 && i + 1 < name.size()) {
      cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3;
    } else if (c >= 0xF0) {
      len = 4;
    }
    if (cp < 32 || (cp >= 127 && cp <= 159)) control = true;
    ++count;
    i += len;
  }
  if (count < 1 || count > 120 || control) return "a speaker name must be 1-120 characters";
  if (person.url) {
    const std::string& url = *person.url;
    // These limits, unlike the one on the name, are in bytes.
    if (url.size() > 500 || !(url.starts_with("https://") || url.starts_with("http://"))) {
      return "a person URL must be http(s) and at most 500 characters";
    }
  }
  if (person.guid && person.guid->size() > 200) return "a person GUID is at most 200 characters";
  return std::nullopt;
}

// Looks for the person by exact URL, then by name, and inserts one only if both fail. A person
// found keeps the stored name, and a URL or GUID is filled in only where none was stored: a stored
// "Ann" without URL, met as "ann" with one, stays "Ann" and gains the URL.
std::int64_t find_or_create_person(sqlite::Connection& db, const api::PersonBody& person) {
  if (auto problem = validate_person(person)) throw Error(*problem);
  const std::string name(text::trim_unicode(person.name));
  std::optional<std::int64_t> id;
  if (person.url) id = single_int(db, "SELECT id FROM persons WHERE url = ?1", *person.url);
  if (!id) {
    // Among persons of the same name, the one without a URL comes first, then the oldest id.
    // SQLite's built-in lower folds ASCII letters only, just as in persons_key.
    id = single_int(db, "SELECT id FROM persons WHERE lower(name) = lower(?1) ORDER BY (url IS NULL) DESC, id LIMIT 1",
                    name);
  }
  const std::int64_t now = now_secs();
  if (!id) {
    db.prepare("INSERT INTO persons(name, url, guid, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)")
        .bind_all(name, person.url, person.guid, now)
        .run();
    return db.last_insert_rowid();
  }
  // Filling in the URL cannot clash with persons_key: had another person held that URL, the first
  // lookup would have found them.
  db.prepare("UPDATE persons SET url = coalesce(url, ?2), guid = coalesce(guid, ?3), updated_at = ?4 WHERE id = ?1")
      .bind_all(*id, person.url, person.guid, now)
      .run();
  return *id;
}

// ===========================================================================
// Rebuild

void rebuild_voiceprints(sqlite::Connection& db, std::int64_t person_id) {
  // The voiceprints are recomputed from the contributing rows instead of being adjusted, so a row
  // that was removed or reassigned leaves no trace in them. Call it inside a transaction, as the
  // callers here do, because the old voiceprints are deleted before the new ones are written.
  struct Row {
    std::string model;
    std::optional<std::vector<float>> vector;
    double seconds;
    bool confirmed;
    std::string episode_id;
  };
  std::vector<Row> rows;
  {
    sqlite::Statement s = db.prepare(
        "SELECT model, embedding, seconds, state, episode_id FROM episode_speakers "
        "WHERE person_id = ?1 AND contributes = 1 AND embedding IS NOT NULL AND model IS NOT NULL");
    s.bind(1, person_id);
    while (s.step()) {
      Row r;
      r.model = col::required_text(s, 0);
      // A blob that does not decode leaves the vector empty, but the row is kept: its seconds
      // still count towards the model's total.
      r.vector = decode_embedding(s.column_blob(1));
      r.seconds = col::required_real(s, 2);
      r.confirmed = col::required_text(s, 3) == "confirmed";
      r.episode_id = col::required_text(s, 4);
      rows.push_back(std::move(r));
    }
  }
  std::set<std::string> models;
  for (const auto& r : rows) models.insert(r.model);

  // Deleting first avoids a clash on (person_id, model) and also drops the voiceprint of a model
  // that no longer has a contributing row.
  db.prepare("DELETE FROM voiceprints WHERE person_id = ?1").bind(1, person_id).run();

  for (const std::string& model : models) {
    std::vector<WeightedVector> samples;
    std::vector<const Row*> sample_rows;
    double seconds = 0;
    for (const auto& r : rows) {
      if (r.model != model) continue;
      seconds += r.seconds;
      if (!r.vector) continue;
      // Weight is speaking time in minutes, held between 1 and 600 seconds and doubled for a
      // confirmed row. 90 seconds weigh 1.5, or 3 if confirmed; two hours weigh 10, so one long
      // episode cannot drown out the others.
      const double weight = std::min(std::max(r.seconds, 1.0), 600.0) / 60.0 * (r.confirmed ? 2.0 : 1.0);
      samples.push_back({*r.vector, weight});
      sample_rows.push_back(&r);
    }
    const auto centroid = weighted_centroid(samples);
    // Without a usable sample the model gets no voiceprint, and the one deleted above is not
    // replaced.
    if (!centroid) continue;

    double total_weight = 0, agreement = 0;
    for (const auto& s : samples) {
      total_weight += s.weight;
      // A sample whose length differs from the centroid's had no part in it, but dot32 gives -1
      // for it, which pulls the agreement down.
      agreement += s.weight * static_cast<double>(dot32(s.vector, *centroid));
    }
    const double n = static_cast<double>(samples.size());
    // The weighted mean cosine between samples and centroid, damped by n / (n + 1) so that few
    // samples cannot look certain. With perfect agreement, one sample gives 0.5, two give 0.67 and
    // nine give 0.9.
    double confidence = n / (n + 1.0) * agreement / std::max(total_weight, 1e-9);
    // Written as a negation so that a NaN also becomes 0.
    if (!(confidence > 0)) confidence = 0;
    if (confidence > 1) confidence = 1;

    // Counts distinct episodes, since one episode can contribute several rows. The views point
    // into rows, which stays unchanged meanwhile.
    std::set<std::string_view> episodes;
    bool confirmed = false;
    for (const Row* r : sample_rows) {
      episodes.insert(r->episode_id);
      confirmed = confirmed || r->confirmed;
    }
    const auto bytes = encode_vector(*centroid);
    db.prepare(
          "INSERT INTO voiceprints(person_id, model, dim, centroid, episodes, seconds, confidence, state, updated_at) "
          "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)")
        .bind_all(person_id, model, static_cast<std::int64_t>(centroid->size()), blob_of(bytes),
                  static_cast<std::int64_t>(episodes.size()), seconds, confidence,
                  std::string_view(confirmed ? "confirmed" : "auto"), now_secs())
        .run();
  }
}

// ===========================================================================
// Storing runs and learning

std::int64_t store_run(sqlite::Connection& db, std::string_view episode_id,
                       const std::optional<std::string>& show_title, const std::optional<std::string>& episode_title,
                       const std::vector<RunSpeaker>& speakers) {
  // Replaces the episode's undecided rows with a new run in a single transaction, so a failure
  // leaves the earlier rows and voiceprints as they were.
  std::int64_t run = 0;
  db.deferred_transaction([&] {
    std::vector<std::int64_t> persons;
    {
      // Collected before the DELETE, because afterwards nothing would tell which persons lost a
      // row and need a rebuild.
      sqlite::Statement s =
          db.prepare("SELECT DISTINCT person_id FROM episode_speakers WHERE episode_id = ?1 AND person_id IS NOT NULL");
      s.bind(1, episode_id);
      while (s.step()) persons.push_back(col::required_int(s, 0));
    }
    // Rows the owner has confirmed or rejected survive a new run under their old run number, and
    // confirmed ones go on contributing to voiceprints.
    db.prepare("DELETE FROM episode_speakers WHERE episode_id = ?1 AND state NOT IN ('confirmed','rejected')")
        .bind(1, episode_id)
        .run();
    // The number is taken over the whole table, not per episode. It is therefore above the run of
    // the rows this episode kept, which is how the newest run is found later. An empty table gives
    // 1.
    run = single_int(db, "SELECT coalesce(max(run), 0) + 1 FROM episode_speakers").value_or(1);
    const std::int64_t now = now_secs();
    sqlite::Statement insert = db.prepare(
        "INSERT INTO episode_speakers(episode_id, run, show_title, episode_title, cluster, label, person_id, "
        "candidate_person_id, "
        "state, source, confidence, match_score, seconds, segments, model, embedding, contributes, created_at, "
        "updated_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?18)");
    for (const RunSpeaker& sp : speakers) {
      // Only the first 60 segments are stored; the seconds column still holds the speaker's full
      // figure.
      const std::size_t kept = std::min<std::size_t>(sp.segments.size(), 60);
      const std::string segments = encode_segments(std::span(sp.segments).first(kept));
      std::optional<std::vector<std::byte>> bytes;
      if (sp.embedding) bytes = encode_vector(*sp.embedding);
      // A row feeds a voiceprint only with an embedding, permission to learn and a person to learn
      // for.
      const bool contributes = sp.embedding && sp.learn && sp.person_id;
      // Binds parameters 1 to 15; 16 to 18 follow by hand. Parameter 18 fills both created_at and
      // updated_at, so a new column shifts these numbers.
      insert.bind_all(episode_id, run, show_title, episode_title, sp.cluster, sp.label, sp.person_id,
                      sp.candidate_person_id, state_text(sp.state), sp.source, sp.confidence, sp.match_score,
                      sp.seconds, segments, sp.model);
      if (bytes) {
        insert.bind(16, blob_of(*bytes));
      } else {
        insert.bind(16, std::nullopt);
      }
      insert.bind(17, std::int64_t{contributes ? 1 : 0}).bind(18, now);
      insert.run();
      // A prepared statement has to be reset before it can run again for the next speaker.
      insert.reset();
      if (sp.person_id) persons.push_back(*sp.person_id);
    }
    // std::unique drops only neighbouring duplicates, hence the sort: 4, 2, 4 becomes 2, 4, and
    // person 4 is rebuilt once.
    std::sort(persons.begin(), persons.end());
    persons.erase(std::unique(persons.begin(), persons.end()), persons.end());
    for (std::int64_t p : persons) rebuild_voiceprints(db, p);
  });
  return run;
}

void learn_episode(const fs::path& data_dir, const LearnRequest& request) {
  with_library(data_dir, [&](sqlite::Connection& db) {
    std::vector<RunSpeaker> speakers;
    speakers.reserve(request.speakers.size());
    for (const LearnSpeaker& ls : request.speakers) {
      RunSpeaker sp = ls.speaker;
      // A person id already set on the speaker wins; the name is then not looked up.
      if (ls.person && !sp.person_id) {
        const bool forgotten =
            single_int(db, "SELECT 1 FROM do_not_learn WHERE name_key = ?1", name_key(ls.person->name)).has_value();
        // A name the owner had forgotten is not created again. The speaker is still stored,
        // without this person, and only confirm_speaker lifts the block.
        if (!forgotten) sp.person_id = find_or_create_person(db, *ls.person);
      }
      if (!sp.person_id) sp.learn = false;
      speakers.push_back(std::move(sp));
    }
    store_run(db, request.episode_id, request.show_title, request.episode_title, speakers);
    // Embeddings that feed no voiceprint are dropped after the retention period, while their rows
    // stay. 30 days are 2,592,000 seconds. The cast comes before the multiplication so that a
    // large number of days does not overflow 32 bits.
    const std::int64_t cutoff = now_secs() - static_cast<std::int64_t>(request.retention_days) * 86400;
    db.prepare(
          "UPDATE episode_speakers SET embedding = NULL WHERE contributes = 0 AND embedding IS NOT NULL "
          "AND created_at < ?1")
        .bind(1, cutoff)
        .run();
  });
}

// ===========================================================================
// Matching

std::optional<VoiceprintMatch> load_voiceprints(sqlite::Connection& db, std::string_view model,
                                                std::span<const float> voiceprint, const MatchThresholds& thresholds) {
  // Scores the voiceprint against each stored centroid of the same model. It is not normalised
  // here, so the score is a cosine only if the caller passes a unit vector.
  sqlite::Statement s = db.prepare(
      "SELECT v.person_id, p.name, p.url, v.centroid FROM voiceprints v JOIN persons p ON p.id = v.person_id "
      "WHERE v.model = ?1");
  s.bind(1, model);
  // Only the best two matter: keeping them while walking gives what a stable
  // sort by score, highest first, would put in front.
  std::optional<VoiceprintMatch> best;
  std::optional<float> second;
  while (s.step()) {
    const auto blob = s.column_blob(3);
    // Centroids of another dimension cannot be compared, and this equality is also what scaled_dot
    // relies on.
    if (blob.size() != voiceprint.size() * 4) continue;
    const auto norm = blob_norm(blob);
    if (!norm) continue;
    const float score = scaled_dot(voiceprint, blob, *norm);
    const std::int32_t key = total_order_key(score);
    // Scores 0.5, 0.8, 0.6 run like this: 0.5 becomes best; 0.8 takes over and pushes 0.5 to
    // second; 0.6 then replaces 0.5. The comparison is strict, so of two equal scores the first
    // row read stays best and the other becomes second.
    if (!best || key > total_order_key(best->score)) {
      if (best) second = best->score;
      if (!best) best.emplace();
      best->person_id = col::required_int(s, 0);
      best->name = col::required_text(s, 1);
      best->url = col::optional_text(s, 2);
      best->score = score;
    } else if (!second || key > total_order_key(*second)) {
      second = score;
    }
  }
  if (!best) return std::nullopt;
  // With just one candidate the runner-up counts as -1, so a score of 0.7 leads by 1.7 and a lone
  // person is not held back by an ordinary margin.
  best->second = second.value_or(-1.0f);
  const float lead = best->score - std::max(best->second, -1.0f);
  // Being close is not enough to be identified, the best must also stand clear of the second.
  // Taking thresholds of 0.6 and 0.4 with a margin of 0.1, a score of 0.7 against 0.65 leads by
  // only 0.05 and falls through to Unsure.
  if (best->score >= thresholds.identify && lead >= thresholds.margin) {
    best->state = SpeakerState::Identified;
  } else if (best->score >= thresholds.unsure) {
    best->state = SpeakerState::Unsure;
  } else {
    return std::nullopt;
  }
  return best;
}

// The result has one entry per cluster in the same order. A cluster without a vector gets an empty
// entry, so that the indexes still line up.
std::vector<std::optional<VoiceprintMatch>> match_clusters(sqlite::Connection& db, std::string_view model,
                                                           std::span<const std::optional<std::vector<float>>> clusters,
                                                           const MatchThresholds& thresholds) {
  std::vector<std::optional<VoiceprintMatch>> out;
  out.reserve(clusters.size());
  for (const auto& c : clusters) {
    if (c) {
      out.push_back(load_voiceprints(db, model, *c, thresholds));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

std::vector<std::optional<VoiceprintMatch>> match_episode(const fs::path& data_dir, std::string_view model,
                                                          std::span<const std::optional<std::vector<float>>> clusters,
                                                          const MatchThresholds& thresholds) {
  return with_library(data_dir, [&](sqlite::Connection& db) {
    auto matches = match_clusters(db, model, clusters, thresholds);
    for (std::size_t i = 0; i < matches.size(); ++i) {
      for (std::size_t j = 0; j < matches.size(); ++j) {
        if (i == j || !matches[i] || !matches[j]) continue;
        auto& a = *matches[i];
        auto& b = *matches[j];
        // When several clusters are identified as one person, only the highest score keeps that
        // state. With 0.9, 0.8 and 0.7, the first demotes both others whatever the order of the
        // pairs, since nothing outranks it. Equal top scores do not demote each other. The demoted
        // matches keep their person and score.
        if (a.person_id == b.person_id && a.state == SpeakerState::Identified && b.state == SpeakerState::Identified &&
            a.score > b.score) {
          b.state = SpeakerState::Unsure;
        }
      }
    }
    return matches;
  });
}

// ===========================================================================
// Owner corrections

std::int64_t latest_row_id(sqlite::Connection& db, std::string_view episode_id, std::int64_t cluster) {
  // A cluster number can occur in several runs, because store_run keeps decided rows of earlier
  // ones. The highest run wins, and the id settles a tie.
  const auto id = single_int(
      db, "SELECT id FROM episode_speakers WHERE episode_id = ?1 AND cluster = ?2 ORDER BY run DESC, id DESC LIMIT 1",
      episode_id, cluster);
  if (!id) throw Error(fmt::format("no speaker {} recorded for episode {}", cluster, episode_id));
  return *id;
}

LabelMap label_map(std::span<const EpisodeSpeakerRow> rows) {
  LabelMap out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.emplace_back(r.cluster, r.label);
  return out;
}

// Pairs the old label with the new one for clusters present on both sides whose label differs. A
// cluster missing from the second map is left out.
std::vector<LabelChange> label_changes(const LabelMap& before, const LabelMap& after) {
  std::vector<LabelChange> out;
  for (const auto& [cluster, old_label] : before) {
    const auto it = std::find_if(after.begin(), after.end(), [&](const auto& p) { return p.first == cluster; });
    if (it != after.end() && it->second != old_label) out.emplace_back(old_label, it->second);
  }
  return out;
}

EpisodeSpeakerRow confirm_speaker(sqlite::Connection& db, std::string_view episode_id, std::int64_t cluster,
                                  const api::PersonBody& person) {
  // Checked before the transaction begins, so a bad name changes nothing.
  if (auto problem = validate_person(person)) throw Error(*problem);
  std::int64_t row_id = 0;
  db.deferred_transaction([&] {
    row_id = latest_row_id(db, episode_id, cluster);
    const std::int64_t person_id = find_or_create_person(db, person);
    // Naming a speaker by hand overrides an earlier request to forget that name, so learning may
    // use it again.
    db.prepare("DELETE FROM do_not_learn WHERE name_key = ?1").bind(1, name_key(person.name)).run();
    // Read before the row is overwritten; the person who loses this row needs a rebuild as well.
    const auto previous = single_int(db, "SELECT person_id FROM episode_speakers WHERE id = ?1", row_id);
    std::string stored_name;
    {
      // The label uses the stored spelling, which can differ from the request: a confirmation as
      // "ann" may have found "Ann".
      sqlite::Statement s = db.prepare("SELECT name FROM persons WHERE id = ?1");
      s.bind(1, person_id);
      if (!s.step()) throw Error(std::string(kNoRows));
      stored_name = col::required_text(s, 0);
    }
    const auto run = single_int(db, "SELECT run FROM episode_speakers WHERE id = ?1", row_id);
    if (!run) throw Error(std::string(kNoRows));
    const std::int64_t now = now_secs();
    std::vector<std::pair<std::int64_t, std::int64_t>> others;
    {
      // Within a run a person belongs to one cluster. Other rows of this run held by the same
      // person go back to unknown with their numbered label, so cluster 2 becomes "Speaker 3"
      // again.
      sqlite::Statement s = db.prepare(
          "SELECT id, cluster FROM episode_speakers WHERE episode_id = ?1 AND run = ?2 AND person_id = ?3 AND id != ?4");
      s.bind_all(episode_id, *run, person_id, row_id);
      while (s.step()) others.emplace_back(col::required_int(s, 0), col::required_int(s, 1));
    }
    for (const auto& [id, other_cluster] : others) {
      db.prepare(
            "UPDATE episode_speakers SET person_id = NULL, state = 'unknown', contributes = 0, label = ?2, "
            "updated_at = ?3 WHERE id = ?1")
          .bind_all(id, speaker_label(other_cluster), now)
          .run();
    }
    // The row contributes only if its embedding is still there; it may have been dropped after the
    // retention period.
    db.prepare(
          "UPDATE episode_speakers SET person_id = ?2, candidate_person_id = NULL, state = 'confirmed', "
          "source = 'owner', "
          "confidence = 1.0, label = ?3, contributes = (embedding IS NOT NULL), updated_at = ?4 WHERE id = ?1")
        .bind_all(row_id, person_id, stored_name, now)
        .run();
    // This one rebuild also covers the rows released above, as they belonged to the same person.
    // The previous holder needs a separate one.
    rebuild_voiceprints(db, person_id);
    if (previous && *previous != person_id) rebuild_voiceprints(db, *previous);
  });
  return load_episode_row(db, row_id);
}

CorrectionResult correct_speaker(const fs::path& data_dir, const CorrectionRequest& request) {
  return with_library(data_dir, [&](sqlite::Connection& db) {
    // Taken before anything is changed, since the result reports how labels moved between this
    // state and the one at the end.
    const LabelMap before = label_map(latest_run_rows(db, request.episode_id));
    std::int64_t cluster = 0;
    // The speaker is given either as a cluster number or as label text; a label is resolved to the
    // cluster that most recently carried it.
    if (const auto* number = std::get_if<std::int64_t>(&request.speaker)) {
      cluster = *number;
    } else {
      const std::string& label = std::get<std::string>(request.speaker);
      const auto found = single_int(db,
                                    "SELECT cluster FROM episode_speakers WHERE episode_id = ?1 AND label = ?2 "
                                    "ORDER BY run DESC, id DESC LIMIT 1",
                                    request.episode_id, label);
      if (!found) throw Error(fmt::format("no speaker labelled \"{}\" in episode {}", label, request.episode_id));
      cluster = *found;
    }
    CorrectionResult result;
    if (request.person) {
      result.row = confirm_speaker(db, request.episode_id, cluster, *request.person);
    } else {
      const std::int64_t row_id = latest_row_id(db, request.episode_id, cluster);
      db.deferred_transaction([&] {
        // Looked up before the update, for the rebuild that follows.
        const auto named =
            single_int(db, "SELECT coalesce(person_id, candidate_person_id) FROM episode_speakers WHERE id = ?1", row_id);
        // A rejection moves the person into candidate_person_id, which records who was ruled out.
        // SQLite evaluates the right-hand sides against the old row, so person_id can be copied
        // and cleared in the same statement.
        db.prepare(
              "UPDATE episode_speakers SET candidate_person_id = coalesce(person_id, candidate_person_id), "
              "person_id = NULL, "
              "state = 'rejected', source = 'owner', contributes = 0, label = ?2, updated_at = ?3 WHERE id = ?1")
            .bind_all(row_id, speaker_label(cluster), now_secs())
            .run();
        // The row has stopped contributing, so the voiceprint of the person it named has to be
        // computed without it.
        if (named) rebuild_voiceprints(db, *named);
      });
      result.row = load_episode_row(db, row_id);
    }
    result.changes = label_changes(before, label_map(latest_run_rows(db, request.episode_id)));
    return result;
  });
}

// ===========================================================================
// Editing and forgetting

void update_person(const fs::path& data_dir, std::int64_t person_id, const api::PersonBody& person) {
  with_library(data_dir, [&](sqlite::Connection& db) {
    if (auto problem = validate_person(person)) throw Error(*problem);
    // The name is replaced, while a URL or GUID left out of the request keeps its stored value.
    // Labels already written to episode rows are not touched. Taking the name and URL of another
    // person is refused by persons_key.
    db.prepare(
          "UPDATE persons SET name = ?2, url = coalesce(?3, url), guid = coalesce(?4, guid), updated_at = ?5 "
          "WHERE id = ?1")
        .bind_all(person_id, text::trim_unicode(person.name), person.url, person.guid, now_secs())
        .run();
    // SQLite counts a matched row even when its values stay the same, so 0 means that the id does
    // not exist.
    if (db.changes() == 0) throw Error("no such person");
  });
}

ForgetReport forget_person(const fs::path& data_dir, std::int64_t person_id) {
  return with_library(data_dir, [&](sqlite::Connection& db) {
    // Fetched first, because the block on relearning is stored by name and the person's row will
    // be gone by then.
    std::string name;
    {
      sqlite::Statement s = db.prepare("SELECT name FROM persons WHERE id = ?1");
      s.bind(1, person_id);
      if (!s.step()) throw Error(std::string(kNoRows));
      name = col::required_text(s, 0);
    }
    ForgetReport report;
    db.deferred_transaction([&] {
      const std::int64_t now = now_secs();
      // The cascade would remove these too, but changes() does not count rows deleted by a foreign
      // key action, and the report needs the number.
      db.prepare("DELETE FROM voiceprints WHERE person_id = ?1").bind(1, person_id).run();
      report.voiceprints = static_cast<std::uint64_t>(db.changes());
      // Must precede the deletion of the person: that would set the references to NULL, and this
      // WHERE could no longer find the rows. Rows that merely suggested the person are reset as
      // well.
      db.prepare(
            "UPDATE episode_speakers SET embedding = NULL, contributes = 0, person_id = NULL, "
            "candidate_person_id = NULL, state = 'unknown', source = 'forgotten', label = 'Speaker ' || (cluster + 1), "
            "updated_at = ?2 WHERE person_id = ?1 OR candidate_person_id = ?1")
          .bind_all(person_id, now)
          .run();
      report.episode_prints = static_cast<std::uint64_t>(db.changes());
      db.prepare("DELETE FROM persons WHERE id = ?1").bind(1, person_id).run();
      report.persons = static_cast<std::uint64_t>(db.changes());
      // Keeps learn_episode from creating the person again under this name. If the name is already
      // blocked, only the time is renewed.
      db.prepare("INSERT OR REPLACE INTO do_not_learn(name_key, created_at) VALUES (?1, ?2)")
          .bind_all(name_key(name), now)
          .run();
    });
    return report;
  });
}

ForgetReport forget_all(const fs::path& data_dir) {
  return with_library(data_dir, [&](sqlite::Connection& db) {
    ForgetReport report;
    db.deferred_transaction([&] {
      // Children go before persons; in the opposite order the cascade would empty this table first
      // and the report would count 0. The do_not_learn entries are kept, so names forgotten
      // earlier stay blocked.
      db.exec("DELETE FROM voiceprints");
      report.voiceprints = static_cast<std::uint64_t>(db.changes());
      db.exec("DELETE FROM episode_speakers");
      report.episode_prints = static_cast<std::uint64_t>(db.changes());
      db.exec("DELETE FROM persons");
      report.persons = static_cast<std::uint64_t>(db.changes());
    });
    // VACUUM cannot run inside a transaction, so it follows the commit. It rewrites the file
    // without the freed pages.
    db.exec("VACUUM");
    return report;
  });
}

// Erases the vectors but keeps persons, labels and identifications. No rebuild is needed, because
// no embedding is left to build from.
ForgetReport forget_voice_data(const fs::path& data_dir) {
  return with_library(data_dir, [&](sqlite::Connection& db) {
    ForgetReport report;
    db.deferred_transaction([&] {
      db.exec("DELETE FROM voiceprints");
      report.voiceprints = static_cast<std::uint64_t>(db.changes());
      // The WHERE limits the reported count to rows that did hold an embedding.
      db.exec("UPDATE episode_speakers SET embedding = NULL, contributes = 0 WHERE embedding IS NOT NULL");
      report.episode_prints = static_cast<std::uint64_t>(db.changes());
    });
    db.exec("VACUUM");
    return report;
  });
}

// ===========================================================================
// Review

std::vector<PersonStats> person_stats(sqlite::Connection& db) {
  // Each figure has its own subquery because joining both tables would multiply rows: three
  // episode rows and two voiceprints give six, and the summed seconds would double.
  sqlite::Statement s = db.prepare(
      "SELECT p.id, p.name, p.url, p.guid, p.updated_at, "
      "(SELECT count(DISTINCT episode_id) FROM episode_speakers e WHERE e.person_id = p.id), "
      "(SELECT count(DISTINCT episode_id) FROM episode_speakers e WHERE e.person_id = p.id AND e.state = 'confirmed'), "
      "(SELECT coalesce(sum(seconds),0) FROM episode_speakers e WHERE e.person_id = p.id), "
      "(SELECT group_concat(model) FROM voiceprints v WHERE v.person_id = p.id), "
      "(SELECT max(confidence) FROM voiceprints v WHERE v.person_id = p.id) "
      "FROM persons p ORDER BY p.name COLLATE NOCASE");
  std::vector<PersonStats> out;
  while (s.step()) {
    PersonStats p;
    p.id = col::required_int(s, 0);
    p.name = col::required_text(s, 1);
    p.url = col::optional_text(s, 2);
    p.guid = col::optional_text(s, 3);
    p.updated_at = col::required_int(s, 4);
    p.episodes = col::required_int(s, 5);
    p.confirmed_episodes = col::required_int(s, 6);
    p.seconds = col::required_real(s, 7);
    // group_concat gives NULL for a person without voiceprints, which leaves the list empty.
    // Otherwise the text is cut at its commas, "a,b" into "a" and "b"; the last piece is taken
    // when no comma is left. A model name must therefore not contain one.
    if (const auto models = col::optional_text(s, 8)) {
      std::string_view rest = *models;
      for (;;) {
        const auto comma = rest.find(',');
        p.models.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    // The best confidence over the person's models, or 0 without a voiceprint.
    p.confidence = col::optional_real(s, 9).value_or(0.0);
    // Judged from the episode rows, not from the voiceprints, so a person confirmed without any
    // embedding still shows as confirmed.
    p.state = p.confirmed_episodes >= 1 ? "confirmed" : "auto";
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

// Reads the ids to the end before loading, so the query that chose them is not still stepping
// while load_episode_row runs its own. The order of the ids is kept.
std::vector<EpisodeSpeakerRow> load_rows(sqlite::Connection& db, sqlite::Statement& ids) {
  std::vector<std::int64_t> found;
  while (ids.step()) found.push_back(col::required_int(ids, 0));
  std::vector<EpisodeSpeakerRow> out;
  out.reserve(found.size());
  for (std::int64_t id : found) out.push_back(load_episode_row(db, id));
  return out;
}

}  // namespace

std::vector<EpisodeSpeakerRow> latest_run_rows(sqlite::Connection& db, std::string_view episode_id) {
  // max over no rows still returns one row holding NULL, which single_int turns into nothing, so
  // an unknown episode gives an empty list. Decided rows kept from earlier runs are not included.
  const auto run = single_int(db, "SELECT max(run) FROM episode_speakers WHERE episode_id = ?1", episode_id);
  if (!run) return {};
  sqlite::Statement ids = db.prepare("SELECT id FROM episode_speakers WHERE episode_id = ?1 AND run = ?2 ORDER BY cluster");
  ids.bind_all(episode_id, *run);
  return load_rows(db, ids);
}

std::vector<EpisodeSpeakerRow> episode_rows(const fs::path& data_dir, std::string_view episode_id) {
  return with_library(data_dir, [&](sqlite::Connection& db) { return latest_run_rows(db, episode_id); });
}

ReviewQueue review_queue(const fs::path& data_dir) {
  return with_library(data_dir, [&](sqlite::Connection& db) {
    ReviewQueue q;
    q.persons = person_stats(db);
    // Offers what the matcher guessed and the owner has not settled. Only an episode's newest run
    // counts, so rows of superseded runs do not come up again. Newest episodes come first, and at
    // most 50 rows are returned.
    sqlite::Statement ids = db.prepare(
        "SELECT e.id FROM episode_speakers e WHERE e.state IN ('unsure','identified') AND "
        "e.run = (SELECT max(run) FROM episode_speakers x WHERE x.episode_id = e.episode_id) "
        "ORDER BY e.created_at DESC, e.cluster LIMIT ?1");
    ids.bind(1, std::int64_t{50});
    q.review = load_rows(db, ids);
    return q;
  });
}

}  // namespace quillfen::speakers::library
