/*
 * Exercises the speaker library, an SQLite file holding persons, their voiceprints, the speakers
 * found in each episode and a list of names not to learn. The fixture gives each test its own
 * folder, and its helpers open a new connection per call, so a check sees what was committed, not
 * what one connection still holds. The tests go from the vector arithmetic to storing runs,
 * rebuilding voiceprints from contributing rows, matching clusters against them, the owner's
 * corrections, forgetting and the review lists. Many states are set up by direct SQL, either
 * because they stand for damaged data or because the library's own calls would not produce them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/json.h"
#include "speakers/library.h"
#include "support/temp_dir.h"
#include "support/read_error.h"

using namespace quillfen;
namespace lib = speakers::library;
using lib::SpeakerState;
using Vec = std::vector<float>;

namespace {

// Four bytes per float make a stored embedding 768 bytes, which the schema test checks.
constexpr int kDim = 192;

// The unit vector a·e[x] + sqrt(1 - a²)·e[y]: its dot product with e[x] is a.
Vec mix(float a, int x = 0, int y = 1) {
  // x and y must differ, and a must lie within -1 to 1, or the square root below is NaN.
  Vec v(kDim, 0.0f);
  v[x] = a;
  v[y] = std::sqrt(1.0f - a * a);
  return v;
}
// With a = 1 the second component is zero, so this is a pure unit vector. The modulo only keeps
// the unused index in range for x = 191. Two different axes have similarity 0, which makes them
// clearly different voices.
Vec axis(int x) { return mix(1.0f, x, (x + 1) % kDim); }

// By default an identified speaker with 30 seconds of speech that names nobody and has no
// embedding. It feeds a voiceprint only when a test passes both a person and an embedding, since
// learn is already set.
lib::RunSpeaker speaker(std::int64_t cluster, std::optional<std::int64_t> person = std::nullopt,
                        std::optional<Vec> embedding = std::nullopt, SpeakerState state = SpeakerState::Identified,
                        double seconds = 30) {
  lib::RunSpeaker s;
  s.cluster = cluster;
  s.person_id = person;
  // Labels count from 1 and clusters from 0: cluster 2 is "Speaker 3".
  s.label = fmt::format("Speaker {}", cluster + 1);
  s.source = "voiceprint";
  s.model = "m1";
  s.embedding = std::move(embedding);
  s.learn = true;
  s.confidence = 0.7;
  s.seconds = seconds;
  s.state = state;
  s.segments = {{0.0, seconds}};
  return s;
}

api::PersonBody person(std::string name, std::optional<std::string> url = std::nullopt) {
  return api::PersonBody{std::move(name), std::move(url), std::nullopt};
}

// dir_ does not exist at first; the first open creates it. Because each helper closes its
// connection on return, mixing helpers with a connection a test holds open works only while that
// one has no write pending.
class Library : public ::testing::Test {
 protected:
  sqlite::Connection db() { return lib::open_library(lib::library_path(dir_)); }
  // -999 stands for a query that yields no value, so it cannot be mistaken for a count of 0.
  std::int64_t int_of(const std::string& sql) { return db().query_int64(sql).value_or(-999); }
  // Reads the first column of the first row only. Tests that need several rows join them with
  // group_concat.
  std::string text_of(const std::string& sql) {
    auto c = db();
    auto s = c.prepare(sql);
    return s.step() ? s.column_text(0) : "<no row>";
  }
  std::int64_t add_person(const std::string& name, std::optional<std::string> url = std::nullopt) {
    auto c = db();
    return lib::find_or_create_person(c, person(name, std::move(url)));
  }
  // Returns the run number that the library gave to this set of speakers.
  std::int64_t store(const std::string& episode, const std::vector<lib::RunSpeaker>& speakers) {
    auto c = db();
    return lib::store_run(c, episode, "Show", "Title", speakers);
  }
  // Decoding normalises, so callers compare unit vectors. A missing voiceprint and one whose blob
  // cannot be decoded both come back as nullopt.
  std::optional<Vec> centroid(std::int64_t person_id, const std::string& model = "m1") {
    auto c = db();
    auto s = c.prepare("SELECT centroid FROM voiceprints WHERE person_id = ?1 AND model = ?2");
    s.bind_all(person_id, model);
    if (!s.step()) return std::nullopt;
    return lib::decode_embedding(s.column_blob(0));
  }
  // Goes through latest_row_id, so when a cluster has rows in several runs the newest one is read.
  lib::EpisodeSpeakerRow row(const std::string& episode, std::int64_t cluster) {
    auto c = db();
    return lib::load_episode_row(c, lib::latest_row_id(c, episode, cluster));
  }
  std::vector<std::optional<lib::VoiceprintMatch>> match(std::vector<std::optional<Vec>> clusters) {
    return lib::match_episode(dir_, "m1", clusters, lib::MatchThresholds{});
  }
  // Gives the message of what f throws, or "<no error>", so a call that unexpectedly succeeds
  // fails the comparison with a readable text.
  std::string error_of(const std::function<void()>& f) { return test::error_text(f, "<no error>"); }

  // Must stay declared before dir_, which is built from its path: members are initialised in
  // declaration order.
  test::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path() / "data";
};

}  // namespace

// ---------------------------------------------------------------------------
// Vectors

TEST(LibraryVectors, EncodeAndDecode) {
  // Length 5, so the unit vector is (0.6, 0.8). Encoding keeps the raw values, and decoding is
  // what normalises.
  const Vec v = {3.0f, 4.0f};
  const auto bytes = lib::encode_vector(v);
  ASSERT_EQ(bytes.size(), 8u);
  // 3.0f is 0x40400000, little-endian first.
  EXPECT_EQ(bytes[0], std::byte{0x00});
  EXPECT_EQ(bytes[3], std::byte{0x40});
  EXPECT_EQ(lib::decode_embedding(bytes), (Vec{0.6f, 0.8f}));

  // Seven bytes are not a whole number of 4-byte floats.
  const std::vector<std::byte> seven(7, std::byte{1});
  // A zero vector has no direction, so dividing by its norm is impossible and decoding gives
  // nothing.
  const std::vector<std::byte> zeros(8, std::byte{0});
  const Vec huge = {3e38f, 3e38f};  // its norm overflows in 32 bits but not in 64
  EXPECT_EQ(lib::decode_embedding(seven), std::nullopt);
  EXPECT_EQ(lib::decode_embedding({}), std::nullopt);
  EXPECT_EQ(lib::decode_embedding(zeros), std::nullopt);
  const auto h = lib::decode_embedding(lib::encode_vector(huge));
  ASSERT_TRUE(h);
  // Both components are equal, so each is 1 / sqrt(2) once the norm is computed in 64 bits.
  EXPECT_NEAR((*h)[0], 0.70710677f, 1e-6);
  // An infinite component would make the normalised values NaN, so the whole blob is refused.
  const Vec inf = {INFINITY, 1.0f};
  EXPECT_EQ(lib::decode_embedding(lib::encode_vector(inf)), std::nullopt);
}

TEST(LibraryVectors, WeightedCentroid) {
  using W = lib::WeightedVector;
  // Weights scale, the first usable vector fixes the length, zero or negative
  // weights and other lengths are ignored.
  const std::vector<W> entries = {{{9.0f, 9.0f}, 0.0}, {{1.0f, 0.0f}, 3.0}, {{0.0f, 1.0f, 5.0f}, 1.0},
                                  {{0.0f, 1.0f}, 4.0}, {{5.0f, 5.0f}, -1.0}};
  // Left over are (1, 0) with weight 3 and (0, 1) with weight 4. Their sum (3, 4) has length 5,
  // which gives (0.6, 0.8).
  EXPECT_EQ(lib::weighted_centroid(entries), (Vec{0.6f, 0.8f}));
  // Equal weights in opposite directions cancel to a zero vector, which has no unit form.
  const std::vector<W> opposite = {{{1.0f, 0.0f}, 1.0}, {{-1.0f, 0.0f}, 1.0}};
  // An empty vector does not fix the length at 0; the next one does.
  const std::vector<W> empty_first = {{{}, 1.0}, {{0.0f, 2.0f}, 1.0}};
  EXPECT_EQ(lib::weighted_centroid(opposite), std::nullopt);
  EXPECT_EQ(lib::weighted_centroid(std::vector<W>{}), std::nullopt);
  EXPECT_EQ(lib::weighted_centroid(std::vector<W>{{{1.0f}, 0.0}}), std::nullopt);
  EXPECT_EQ(lib::weighted_centroid(empty_first), (Vec{0.0f, 1.0f}));
}

TEST(LibraryVectors, Segments) {
  const std::vector<lib::Segment> s = {{1.5, 4.25}, {10.5, 12.75}, {0, NAN}};
  EXPECT_EQ(lib::encode_segments(std::span(s).first(2)), "[[1.5,4.25],[10.5,12.75]]");
  // JSON has no NaN, so it is written as null, and whole numbers keep their ".0".
  EXPECT_EQ(lib::encode_segments(s), "[[1.5,4.25],[10.5,12.75],[0.0,null]]");
  EXPECT_EQ(lib::encode_segments({}), "[]");
}

// ---------------------------------------------------------------------------
// The file

TEST_F(Library, OpenCreatesTheSchemaOnceAndKeepsARollbackJournal) {
  {
    // The block closes this connection before the checks below open their own.
    auto c = db();
    EXPECT_TRUE(std::filesystem::is_directory(dir_));
    // Names starting with sqlite_ belong to SQLite itself, such as automatic indexes, and are left
    // out.
    auto s = c.prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
    std::string objects;
    while (s.step()) objects += s.column_text(0) + " " + s.column_text(1) + "; ";
    EXPECT_EQ(objects,
              "index episode_speakers_episode; index episode_speakers_person; index persons_key; "
              "table do_not_learn; table episode_speakers; table persons; table voiceprints; ");
    // SQLite keeps this setting per connection, so each open has to switch it on. Without it,
    // deleting a person would leave voiceprints and references behind.
    EXPECT_EQ(c.query_int64("PRAGMA foreign_keys"), 1);
    // Makes SQLite overwrite deleted content with zeros, so that erased voice data does not linger
    // in free pages.
    EXPECT_EQ(c.query_int64("PRAGMA secure_delete"), 1);
  }
  // WAL mode would be recorded in the file and keep a side file next to it; in this mode the
  // journal is gone after each commit, as the last two checks confirm.
  EXPECT_EQ(text_of("PRAGMA journal_mode"), "delete");
  const auto p = add_person("Ann");
  store("ep1", {speaker(0, p, axis(0))});
  // Taken before the later helper calls, each of which opens the library again and would show a
  // repeated or altered schema.
  const std::string schema = text_of("SELECT group_concat(sql, ';') FROM sqlite_master");
  EXPECT_EQ(int_of("SELECT length(embedding) FROM episode_speakers"), 768);
  EXPECT_EQ(int_of("SELECT dim FROM voiceprints"), kDim);
  // Reopening changes neither schema nor rows.
  EXPECT_EQ(text_of("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  EXPECT_EQ(int_of("SELECT count(*) FROM episode_speakers"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "speakers.sqlite3-wal"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "speakers.sqlite3-journal"));
}

TEST_F(Library, PersonKeyAndForeignKeys) {
  auto c = db();
  const auto now = lib::now_secs();
  // Plain SQL goes round find_or_create_person, which would return the existing person, so here
  // the unique index itself has to object.
  auto insert = [&](const char* name, std::optional<std::string> url) {
    c.prepare("INSERT INTO persons(name, url, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)")
        .bind_all(name, url, now)
        .run();
    return c.last_insert_rowid();
  };
  const auto ann = insert("Ann", std::nullopt);
  // Two rows without a URL collide although SQL treats NULLs as distinct in a unique index, so the
  // key has to map a missing URL to a value of its own.
  EXPECT_THROW(insert("ANN", std::nullopt), sqlite::SqliteError);
  // The same name with a URL is a different key and goes in.
  insert("ANN", "https://ann.example");
  // lower() folds ASCII only: these two are different keys.
  insert("ÉVA", std::nullopt);
  insert("éva", std::nullopt);

  lib::store_run(c, "ep1", std::nullopt, std::nullopt, {speaker(0, ann, axis(0))});
  // Points both references of the row at Ann, so that deleting her tests each of them.
  c.prepare("UPDATE episode_speakers SET candidate_person_id = ?1").bind(1, ann).run();
  ASSERT_EQ(c.query_int64("SELECT count(*) FROM voiceprints"), 1);
  c.prepare("DELETE FROM persons WHERE id = ?1").bind(1, ann).run();
  // The voiceprint goes with its person, while the episode row stays and only loses both
  // references.
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM voiceprints"), 0);
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM episode_speakers WHERE person_id IS NULL AND candidate_person_id IS NULL"), 1);
}

TEST_F(Library, LoadingARow) {
  const auto ann = add_person("Ann");
  lib::RunSpeaker s = speaker(2, ann, axis(0));
  s.match_score = 0.75;
  // Overwrites the single segment that speaker() makes, so the JSON below shows one with a
  // fraction.
  s.segments = {{0, 1.5}};
  store("ep1", {s, speaker(3)});
  const auto r = row("ep1", 2);
  // Compared as a whole string, so a renamed, missing or reordered key fails. The label follows
  // from cluster 2, and contributes is true because person, embedding and learn are all present.
  EXPECT_EQ(json::write(r),
            fmt::format(R"({{"id":1,"episodeId":"ep1","showTitle":"Show","episodeTitle":"Title","cluster":2,)"
                        R"("label":"Speaker 3","personId":{},"personName":"Ann","candidatePersonId":null,)"
                        R"("candidateName":null,"state":"identified","source":"voiceprint","confidence":0.7,)"
                        R"("matchScore":0.75,"seconds":30.0,"segments":[[0.0,1.5]],"model":"m1",)"
                        R"("hasVoiceprint":true,"contributes":true,"run":1}})",
                        ann));
  // Cluster 3 was stored without person, embedding or score, so the flags are false and the score
  // is empty, not 0.
  const auto bare = row("ep1", 3);
  EXPECT_FALSE(bare.has_voiceprint);
  EXPECT_FALSE(bare.contributes);
  EXPECT_EQ(bare.match_score, std::nullopt);

  // What a damaged or hand-edited row reads as.
  const std::pair<const char*, SpeakerState> states[] = {
      {"identified", SpeakerState::Identified}, {"Identified", SpeakerState::Unknown},
      {"rejected", SpeakerState::Rejected},     {"", SpeakerState::Unknown}};
  // The text must match exactly; a capital letter or an empty string falls back to Unknown and
  // does not fail the load.
  for (const auto& [text, state] : states) {
    db().prepare("UPDATE episode_speakers SET state = ?1 WHERE cluster = 2").bind(1, text).run();
    EXPECT_EQ(row("ep1", 2).state, state) << text;
  }
  // Broken JSON, an unclosed list, a wrong element type and a non-list all read as no segments,
  // and the rest of the row stays usable.
  for (const char* segments : {"not json", "[[0,1.5]", "[[0,\"a\"]]", "{}"}) {
    db().prepare("UPDATE episode_speakers SET segments = ?1 WHERE cluster = 2").bind(1, segments).run();
    EXPECT_TRUE(row("ep1", 2).segments.empty()) << segments;
  }
  // has_voiceprint follows the blob alone; the model name stays after the embedding has been
  // dropped.
  db().exec("UPDATE episode_speakers SET embedding = NULL WHERE cluster = 2");
  EXPECT_FALSE(row("ep1", 2).has_voiceprint);
  EXPECT_EQ(row("ep1", 2).model, "m1");

  auto c = db();
  EXPECT_EQ(error_of([&] { lib::load_episode_row(c, 99); }), "Query returned no rows");
}

TEST_F(Library, BadStoredInput) {
  // The open's own error, and nothing written.
  const auto folder = tmp_.path() / "folder";
  // A directory stands where the database file belongs, so opening it must fail, and the emptiness
  // check shows that no file was put inside.
  std::filesystem::create_directories(folder / "speakers.sqlite3");
  EXPECT_THROW(lib::review_queue(folder), Error);
  EXPECT_TRUE(std::filesystem::is_empty(folder / "speakers.sqlite3"));

  const auto junk = tmp_.path() / "junk";
  std::filesystem::create_directories(junk);
  // No SQLite header, so the file is not a database. The comparison after the call shows it is
  // left as it was, not replaced by a new library.
  const std::string garbage(4096, 'x');
  test::write_file(junk / "speakers.sqlite3", garbage);
  EXPECT_EQ(error_of([&] { lib::episode_rows(junk, "ep1"); }), "file is not a database");
  EXPECT_EQ(test::read_file(junk / "speakers.sqlite3"), garbage);

  // A regular file cannot have a subfolder, so creating the data folder fails.
  const auto file_parent = tmp_.path() / "plain";
  test::write_file(file_parent, "x");
  EXPECT_THROW(lib::episode_rows(file_parent / "sub", "ep1"), Error);

  // Text where the row holds an integer: a type error naming the column.
  store("ep1", {speaker(0)});
  // SQLite keeps text that does not look like a number even in an integer column, so the wrong
  // type really reaches the reader.
  db().exec("UPDATE episode_speakers SET cluster = 'zero'");
  EXPECT_EQ(error_of([&] { lib::episode_rows(dir_, "ep1"); }),
            "decoding column cluster: expected an integer, found text");

  // A centroid of 7 bytes is passed over when matching.
  const auto ann = add_person("Ann");
  auto c = db();
  c.prepare("INSERT INTO voiceprints VALUES (?1, 'm1', 2, x'01020304050607', 1, 1, 0.5, 'auto', 0)").bind(1, ann).run();
  // The damaged voiceprint is skipped without an error, which leaves nobody to match.
  EXPECT_EQ(match({axis(0)})[0], std::nullopt);
}

// ---------------------------------------------------------------------------
// Runs and learning

TEST_F(Library, RunsReplaceUnconfirmedRows) {
  // Run numbers count up across the whole library, not per episode: ep2 gets 2 on its first run.
  EXPECT_EQ(store("ep1", {speaker(0)}), 1);
  EXPECT_EQ(store("ep2", {speaker(0)}), 2);

  lib::RunSpeaker many = speaker(1);
  many.segments.clear();
  // 75 segments, of which only 60 are kept by the row checked below.
  for (int i = 0; i < 75; ++i) many.segments.emplace_back(i, i + 0.5);
  lib::RunSpeaker two = speaker(2);
  two.segments = {{1.5, 4.25}, {10.5, 12.75}};
  EXPECT_EQ(store("ep3", {speaker(0), many, two}), 3);
  EXPECT_EQ(row("ep3", 1).segments.size(), 60u);
  EXPECT_EQ(text_of("SELECT segments FROM episode_speakers WHERE episode_id = 'ep3' AND cluster = 2"),
            "[[1.5,4.25],[10.5,12.75]]");

  // The owner's confirmed row survives a re-run in its old run.
  lib::correct_speaker(dir_, {"ep3", std::int64_t{1}, person("Ann")});
  // The new run has a cluster 1 too, so the confirmed row of run 3 and the fresh one of run 4
  // stand side by side. The unconfirmed clusters 0 and 2 of run 3 are gone.
  EXPECT_EQ(store("ep3", {speaker(0), speaker(1), speaker(2)}), 4);
  EXPECT_EQ(text_of("SELECT group_concat(run || ':' || cluster || ':' || state, ' ') FROM "
                    "(SELECT * FROM episode_speakers WHERE episode_id = 'ep3' ORDER BY run, cluster)"),
            "3:1:confirmed 4:0:identified 4:1:identified 4:2:identified");
  // The runs of ep3 touched no other episode.
  EXPECT_EQ(int_of("SELECT count(*) FROM episode_speakers WHERE episode_id IN ('ep1', 'ep2')"), 2);

  // An empty run drops the unconfirmed rows and rebuilds the persons they named.
  const auto bob = add_person("Bob");
  store("ep5", {speaker(0, bob, axis(0))});
  ASSERT_TRUE(centroid(bob));
  // Bob's rows held run 5. They are dropped first, so the highest run left is 4 and the number 5
  // is given out again.
  EXPECT_EQ(store("ep5", {}), 5);
  EXPECT_EQ(int_of("SELECT count(*) FROM episode_speakers WHERE episode_id = 'ep5'"), 0);
  // His only sample went with the dropped row, so rebuilding removes the voiceprint instead of
  // leaving an old one in place.
  EXPECT_FALSE(centroid(bob));
}

TEST_F(Library, Contributes) {
  const auto ann = add_person("Ann");
  lib::RunSpeaker no_learn = speaker(3, ann, axis(0));
  no_learn.learn = false;
  // Each row after the first lacks one thing: a person, an embedding, permission to learn. Only
  // cluster 0 has all three, hence "1000".
  store("ep1", {speaker(0, ann, axis(0)), speaker(1, std::nullopt, axis(0)), speaker(2, ann), no_learn});
  EXPECT_EQ(text_of("SELECT group_concat(contributes, '') FROM (SELECT * FROM episode_speakers ORDER BY cluster)"),
            "1000");
}

TEST_F(Library, FindOrCreatePerson) {
  // The lookups below depend on the order of these steps, since each call may find or alter a
  // person created earlier.
  const auto with_url = add_person("Ann Smith", "https://ann.example");
  // By URL, whatever the name; the stored name stays.
  EXPECT_EQ(add_person("Someone Else", "https://ann.example"), with_url);
  EXPECT_EQ(text_of(fmt::format("SELECT name FROM persons WHERE id = {}", with_url)), "Ann Smith");
  // Only the one with a URL has the name: taken, and its URL stays.
  EXPECT_EQ(add_person("ann smith"), with_url);
  // A newer one without URL wins over the older one with a URL.
  auto c = db();
  // Accepted by the unique key because the stored Ann Smith has a URL and this one does not.
  c.exec("INSERT INTO persons(name, created_at, updated_at) VALUES ('ANN SMITH', 0, 0)");
  const auto without = c.last_insert_rowid();
  EXPECT_EQ(add_person("Ann Smith"), without);
  // Trimmed, and missing fields filled without replacing stored ones.
  const auto bob = add_person("  Bob \t");
  // Tabs and spaces are trimmed before the name is stored, so a later "bob" finds the same person.
  EXPECT_EQ(text_of(fmt::format("SELECT name FROM persons WHERE id = {}", bob)), "Bob");
  // Fills the empty URL and guid. The call after it offers g2, which is ignored because g1 is
  // already there.
  lib::find_or_create_person(c, api::PersonBody{"bob", "https://bob.example", "g1"});
  lib::find_or_create_person(c, api::PersonBody{"BOB", std::nullopt, "g2"});
  EXPECT_EQ(text_of(fmt::format("SELECT url || ' ' || guid FROM persons WHERE id = {}", bob)), "https://bob.example g1");
  // Validation writes nothing.
  const auto before = int_of("SELECT count(*) FROM persons");
  EXPECT_EQ(error_of([&] { lib::find_or_create_person(c, person("  ")); }), "a speaker name must be 1-120 characters");
  EXPECT_EQ(int_of("SELECT count(*) FROM persons"), before);
}

TEST_F(Library, LearnEpisode) {
  {
    auto c = db();
    // The list holds lower-case names, so the request's "ANN SMITH" is still recognised.
    c.exec("INSERT INTO do_not_learn VALUES ('ann smith', 0)");
  }
  lib::LearnRequest req{.episode_id = "ep1", .episode_title = "Title", .show_title = "Show"};
  // Three situations: a name on the list, a new name with blanks around it, and a speaker without
  // an identity.
  req.speakers = {{speaker(0, std::nullopt, axis(0)), person("ANN SMITH")},
                  {speaker(1, std::nullopt, axis(1)), person(" Bob ")},
                  {speaker(2, std::nullopt, axis(2)), std::nullopt}};
  // Set to see that a refused name costs the link to a person but leaves the label the run gave.
  req.speakers[0].speaker.label = "ANN SMITH";
  lib::learn_episode(dir_, req);
  const auto r0 = row("ep1", 0);
  EXPECT_EQ(r0.person_id, std::nullopt);
  EXPECT_FALSE(r0.contributes);
  EXPECT_EQ(r0.label, "ANN SMITH");
  EXPECT_EQ(r0.source, "voiceprint");
  const auto r1 = row("ep1", 1);
  EXPECT_EQ(r1.person_name, "Bob");
  EXPECT_TRUE(r1.contributes);
  ASSERT_TRUE(r1.person_id);
  // Bob's only sample is axis(1), so his centroid is exactly that vector.
  EXPECT_EQ(centroid(*r1.person_id), axis(1));
  // Only Bob was created; the refused name made no person.
  EXPECT_EQ(int_of("SELECT count(*) FROM persons"), 1);

  // An invalid identity stops the call: persons made before it stay, no run.
  req.episode_id = "ep2";
  // Carol is valid and comes first, and the 121-character name then fails. Identities are resolved
  // to persons before the run is stored, and that work is not undone.
  req.speakers = {{speaker(0), person("Carol")}, {speaker(1), person(std::string(121, 'x'))}};
  EXPECT_EQ(error_of([&] { lib::learn_episode(dir_, req); }), "a speaker name must be 1-120 characters");
  EXPECT_EQ(int_of("SELECT count(*) FROM persons WHERE name = 'Carol'"), 1);
  EXPECT_EQ(int_of("SELECT count(*) FROM episode_speakers WHERE episode_id = 'ep2'"), 0);
}

TEST_F(Library, RetentionDropsOnlyOldUnusedEmbeddings) {
  const auto ann = add_person("Ann");
  // Cluster 0 feeds Ann's voiceprint; clusters 1 and 2 feed nobody.
  store("old", {speaker(0, ann, axis(0)), speaker(1, std::nullopt, axis(1)), speaker(2, std::nullopt, axis(2))});
  const auto day = 86400;
  const auto now = lib::now_secs();
  {
    auto c = db();
    // Ages the rows by hand to one day beyond and one day within the 30-day limit.
    c.prepare("UPDATE episode_speakers SET created_at = ?1 WHERE cluster IN (0, 1)").bind(1, now - 31 * day).run();
    c.prepare("UPDATE episode_speakers SET created_at = ?1 WHERE cluster = 2").bind(1, now - 29 * day).run();
  }
  // The clean-up runs as part of learning another episode, even one without speakers.
  lib::learn_episode(dir_, {.episode_id = "new", .episode_title = "t", .speakers = {}, .retention_days = 30});
  // Cluster 0 is 31 days old but still needed to rebuild Ann, cluster 1 is as old and unused and
  // loses its embedding, and cluster 2 is only 29 days old. That reads "101".
  EXPECT_EQ(text_of("SELECT group_concat(embedding IS NOT NULL, '') FROM (SELECT * FROM episode_speakers "
                    "WHERE episode_id = 'old' ORDER BY cluster)"),
            "101");
}

// ---------------------------------------------------------------------------
// Rebuild

TEST_F(Library, RebuildFromOneRow) {
  const auto ann = add_person("Ann");
  Vec raw(kDim, 0.0f);
  raw[0] = 3;
  raw[1] = 4;  // stored unnormalised: the voiceprint is its unit vector
  store("ep1", {speaker(0, ann, raw)});
  auto c = db();
  auto s = c.prepare("SELECT dim, episodes, seconds, confidence, state, centroid FROM voiceprints");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.column_int64(0), kDim);
  EXPECT_EQ(s.column_int64(1), 1);
  EXPECT_EQ(s.column_double(2), 30.0);
  // One sample agrees fully with the centroid made from it, so n / (n + 1) gives 1/2 times a
  // similarity of 1.
  EXPECT_NEAR(s.column_double(3), 0.5, 1e-6);
  // "auto" because none of the rows behind the voiceprint is confirmed.
  EXPECT_EQ(s.column_text(4), "auto");
  const auto v = lib::decode_embedding(s.column_blob(5));
  ASSERT_TRUE(v);
  EXPECT_FLOAT_EQ((*v)[0], 0.6f);
  EXPECT_FLOAT_EQ((*v)[1], 0.8f);
}

TEST_F(Library, RebuildWeightsModelsAndBadBlobs) {
  const auto ann = add_person("Ann");
  // 1200 s weighs 10 (clamped at 600 s), a confirmed 1200 s row 20, 0.2 s weighs 1/60.
  lib::RunSpeaker longest = speaker(0, ann, axis(0), SpeakerState::Identified, 1200);
  // A weight is the seconds, held between 1 and 600, divided by 60, and doubled for a confirmed
  // row. That gives 600 / 60 = 10, then 20 for this row, and 1/60 for 0.2 s, which counts as a
  // full second.
  lib::RunSpeaker confirmed = speaker(1, ann, axis(1), SpeakerState::Confirmed, 1200);
  lib::RunSpeaker tiny = speaker(2, ann, axis(2), SpeakerState::Identified, 0.2);
  lib::RunSpeaker other_model = speaker(3, ann, axis(3));
  other_model.model = "m0";
  lib::RunSpeaker bad = speaker(4, ann, axis(4), SpeakerState::Identified, 7);
  store("ep1", {longest, confirmed, tiny, other_model, bad});
  {
    auto c = db();
    // Damages the blob after storing, so the voiceprints have to be rebuilt explicitly to meet it.
    c.exec("UPDATE episode_speakers SET embedding = x'01020304050607' WHERE cluster = 4");
    lib::rebuild_voiceprints(c, ann);
  }
  const auto v = centroid(ann);
  ASSERT_TRUE(v);
  // The three samples lie on separate axes, so the weighted sum is (10, 20, 1/60) and dividing by
  // its length gives each expected component.
  const double norm = std::sqrt(10.0 * 10 + 20.0 * 20 + 1.0 / 3600);
  EXPECT_NEAR((*v)[0], 10 / norm, 1e-6);
  EXPECT_NEAR((*v)[1], 20 / norm, 1e-6);
  EXPECT_NEAR((*v)[2], (1.0 / 60) / norm, 1e-6);
  // Each model has its own voiceprint, and one confirmed row makes the m1 one confirmed. Its
  // seconds are plain, unclamped totals: 1200 + 1200 + 0.2 + 7 = 2407.2, including the row whose
  // blob is unusable. Both clusters and runs of one episode count as 1 episode.
  EXPECT_EQ(text_of("SELECT group_concat(model || ' ' || state || ' ' || episodes || ' ' || seconds, '; ') FROM "
                    "(SELECT * FROM voiceprints ORDER BY rowid)"),
            "m0 auto 1 30.0; m1 confirmed 1 2407.2");
  EXPECT_EQ(centroid(ann, "m0"), axis(3));

  // Disagreeing samples lower the confidence: n/(n+1) · Σw·sim / Σw.
  const double sims = (10 * 10 / norm + 20 * 20 / norm + (1.0 / 60) * (1.0 / 60) / norm);
  // n is 3, as the damaged row gives no sample. With a norm of about 22.36 this comes to roughly
  // 0.75 * 22.36 / 30.02 = 0.56.
  const double expected = 3.0 / 4.0 * sims / (30 + 1.0 / 60);
  EXPECT_NEAR(std::stod(text_of("SELECT confidence FROM voiceprints WHERE model = 'm1'")), expected, 1e-6);
}

// ---------------------------------------------------------------------------
// Matching

TEST_F(Library, MatchThresholds) {
  struct Case {
    std::vector<float> stored;  // one person per score, similarity to the cluster
    // nullopt means no match is returned at all, as opposed to an unsure one.
    std::optional<SpeakerState> state;
    // The score of the next best person, or -1 when there is no other. It is not looked at when no
    // match is expected.
    float second;
  };
  // 0.62 is enough to identify and 0.48 to be unsure, both inclusive; 0.40 matches nobody. A close
  // runner-up lowers the verdict: 0.70 against 0.66 is only unsure, while 0.70 against 0.60 is far
  // enough apart.
  const Case cases[] = {
      {{0.63f}, SpeakerState::Identified, -1.0f},
      {{0.62f}, SpeakerState::Identified, -1.0f},
      {{0.61f}, SpeakerState::Unsure, -1.0f},
      {{0.48f}, SpeakerState::Unsure, -1.0f},
      {{0.40f}, std::nullopt, 0},
      {{0.66f, 0.70f}, SpeakerState::Unsure, 0.66f},
      {{0.60f, 0.70f}, SpeakerState::Identified, 0.60f},
      {{0.55f}, SpeakerState::Unsure, -1.0f},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A library of its own for each case, so persons from earlier cases cannot act as runner-up.
    test::TempDir dir;
    const auto data = dir.path();
    {
      auto db = lib::open_library(lib::library_path(data));
      for (std::size_t i = 0; i < c.stored.size(); ++i) {
        const auto p = lib::find_or_create_person(db, person(fmt::format("P{}", i)));
        // The cluster is axis(0), so the similarity to this vector is exactly the number in the
        // table.
        const auto bytes = lib::encode_vector(mix(c.stored[i]));
        // Written directly, since learning would build the centroid from samples and the score
        // could not be set.
        db.prepare("INSERT INTO voiceprints VALUES (?1, 'm1', ?2, ?3, 1, 1, 0.5, 'auto', 0)")
            .bind_all(p, kDim, sqlite::Blob{bytes})
            .run();
      }
    }
    const std::vector<std::optional<Vec>> clusters = {axis(0)};
    const auto m = lib::match_episode(data, "m1", clusters, {})[0];
    // Adds the case's index to failure messages, as the table rows have no name.
    SCOPED_TRACE(n++);
    ASSERT_EQ(m.has_value(), c.state.has_value());
    if (!m) continue;
    EXPECT_EQ(m->state, *c.state);
    // The reported person is the best one, even when it is listed last.
    EXPECT_NEAR(m->score, *std::max_element(c.stored.begin(), c.stored.end()), 1e-6);
    EXPECT_NEAR(m->second, c.second, 1e-6);
  }
}

TEST_F(Library, OnePersonOneCluster) {
  const auto ann = add_person("Ann", "https://ann.example");
  store("ep1", {speaker(0, ann, axis(0))});
  // Another model's voiceprint and one of another length are never compared.
  {
    auto c = db();
    const auto bob = lib::find_or_create_person(c, person("Bob"));
    const auto short_bytes = lib::encode_vector(Vec{1.0f, 0.0f});
    // Same model as the clusters but only two components, so Bob must be skipped, not compared
    // over part of the vector.
    c.prepare("INSERT INTO voiceprints VALUES (?1, 'm1', 2, ?2, 1, 1, 0.5, 'auto', 0)")
        .bind_all(bob, sqlite::Blob{short_bytes})
        .run();
  }
  // Results keep the positions of the input, and a cluster without an embedding gives none. All
  // three others resemble Ann: 0.80 gets her, 0.75 would be enough alone but falls to unsure
  // behind the better cluster, and 0.50 is unsure anyway.
  const auto m = match({mix(0.80f), std::nullopt, mix(0.75f), mix(0.50f)});
  ASSERT_EQ(m.size(), 4u);
  ASSERT_TRUE(m[0] && m[2] && m[3]);
  EXPECT_EQ(m[0]->state, SpeakerState::Identified);
  EXPECT_EQ(m[0]->name, "Ann");
  EXPECT_EQ(m[0]->url, "https://ann.example");
  // Bob's short voiceprint did not count as a runner-up.
  EXPECT_EQ(m[0]->second, -1.0f);
  EXPECT_FALSE(m[1]);
  EXPECT_EQ(m[2]->state, SpeakerState::Unsure);
  EXPECT_EQ(m[3]->state, SpeakerState::Unsure);

  // Only a strictly better cluster demotes another, so on a tie both stay identified.
  const auto equal = match({mix(0.80f), mix(0.80f)});
  EXPECT_EQ(equal[0]->state, SpeakerState::Identified);
  EXPECT_EQ(equal[1]->state, SpeakerState::Identified);
  // Ann has no voiceprint for model m2, so even a perfect vector finds nobody.
  EXPECT_TRUE(lib::match_episode(dir_, "m2", std::vector<std::optional<Vec>>{axis(0)}, {})[0] == std::nullopt);
  // A library that does not exist yet is created, empty.
  const auto fresh = tmp_.path() / "fresh";
  EXPECT_FALSE(lib::match_episode(fresh, "m1", std::vector<std::optional<Vec>>{axis(0)}, {})[0]);
  EXPECT_TRUE(std::filesystem::exists(fresh / "speakers.sqlite3"));
}

// ---------------------------------------------------------------------------
// Corrections

TEST_F(Library, ConfirmDetachesThePersonFromOtherClusters) {
  const auto ann = add_person("Ann");
  lib::RunSpeaker one = speaker(1, ann, axis(1));
  // The label has to be set by hand, because speaker() would leave the numbered one and the reset
  // below would not show.
  one.label = "Ann";
  lib::RunSpeaker three = speaker(3, ann, axis(3));
  three.label = "Ann";
  // Ann is named by two clusters, which is what a confirmation has to settle.
  store("ep1", {speaker(0), one, speaker(2), three});
  // A number selects by cluster. The name is looked up without regard to case and finds the stored
  // Ann.
  const auto res = lib::correct_speaker(dir_, {"ep1", std::int64_t{1}, person("ANN")});
  EXPECT_EQ(res.row.state, SpeakerState::Confirmed);
  EXPECT_EQ(res.row.label, "Ann");  // the stored name, not the request's
  EXPECT_EQ(res.row.confidence, 1.0);
  EXPECT_EQ(res.row.source, "owner");
  EXPECT_TRUE(res.row.contributes);
  const auto r3 = row("ep1", 3);
  // Back to the numbered label of cluster 3, as the person now belongs to cluster 1 alone.
  EXPECT_EQ(r3.label, "Speaker 4");
  EXPECT_EQ(r3.state, SpeakerState::Unknown);
  EXPECT_FALSE(r3.contributes);
  EXPECT_EQ(r3.person_id, std::nullopt);
  // Cluster 1 already read "Ann", so only the other cluster's renaming is reported for use in the
  // transcript labels.
  EXPECT_EQ(res.changes, (std::vector<lib::LabelChange>{{"Ann", "Speaker 4"}}));
  // Only cluster 1 feeds Ann now, and it is confirmed.
  EXPECT_EQ(centroid(ann), axis(1));
  EXPECT_EQ(text_of("SELECT state FROM voiceprints"), "confirmed");
}

TEST_F(Library, ConfirmAnotherPersonRebuildsBoth) {
  const auto ann = add_person("Ann");
  store("ep1", {speaker(0, ann, axis(0)), speaker(1, ann, axis(1))});
  {
    auto c = db();
    // Bob was forgotten earlier; the owner naming him again has to outweigh that.
    c.exec("INSERT INTO do_not_learn VALUES ('bob', 0)");
    // Takes cluster 1 out of Ann's voiceprint, so cluster 0 is her only sample and moving it must
    // leave her without one.
    c.exec("UPDATE episode_speakers SET embedding = NULL, contributes = 0 WHERE cluster = 1");
  }
  // A string selects by label. Cluster 0 carries "Speaker 1" and goes from Ann to Bob.
  const auto res = lib::correct_speaker(dir_, {"ep1", std::string("Speaker 1"), person("Bob")});
  ASSERT_TRUE(res.row.person_id);
  EXPECT_EQ(res.row.person_name, "Bob");
  // The sample moved: Bob's voiceprint is built from it, and Ann's is removed in the same
  // correction.
  EXPECT_EQ(centroid(*res.row.person_id), axis(0));
  EXPECT_FALSE(centroid(ann));
  EXPECT_EQ(int_of("SELECT count(*) FROM do_not_learn"), 0);  // the forget is lifted
  EXPECT_EQ(res.changes, (std::vector<lib::LabelChange>{{"Speaker 1", "Bob"}}));
  // A row whose embedding is gone is confirmed but feeds nothing.
  const auto dropped = lib::correct_speaker(dir_, {"ep1", std::int64_t{1}, person("Carol")});
  EXPECT_EQ(dropped.row.state, SpeakerState::Confirmed);
  EXPECT_FALSE(dropped.row.contributes);
}

TEST_F(Library, Reject) {
  const auto ann = add_person("Ann");
  lib::RunSpeaker named = speaker(1, ann, axis(1));
  named.label = "Ann";
  store("ep1", {speaker(0), named});
  ASSERT_TRUE(centroid(ann));
  // A request without a person means that the suggested name is wrong.
  const auto res = lib::correct_speaker(dir_, {"ep1", std::int64_t{1}, std::nullopt});
  EXPECT_EQ(res.row.state, SpeakerState::Rejected);
  EXPECT_EQ(res.row.person_id, std::nullopt);
  // The rejected person is kept as the candidate, so the row still tells who was ruled out while
  // no longer feeding that voiceprint.
  EXPECT_EQ(res.row.candidate_person_id, ann);
  EXPECT_EQ(res.row.candidate_name, "Ann");
  EXPECT_EQ(res.row.source, "owner");
  EXPECT_EQ(res.row.label, "Speaker 2");
  EXPECT_FALSE(res.row.contributes);
  EXPECT_EQ(res.changes, (std::vector<lib::LabelChange>{{"Ann", "Speaker 2"}}));
  // The rejected row was Ann's only sample, so her voiceprint goes too.
  EXPECT_FALSE(centroid(ann));
  // Again: the candidate stays, and no label changes.
  const auto again = lib::correct_speaker(dir_, {"ep1", std::int64_t{1}, std::nullopt});
  EXPECT_EQ(again.row.candidate_person_id, ann);
  EXPECT_TRUE(again.changes.empty());
  // A row naming nobody.
  const auto nobody = lib::correct_speaker(dir_, {"ep1", std::int64_t{0}, std::nullopt});
  EXPECT_EQ(nobody.row.state, SpeakerState::Rejected);
  EXPECT_EQ(nobody.row.candidate_person_id, std::nullopt);
}

TEST_F(Library, CorrectionErrorsWriteNothing) {
  store("ep1", {speaker(0), speaker(1), speaker(2), speaker(3)});
  {
    auto c = db();
    // A valid correction to Zed would remove this entry, so it reveals whether a failing one got
    // that far.
    c.exec("INSERT INTO do_not_learn VALUES ('zed', 0)");
  }
  // Numbers look up the cluster, strings the label. Label text is matched exactly, so "speaker 2"
  // does not find "Speaker 2". A missing row is reported whether the request confirms or rejects.
  const std::pair<lib::CorrectionRequest, std::string> cases[] = {
      {{"ep1", std::int64_t{7}, person("Zed")}, "no speaker 7 recorded for episode ep1"},
      {{"ep1", std::int64_t{7}, std::nullopt}, "no speaker 7 recorded for episode ep1"},
      {{"ep1", std::string("speaker 2"), person("Zed")}, "no speaker labelled \"speaker 2\" in episode ep1"},
      {{"ep9", std::int64_t{0}, person("Zed")}, "no speaker 0 recorded for episode ep9"},
      {{"ep1", std::int64_t{0}, person("Zed\n")}, "<no error>"},  // trimmed: passes
      {{"ep1", std::int64_t{0}, person("Z\ted")}, "a speaker name must be 1-120 characters"},
      {{"ep1", std::int64_t{0}, api::PersonBody{"Zed", "ftp://z", std::nullopt}},
       "a person URL must be http(s) and at most 500 characters"},
  };
  for (const auto& [req, message] : cases) {
    if (message == "<no error>") continue;
    EXPECT_EQ(error_of([&] { lib::correct_speaker(dir_, req); }), message);
    // After each failure there must be no new person, the entry must still be on the list, and all
    // four rows must be unchanged.
    EXPECT_EQ(int_of("SELECT count(*) FROM persons"), 0) << message;
    EXPECT_EQ(int_of("SELECT count(*) FROM do_not_learn"), 1) << message;
    EXPECT_EQ(int_of("SELECT count(*) FROM episode_speakers WHERE state = 'identified'"), 4) << message;
  }
  // By label: exact text, newest row.
  EXPECT_EQ(lib::correct_speaker(dir_, {"ep1", std::string("Speaker 2"), std::nullopt}).row.cluster, 1);
}

// ---------------------------------------------------------------------------
// Editing and forgetting

TEST(LibraryValidation, PersonRules) {
  // 120 characters but 240 bytes, to show that the name limit counts characters.
  const std::string two_byte_120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "é";
    return s;
  }();
  const std::string name_err = "a speaker name must be 1-120 characters";
  const std::string url_err = "a person URL must be http(s) and at most 500 characters";
  const std::string guid_err = "a person GUID is at most 200 characters";
  const std::pair<api::PersonBody, std::optional<std::string>> cases[] = {
      {{"Ann", std::nullopt, std::nullopt}, std::nullopt},
      {{two_byte_120, std::nullopt, std::nullopt}, std::nullopt},
      {{two_byte_120 + "é", std::nullopt, std::nullopt}, name_err},
      {{"  " + std::string(120, 'a') + " \u3000", std::nullopt, std::nullopt}, std::nullopt},
      {{"", std::nullopt, std::nullopt}, name_err},
      {{" \u00a0 ", std::nullopt, std::nullopt}, name_err},
      {{"A\tB", std::nullopt, std::nullopt}, name_err},
      {{"A\nB", std::nullopt, std::nullopt}, name_err},
      {{"A\x7f", std::nullopt, std::nullopt}, name_err},
      {{"A\u0085B", std::nullopt, std::nullopt}, name_err},
      {{"A\u00a1B", std::nullopt, std::nullopt}, std::nullopt},
      {{"Ann", "http://", std::nullopt}, std::nullopt},
      {{"Ann", "https://a.example/" + std::string(482, 'x'), std::nullopt}, std::nullopt},
      {{"Ann", "https://a.example/" + std::string(483, 'x'), std::nullopt}, url_err},
      {{"Ann", "https://" + std::string(251, 'x') + two_byte_120 + "é", std::nullopt}, url_err},  // 501 bytes
      {{"Ann", "", std::nullopt}, url_err},
      {{"Ann", "HTTPS://a.example", std::nullopt}, url_err},
      {{"Ann", " https://a.example", std::nullopt}, url_err},
      {{"Ann", "ftp://a.example", std::nullopt}, url_err},
      {{"Ann", std::nullopt, ""}, std::nullopt},
      {{"Ann", std::nullopt, std::string(200, 'g')}, std::nullopt},
      {{"Ann", std::nullopt, std::string(201, 'g')}, guid_err},
      {{"", "ftp://", std::string(201, 'g')}, name_err},  // the first failing rule decides
      {{"Ann", "ftp://", std::string(201, 'g')}, url_err},
  };
  // validate_person returns the first broken rule's message, in the order name, URL, guid, or
  // nullopt when all hold.
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(lib::validate_person(body), expected) << body.name << " / " << body.url.value_or("-");
  }
}

TEST_F(Library, UpdatePerson) {
  const auto ann = add_person("Ann", "https://ann.example");
  add_person("Bob");
  const auto carl = add_person("Carl");
  // The request has no URL, which keeps the stored one; it does not erase it.
  lib::update_person(dir_, ann, api::PersonBody{"  Ann Smith ", std::nullopt, "g1"});
  EXPECT_EQ(text_of("SELECT name || ' ' || url || ' ' || guid FROM persons WHERE name LIKE 'Ann%'"),
            "Ann Smith https://ann.example g1");
  EXPECT_EQ(error_of([&] { lib::update_person(dir_, 99, person("X")); }), "no such person");
  EXPECT_EQ(error_of([&] { lib::update_person(dir_, ann, api::PersonBody{"Ann", "", std::nullopt}); }),
            "a person URL must be http(s) and at most 500 characters");
  // Bob and Carl both have no URL: one key.
  EXPECT_NE(error_of([&] { lib::update_person(dir_, carl, person("BOB")); }).find("UNIQUE"), std::string::npos);
  // The refused rename left Carl's row as it was.
  EXPECT_EQ(text_of(fmt::format("SELECT name FROM persons WHERE id = {}", carl)), "Carl");
  EXPECT_EQ(text_of(fmt::format("SELECT name FROM persons WHERE id = {}", ann)), "Ann Smith");
}

TEST_F(Library, ForgetPerson) {
  const auto ann = add_person("Ann Smith");
  const auto bob = add_person("Bob");
  // Bob's row in the same episode is there to show that forgetting Ann leaves her neighbours
  // alone.
  store("ep1", {speaker(0, ann, axis(0)), speaker(1, bob, axis(1)), speaker(2, std::nullopt, axis(2))});
  store("ep2", {speaker(0, ann, axis(0))});
  {
    auto c = db();
    // Makes Ann a mere candidate of cluster 2, which must be cleaned as well.
    c.prepare("UPDATE episode_speakers SET candidate_person_id = ?1 WHERE cluster = 2").bind(1, ann).run();
  }
  // The three prints are cluster 0 in each episode, which named Ann, and cluster 2 of ep1, which
  // only had her as candidate.
  EXPECT_EQ(lib::forget_person(dir_, ann), (lib::ForgetReport{.persons = 1, .voiceprints = 1, .episode_prints = 3}));
  EXPECT_EQ(text_of("SELECT group_concat(name_key) FROM do_not_learn"), "ann smith");
  // One row that named her as candidate and one that named her as person must end up the same:
  // numbered label, unknown state, no embedding and no reference.
  for (const auto& [episode, cluster] : {std::pair{"ep1", 2}, std::pair{"ep2", 0}}) {
    const auto r = row(episode, cluster);
    EXPECT_EQ(r.label, fmt::format("Speaker {}", cluster + 1));
    EXPECT_EQ(r.state, SpeakerState::Unknown);
    EXPECT_EQ(r.source, "forgotten");
    EXPECT_FALSE(r.has_voiceprint);
    EXPECT_FALSE(r.contributes);
    EXPECT_EQ(r.person_id, std::nullopt);
    EXPECT_EQ(r.candidate_person_id, std::nullopt);
  }
  EXPECT_EQ(row("ep1", 1).person_id, bob);
  EXPECT_TRUE(centroid(bob));

  // Learning the name again, in any capitals, is refused.
  lib::learn_episode(dir_, {.episode_id = "ep3",
                            .episode_title = "t",
                            .speakers = {{speaker(0, std::nullopt, axis(0)), person("ANN SMITH")}}});
  // The speaker is stored, but without a person; Bob stays the only one in the table.
  EXPECT_EQ(row("ep3", 0).person_id, std::nullopt);
  EXPECT_EQ(int_of("SELECT count(*) FROM persons"), 1);

  // An unknown id fails before a name is added, so the list still has one entry.
  EXPECT_EQ(error_of([&] { lib::forget_person(dir_, 99); }), "Query returned no rows");
  EXPECT_EQ(int_of("SELECT count(*) FROM do_not_learn"), 1);
}

TEST_F(Library, ForgetAllAndVoiceData) {
  const auto ann = add_person("Ann");
  add_person("Bob");
  store("ep1", {speaker(0, ann, axis(0)), speaker(1, std::nullopt, axis(1)), speaker(2)});
  // Created and forgotten at once, only to leave "carol" on the list.
  lib::forget_person(dir_, add_person("Carol"));

  // Removes embeddings and voiceprints but no persons. Two of the three rows had an embedding,
  // hence 2 prints.
  EXPECT_EQ(lib::forget_voice_data(dir_), (lib::ForgetReport{.persons = 0, .voiceprints = 1, .episode_prints = 2}));
  // With nothing left to remove, the second call reports zeros and does not fail.
  EXPECT_EQ(lib::forget_voice_data(dir_), (lib::ForgetReport{}));
  EXPECT_EQ(int_of("SELECT count(*) FROM persons"), 2);
  // The row keeps its person; it just no longer contributes, as there is no embedding to learn
  // from.
  EXPECT_EQ(row("ep1", 0).person_id, ann);
  EXPECT_FALSE(row("ep1", 0).contributes);

  // Here the rows themselves are deleted, so all three count, although their embeddings were
  // already gone.
  EXPECT_EQ(lib::forget_all(dir_), (lib::ForgetReport{.persons = 2, .voiceprints = 0, .episode_prints = 3}));
  EXPECT_EQ(int_of("SELECT (SELECT count(*) FROM persons) + (SELECT count(*) FROM voiceprints) + "
                   "(SELECT count(*) FROM episode_speakers)"),
            0);
  // The list outlives forget_all, or a forgotten name would be learned again from the next
  // episode. Ann and Bob are not added to it.
  EXPECT_EQ(text_of("SELECT group_concat(name_key) FROM do_not_learn"), "carol");
  EXPECT_EQ(json::write(lib::forget_all(dir_)), R"({"persons":0,"voiceprints":0,"episodePrints":0})");
}

// ---------------------------------------------------------------------------
// Review

TEST_F(Library, PersonStats) {
  const auto bob = add_person("Bob");
  add_person("carol");
  add_person("alice");
  // Two rows of one episode under different models, the first of them confirmed.
  std::vector<lib::RunSpeaker> run = {speaker(0, bob, axis(0), SpeakerState::Confirmed, 10)};
  lib::RunSpeaker m0 = speaker(1, bob, axis(1), SpeakerState::Identified, 5);
  m0.model = "m0";
  run.push_back(m0);
  store("ep0", run);
  // Nine more episodes of 30 seconds each.
  for (int i = 1; i < 10; ++i) store(fmt::format("ep{}", i), {speaker(0, bob, axis(0))});
  store("ep10", {[&] {
           auto s = speaker(0);
           s.candidate_person_id = bob;  // a candidate counts for nothing
           return s;
         }()});
  auto c = db();
  const auto stats = lib::person_stats(c);
  ASSERT_EQ(stats.size(), 3u);
  // Sorted without regard to case; plain byte order would put "Bob" before "alice".
  EXPECT_EQ(stats[0].name, "alice");
  EXPECT_EQ(stats[1].name, "Bob");
  EXPECT_EQ(stats[2].name, "carol");
  // A person without any rows is still listed, with zeros, no models and the state "auto".
  EXPECT_EQ(json::write(stats[0]),
            fmt::format(R"({{"id":{},"name":"alice","url":null,"guid":null,"episodes":0,"confirmedEpisodes":0,)"
                        R"("seconds":0.0,"models":[],"confidence":0.0,"state":"auto","updatedAt":{}}})",
                        stats[0].id, stats[0].updated_at));
  const auto& b = stats[1];
  // ep0 counts once despite its two rows, and ep10 not at all, as Bob is only a candidate there.
  EXPECT_EQ(b.episodes, 10);
  EXPECT_EQ(b.confirmed_episodes, 1);
  // Summed over both models: 10 + 5 + 270 = 285.
  EXPECT_EQ(b.seconds, 10 + 5 + 9 * 30);
  // Sorted in a copy, so the test does not depend on the order in which models are listed.
  auto models = b.models;
  std::sort(models.begin(), models.end());
  EXPECT_EQ(models, (std::vector<std::string>{"m0", "m1"}));
  EXPECT_EQ(b.state, "confirmed");
  EXPECT_GT(b.confidence, 0.5);
}

TEST_F(Library, ReviewQueue) {
  // 60 rows awaiting review in 60 episodes, besides rows that never do.
  for (int i = 0; i < 60; ++i) store(fmt::format("ep{:02}", i), {speaker(0, std::nullopt, std::nullopt,
                                                                          i % 2 ? SpeakerState::Unsure
                                                                                : SpeakerState::Identified)});
  // Confirmed, rejected and unknown rows need no decision from the owner and must stay out of the
  // queue.
  store("other", {speaker(0, std::nullopt, std::nullopt, SpeakerState::Confirmed),
                  speaker(1, std::nullopt, std::nullopt, SpeakerState::Rejected),
                  speaker(2, std::nullopt, std::nullopt, SpeakerState::Unknown)});
  {
    auto c = db();
    // The rows were stored almost at once, so the time is derived from the episode's number: ep07
    // gets 1007. That makes the order certain.
    c.exec("UPDATE episode_speakers SET created_at = 1000 + CAST(substr(episode_id, 3) AS INTEGER) "
           "WHERE episode_id LIKE 'ep%'");
  }
  const auto q = lib::review_queue(dir_);
  // 50 of the 60 are returned, newest first, so ep59 leads, ep10 closes and ep00 to ep09 are cut
  // off.
  ASSERT_EQ(q.review.size(), 50u);
  EXPECT_EQ(q.review.front().episode_id, "ep59");
  EXPECT_EQ(q.review.back().episode_id, "ep10");
  EXPECT_TRUE(q.persons.empty());

  // An older run of an episode leaves the queue even when it was identified:
  // here the re-run keeps the confirmed row in run 1 and the new run names nobody.
  test::TempDir other;
  auto c = lib::open_library(lib::library_path(other.path()));
  // Run 1: cluster 0 is confirmed and will survive the next run; cluster 1 will be replaced.
  lib::store_run(c, "ep", std::nullopt, std::nullopt,
                 {speaker(0, std::nullopt, std::nullopt, SpeakerState::Confirmed), speaker(1)});
  c.exec("UPDATE episode_speakers SET state = 'identified'");  // as a stale row would read
  c.exec("UPDATE episode_speakers SET state = 'confirmed' WHERE cluster = 0");
  lib::store_run(c, "ep", std::nullopt, std::nullopt, {speaker(1, std::nullopt, std::nullopt, SpeakerState::Unknown)});
  // The survivor of run 1 now has a state that would ask for review, so only its outdated run can
  // keep it out of the queue.
  c.exec("UPDATE episode_speakers SET state = 'identified' WHERE run = 1");
  EXPECT_TRUE(lib::review_queue(other.path()).review.empty());
  // Listing an episode also returns just its latest run, without the older row that was kept.
  const auto rows = lib::episode_rows(other.path(), "ep");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].run, 2);
  // An episode that was never stored gives an empty list, not an error.
  EXPECT_TRUE(lib::episode_rows(other.path(), "never").empty());
  EXPECT_EQ(json::write(lib::ReviewQueue{}), R"({"persons":[],"review":[]})");
}
