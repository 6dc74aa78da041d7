// The episode artifacts and the manifest end to end inside the process: the
// real router and server on loopback, a stand-in account, the real spool,
// cache folder and ffmpeg.
#include <httplib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "audio.h"
#include "fingerprint.h"
#include "platform/crypto.h"
#include "platform/http_server.h"
#include "platform/os.h"
#include "proxy.h"
#include "proxy/artifacts.h"
#include "spool.h"
#include "support/audio.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

// Runs through the shell, so callers quote their paths. ASSERT leaves just this function: after a
// failure the calling test goes on without the output file.
void run_ffmpeg(const std::string& args) {
  const std::string command = "ffmpeg -nostdin -loglevel error -y " + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// An MP3 of pink noise; distinct seeds are distinct audio.
void make_noise(const fs::path& out, int seconds, int seed) {
  run_ffmpeg(fmt::format("-f lavfi -i anoisesrc=d={}:c=pink:seed={}:a=0.5 -ac 1 -ar 44100 -c:a libmp3lame \"{}\"",
                         seconds, seed, out.string()));
}

// The first line a shell command prints.
std::string first_line_of(const std::string& command) {
  // Gives an empty string when the command cannot be started or prints nothing, so callers that
  // depend on the result check for that.
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  if (!p) return out;
  // `c` is an int so that EOF stays distinct from a byte of 0xff.
  for (int c; (c = std::fgetc(p)) != EOF && c != '\n';) out += static_cast<char>(c);
  ::pclose(p);
  return out;
}

// Takes the hash from the system's tool, independent of the program's own hashing. The tool prints
// the hash, spaces and the name, so the part before the first space is kept.
std::string sha256sum(const fs::path& file) {
  const std::string line = first_line_of("sha256sum \"" + file.string() + "\"");
  return line.substr(0, line.find(' '));
}

// Landmark records of (hash, frame) pairs, little-endian.
std::string records(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& marks) {
  std::string out;
  for (auto [hash, frame] : marks) {
    for (std::uint32_t v : {hash, frame}) {
      // Lowest byte first: 70000, or 0x11170, becomes 70 11 01 00. A record is eight bytes, with
      // the hash in front.
      for (int b = 0; b < 4; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
    }
  }
  return out;
}

// The reverse of records(), for the frames alone. Text that is not strict base64 gives an empty
// list.
std::vector<std::uint32_t> frames_of(const std::string& b64) {
  const auto bytes = crypto::base64_decode_strict(b64);
  std::vector<std::uint32_t> frames;
  if (!bytes) return frames;
  // Stops at the last whole record; leftover bytes are passed over.
  for (std::size_t at = 0; at + 8 <= bytes->size(); at += 8) {
    std::uint32_t f = 0;
    // The frame is the second half of the record, hence the offset 4. Reading from the high byte
    // down rebuilds the number, and the cast keeps bytes above 0x7f from being sign-extended.
    for (int b = 3; b >= 0; --b) f = (f << 8) | static_cast<unsigned char>((*bytes)[at + 4 + b]);
    frames.push_back(f);
  }
  return frames;
}

// The keys of a JSON text's top-level object, in the order written.
std::vector<std::string> keys_in_order(const std::string& text) {
  std::vector<std::string> keys;
  // ordered_json keeps the order of the text; the plain json type would sort the keys and make the
  // check pointless.
  const auto object = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Ties the parts together: the account's handlers answer from known_ and results_, the state is
// pointed at that account, and get() goes through the real HTTP server. Tests set up the account
// with know() and account_result() and the disk with cache().
class Rig {
 public:
  // Account mode (user u1) with a stand-in account, or phone mode.
  explicit Rig(bool account_mode = true) {
    account_.get("/v1/companions/episodes/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the account server's threads while the test thread changes the maps.
      std::lock_guard lock(mutex_);
      const std::string id = req.matches[1];
      // An id not passed to know() cannot be resolved; the proxy then reports the episode as
      // unavailable in this account.
      if (!known_.count(id)) {
        res.status = 404;
        return;
      }
      res.set_content(
          nlohmann::json{{"id", id}, {"title", "T"}, {"audioURL", "https://pub.example/" + id + ".mp3"}}.dump(),
          "application/json");
    });
    // The account's processing result for an id, or 404 when the test has set none.
    account_.get("/v1/companions/results/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto it = results_.find(req.matches[1]);
      if (it == results_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second.dump(), "application/json");
    });
    // Started after its routes are in place and before its URL is read for the options.
    account_.start();
    test::TestStateOptions options;
    // Without these two options the state is in phone mode and has no account to ask.
    if (account_mode) {
      options.account_api_base = account_.url();
      options.account_user_id = "u1";
    }
    ts_ = std::make_unique<test::TestState>(options);
    server_ = std::make_unique<http::Server>(api::build_router(**ts_, "127.0.0.1"), http::ServerOptions{});
    // Port 0 lets the system choose a free port, which get() reads back, so parallel test runs do
    // not collide.
    server_->bind("127.0.0.1:0");
    server_->start();
  }
  // The proxy is stopped while the server and the state still exist. The members then go in
  // reverse order: server, state, account, and last the maps its handlers read.
  ~Rig() {
    (*ts_)->proxy->stop();
    server_->stop();
  }

  httplib::Result get(const std::string& target, httplib::Headers headers = {}) const {
    // A client of its own per call, so that several threads may call get() at once.
    httplib::Client c("127.0.0.1", server_->port());
    // A request may run ffmpeg before it answers, hence the long limit.
    c.set_read_timeout(120, 0);
    return c.Get(target.c_str(), headers);
  }

  void know(const std::string& id) {
    std::lock_guard lock(mutex_);
    known_.insert(id);
  }
  // Replaces an earlier document of the same id, which lets one test change the account's answer
  // between requests.
  void account_result(const std::string& id, nlohmann::json doc) {
    std::lock_guard lock(mutex_);
    results_[id] = std::move(doc);
  }
  // Counts requests whose path begins with `prefix`; "/" counts them all.
  std::size_t account_requests(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : account_.requests()) n += r.path.rfind(prefix, 0) == 0;
    return n;
  }

  // A path without extension; the audio, the fingerprint and other files of the entry are named
  // from it.
  fs::path base(const std::string& id) const { return proxy::cache_base_path(**ts_, id); }
  // Caches `audio` (a file's bytes) as the entry of `id`.
  proxy::CacheMeta cache(const std::string& id, const fs::path& audio) {
    const fs::path b = base(id);
    fs::create_directories(b.parent_path());
    fs::copy_file(audio, proxy::with_extension(b, "audio"), fs::copy_options::overwrite_existing);
    proxy::CacheMeta m;
    m.episode_id = id;
    m.source_url = "https://pub.example/" + id + ".mp3";
    // Hash and size are taken from the file itself, since results are matched to the cached audio
    // by hash.
    m.sha256 = sha256sum(audio);
    m.size = fs::file_size(audio);
    m.fetched_at = m.last_fetch_at = 1000;
    m.content_type = "audio/mpeg";
    proxy::write_cache_meta(b, m);
    return m;
  }

  // A fresh MP3 of pink noise.
  fs::path noise(int seconds, int seed) const {
    // Length and seed are part of the name, so clips of one test do not overwrite each other.
    const fs::path out = tmp_.path() / fmt::format("noise-{}-{}.mp3", seconds, seed);
    make_noise(out, seconds, seed);
    return out;
  }

  AppState& state() { return **ts_; }
  const fs::path& dir() const { return tmp_.path(); }

 private:
  test::TempDir tmp_;
  std::mutex mutex_;
  std::set<std::string> known_;                   // guarded by mutex_
  std::map<std::string, nlohmann::json> results_;  // guarded by mutex_
  // Declared after the maps and before the state: it is destroyed while the maps still exist and
  // after the state that sends it requests.
  test::StandIn account_;
  std::unique_ptr<test::TestState> ts_;
  std::unique_ptr<http::Server> server_;
};

// A done job of `id` made from audio `sha`.
void store_done_job(AppState& state, const std::string& id, const spool::JobOutput& output,
                    const std::optional<std::string>& language = std::nullopt) {
  state.spool.with([&](Spool& s) {
    const auto job = spool::enqueue(s, id, "t");
    // Stores the output first; the job then needs the state 'done' for its results to be served.
    spool::mark_job_pending(s, job, output);
    if (language) spool::set_job_language(s, job, language);
    // Sets the state directly in the database, so no worker has to run.
    s.db().exec(fmt::format("UPDATE jobs SET state='done' WHERE id={}", job));
  });
}

// A small result with one cue and one chapter, but no segments, spans or landmarks. `sha` decides
// which cached audio it belongs to; a hash of other audio makes the proxy ignore it.
spool::JobOutput output_for(const std::string& sha) {
  spool::JobOutput out;
  out.engine = "e";
  out.cues = {Cue{0.0, 1.5, "hello", std::nullopt, std::nullopt}};
  out.audio_seconds = 5.0;
  out.audio_sha256 = sha;
  out.chapters = {Chapter{0.0, "Start"}};
  return out;
}

}  // namespace

TEST(ProxyArtifacts, LandmarkBytes) {
  // Decoding: canonical base64 of whole, non-empty records only.
  const std::string two = records({{7, 1}, {0xfffffffe, 70000}});
  const auto marks = proxy::decode_landmarks({{"landmarks", crypto::base64_encode(two)}});
  ASSERT_TRUE(marks);
  // The bytes hold hash then frame, but a Mark is written frame first: (7, 1) becomes {1, 7}.
  EXPECT_EQ(*marks, (std::vector<fingerprint::Mark>{{1, 7}, {70000, 0xfffffffe}}));
  // One entry per rule: strict base64, a length that is a multiple of 8 (7 bytes fail), at least
  // one record, a string value, the right key, and an object around it.
  const std::vector<nlohmann::json> refused = {
      {{"landmarks", "AAAAAAAAAAB="}},  // trailing bits set: not canonical
      {{"landmarks", "AAAAAAAAAA"}},    // no "=" completion
      {{"landmarks", crypto::base64_encode(std::string(7, 'x'))}},
      {{"landmarks", ""}},
      {{"landmarks", 5}},
      {{"other", crypto::base64_encode(two)}},
      nlohmann::json::array(),
  };
  for (const auto& v : refused) EXPECT_FALSE(proxy::decode_landmarks(v)) << v.dump();

  // Windows: [start, end) by frame × 0.064, thinned evenly to 128 at most.
  EXPECT_TRUE(proxy::span_landmarks(std::nullopt, 0, 100).is_null());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> many;
  // Frame f sits at f × 0.064 s, so 600 frames end at 38.4 s. The hash differs from the frame so
  // that mixing them up would show.
  for (std::uint32_t f = 0; f < 600; ++f) many.push_back({f * 3, f});
  const std::string bytes = records(many) + "xyz";  // a cut record is ignored
  const struct {
    std::uint32_t first, count;  // records of frames [first, first + count)
    // The step is the count divided by 128, rounded up, and kept is the count divided by the step,
    // rounded up. 129 records need step 2 and leave 65; 257 need step 3 and leave 86.
    std::size_t kept, step;
  } cases[] = {{0, 1, 1, 1}, {10, 128, 128, 1}, {10, 129, 65, 2}, {100, 256, 128, 2}, {100, 257, 86, 3}};
  for (const auto& c : cases) {
    // The end lies 1 ms before the next frame's time, which keeps rounding in the product from
    // letting that frame in.
    const double start = c.first * 0.064, end = (c.first + c.count) * 0.064 - 0.001;
    const auto out = proxy::span_landmarks(bytes, start, end);
    ASSERT_TRUE(out.is_string()) << c.count;
    const auto frames = frames_of(out.get<std::string>());
    ASSERT_EQ(frames.size(), c.kept) << c.count;
    // Thinning begins with the first record of the window: from 100 in steps of 3 come 100, 103,
    // 106.
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], c.first + i * c.step) << c.count;
  }
  // No record in the window gives null, not an empty string; the same holds for bytes shorter than
  // one record.
  EXPECT_TRUE(proxy::span_landmarks(bytes, 1000, 2000).is_null());
  EXPECT_TRUE(proxy::span_landmarks(std::string("short"), 0, 2000).is_null());
}

TEST(ProxyArtifacts, FingerprintComputedOnceThenStored) {
  Rig rig;
  rig.know("E");
  const fs::path clip = rig.noise(5, 1);
  const proxy::CacheMeta meta = rig.cache("E", clip);
  // Computed here with the same functions and the same parameters, as the reference for the marks
  // in the answer.
  const auto decoded = audio::decode_to_samples_in(clip, rig.dir());
  const auto expected = fingerprint::sample_marks(
      fingerprint::compute_marks(decoded.samples, decoded.sample_rate, fingerprint::kStandardParams), 8);
  // An empty reference would let the comparison of the marks pass without checking anything.
  ASSERT_FALSE(expected.empty());

  // ffmpeg behind a wrapper that records each run's arguments.
  const fs::path bin = rig.dir() / "bin";
  fs::create_directories(bin);
  const fs::path log = rig.dir() / "ffmpeg-runs.log";
  // Looked up before PATH changes; afterwards this would find the wrapper, which would then run
  // itself without end.
  const std::string real_ffmpeg = first_line_of("command -v ffmpeg");
  ASSERT_FALSE(real_ffmpeg.empty());
  // Appends one line per run and then becomes the real ffmpeg, so exit status and output are
  // unchanged.
  test::write_file(bin / "ffmpeg", fmt::format("#!/bin/sh\necho \"$@\" >> \"{}\"\nexec \"{}\" \"$@\"\n", log.string(),
                                               real_ffmpeg));
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  // Comes after the clip and the reference were made, so their ffmpeg runs are not in the log.
  test::ScopedEnv env({{"PATH", bin.string() + ":" + std::getenv("PATH")}});

  // Four at once: one decode; the others wait and read the file.
  std::vector<std::future<httplib::Result>> answers;
  // launch::async gives each request a thread of its own; a deferred one would not start until
  // get() and the four would not overlap.
  for (int i = 0; i < 4; ++i) answers.push_back(std::async(std::launch::async, [&] { return rig.get("/proxy/episodes/E/fingerprint"); }));
  std::vector<std::string> bodies;
  for (auto& a : answers) {
    auto r = a.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    bodies.push_back(r->body);
  }
  for (const auto& b : bodies) EXPECT_EQ(b, bodies.front());
  // The wrapper writes one line per run, so the newlines count the decodes.
  const auto decodes = [&] {
    const std::string runs = test::read_file(log);
    return std::count(runs.begin(), runs.end(), '\n');
  };
  const auto runs = test::read_file(log);
  EXPECT_EQ(decodes(), 1) << runs;
  // Its WAV sat in a folder of its own under the work directory, now gone.
  const fs::path scratch_parent = rig.state().config->work_dir() / "proxy";
  // The log holds the output path among the arguments, which shows where the WAV was written even
  // after its removal.
  EXPECT_NE(runs.find(scratch_parent.string() + "/tavro-decode-"), std::string::npos) << runs;
  for (const auto& e : fs::directory_iterator(scratch_parent)) {
    EXPECT_EQ(e.path().filename().string().rfind("tavro-decode-", 0), std::string::npos) << e.path();
  }
  // Nor was a WAV left beside the cached audio.
  EXPECT_FALSE(fs::exists(proxy::with_extension(rig.base("E"), "quillfen-decode.wav")));

  const nlohmann::json fp = nlohmann::json::parse(bodies.front());
  EXPECT_EQ(keys_in_order(bodies.front()),
            (std::vector<std::string>{"algorithm", "frameSeconds", "marks", "sha256", "size"}));
  EXPECT_EQ(fp["algorithm"], "quillfen-landmarks-v1");
  // Checked in the text, because parsing would hide how the number is written.
  EXPECT_NE(bodies.front().find(R"("frameSeconds":0.064,)"), std::string::npos);
  EXPECT_EQ(fp["sha256"], meta.sha256);
  EXPECT_EQ(fp["size"], meta.size);
  // The marks are those of the job worker's parameters, thinned by eight.
  ASSERT_EQ(fp["marks"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // A mark is written as [hash, frame], the order of the landmark bytes.
    EXPECT_EQ(fp["marks"][i], nlohmann::json::array({expected[i].hash, expected[i].frame})) << i;
  }
  const fs::path file = proxy::with_extension(rig.base("E"), "fingerprint");
  // The file holds the same bytes as the answer, so later requests can be served from it.
  EXPECT_EQ(test::read_file(file), bodies.front());

  // A stored file of this hash is answered as it stands, compact, extra keys
  // included, without decoding.
  test::write_file(file, fmt::format(" {{ \"sha256\" : \"{}\", \"zz\": [1, 2] , \"algorithm\":\"x\"}}\n", meta.sha256));
  // The stored file has no marks and carries an extra key, so the answer can only come from the
  // file. It is written compactly with sorted keys.
  auto r = rig.get("/proxy/episodes/E/fingerprint");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, fmt::format(R"({{"algorithm":"x","sha256":"{}","zz":[1,2]}})", meta.sha256));
  // Still the one decode from the beginning.
  EXPECT_EQ(decodes(), 1);

  // Files that do not serve are computed afresh and replaced.
  struct Bad {
    const char* what;
    std::function<void()> make;
  };
  // A stored file serves if it is a regular file, parses as JSON and names the hash of the cached
  // audio. Each entry breaks one of these.
  const std::vector<Bad> bad = {
      {"another hash", [&] { test::write_file(file, R"({"sha256":")" + std::string(64, 'f') + R"(","marks":[]})"); }},
      {"not JSON", [&] { test::write_file(file, "{\"sha256\":\"" + meta.sha256); }},
      {"no sha256", [&] { test::write_file(file, "[1,2]"); }},
      {"a FIFO",
       [&] {
         // Opening a FIFO for reading blocks until a writer comes, so reading without looking at
         // the file's type would hang the request.
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }},
  };
  for (const auto& b : bad) {
    b.make();
    r = rig.get("/proxy/episodes/E/fingerprint");
    ASSERT_TRUE(r) << b.what;
    EXPECT_EQ(r->status, 200) << b.what;
    EXPECT_EQ(r->body, bodies.front()) << b.what;
    // symlink_status looks at the name itself: the FIFO must have been replaced by a regular file,
    // not written into.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << b.what;
    EXPECT_EQ(test::read_file(file), bodies.front()) << b.what;
  }
}

TEST(ProxyArtifacts, WhereTheAudioIsNotAnswerable) {
  Rig rig;
  rig.know("E");
  // Resolved but not cached, any kind (the kind is not looked at yet).
  for (const char* kind : {"fingerprint", "segments", "transcript", "Segments"}) {
    auto r = rig.get(fmt::format("/proxy/episodes/E/{}", kind));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << kind;
    EXPECT_EQ(r->body, R"({"error":"audio not cached"})") << kind;
  }
  // Neither resolved nor cached: the resolution's answer.
  auto r = rig.get("/proxy/episodes/gone/fingerprint");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"episode unavailable in this account"})");

  // Cached junk with valid metadata: refused, the entry kept.
  const fs::path junk = rig.dir() / "junk.mp3";
  test::write_file(junk, std::string(4096, 'j'));
  // The id stays unknown to the account, so what follows also shows that a cached entry is enough
  // to get past the resolution.
  const proxy::CacheMeta meta = rig.cache("gone", junk);
  r = rig.get("/proxy/episodes/gone/fingerprint");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, R"({"error":"audio decoder unavailable"})");
  // A failed decode must not throw away the download or change its metadata.
  EXPECT_EQ(proxy::read_cache_meta(rig.base("gone")), meta);
  // Nor is a failure stored, which a later request could take for a fingerprint.
  EXPECT_FALSE(fs::exists(proxy::with_extension(rig.base("gone"), "fingerprint")));

  // A page of another site cannot set a decode off.
  r = rig.get("/proxy/episodes/gone/fingerprint", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

TEST(ProxyArtifacts, ResultsOfExactlyTheCachedAudio) {
  Rig rig;
  rig.know("E");
  const fs::path clip = rig.noise(5, 2);
  const proxy::CacheMeta meta = rig.cache("E", clip);

  // 300 landmark records, one every 0.064 s from 0 to 19.2 s.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> marks;
  // Frame 299 is at 19.136 s. The records reach beyond the 5 s clip; the windows are cut from the
  // stored landmarks, not from the audio.
  for (std::uint32_t f = 0; f < 300; ++f) marks.push_back({1000 + f, f});
  spool::JobOutput out = output_for(meta.sha256);
  out.segments = {Segment{segments::Kind::ad_pre_roll, segments::Source::timing_heuristic, 0.0, 3.2, 0.9},
                  Segment{segments::Kind::sponsor_read, segments::Source::transcript_pattern, 6.4, 9.6, 0.8}};
  // This span starts where the first segment ends, at 3.2 s, so the record on the boundary must go
  // to exactly one of them.
  out.content_spans = {ContentSpan{3.2, 6.4, Verification::tavro, 0.7, 2}};
  out.classifier_version = "v9";
  out.fingerprint = nlohmann::json{{"landmarks", crypto::base64_encode(records(marks))}};
  store_done_job(rig.state(), "E", out, "de");

  auto r = rig.get("/proxy/episodes/E/segments");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(keys_in_order(r->body), (std::vector<std::string>{"audioBytes", "audioSha256", "canonicalDurationSec",
                                                              "classifierVersion", "contentSpans", "segments"}));
  const auto seg = nlohmann::json::parse(r->body);
  EXPECT_EQ(seg["audioBytes"], meta.size);
  EXPECT_EQ(seg["audioSha256"], meta.sha256);
  // The job's own audio_seconds, not the reach of the landmarks.
  EXPECT_EQ(seg["canonicalDurationSec"], 5.0);
  EXPECT_EQ(seg["classifierVersion"], "v9");
  ASSERT_EQ(seg["segments"].size(), 2u);
  const std::pair<double, double> windows[] = {{0.0, 3.2}, {6.4, 9.6}};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& s = seg["segments"][i];
    // The ids count the segments by position, from 0.
    EXPECT_EQ(s["id"], "tavro." + std::to_string(i));
    EXPECT_EQ(s["matchedBy"], "timestamp");
    EXPECT_EQ(s["fingerprintRef"], "/proxy/episodes/E/fingerprint");
    // The segment's kind is repeated under this key.
    EXPECT_EQ(s["fingerprintKnownAs"], s["kind"]);
    const auto frames = frames_of(s["landmarks"].get<std::string>());
    ASSERT_FALSE(frames.empty());
    for (auto f : frames) {
      EXPECT_GE(f * 0.064, windows[i].first);
      EXPECT_LT(f * 0.064, windows[i].second);
    }
    EXPECT_EQ(frames.size(), 50u);  // 3.2 s of records at 0.064 s, under 128
  }
  EXPECT_EQ(seg["segments"][1]["kind"], "sponsorRead");
  ASSERT_EQ(seg["contentSpans"].size(), 1u);
  const auto& span = seg["contentSpans"][0];
  EXPECT_EQ(span["id"], "tavro.content.0");
  // The span's source is the classifier version of the job.
  EXPECT_EQ(span["source"], "v9");
  EXPECT_EQ(span["verification"], "tavro");
  EXPECT_EQ(span["confirmations"], 2);
  // Frame 50 is at 3.2 s: the start of a window is included, and the same record was left out at
  // the end of the first segment.
  EXPECT_EQ(frames_of(span["landmarks"].get<std::string>()).front(), 50u);

  r = rig.get("/proxy/episodes/E/transcript");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(keys_in_order(r->body),
            (std::vector<std::string>{"audioDuration", "audioSha256", "chapters", "cues", "language"}));
  const auto tr = nlohmann::json::parse(r->body);
  EXPECT_EQ(tr["audioDuration"], 5.0);
  EXPECT_EQ(tr["cues"][0]["text"], "hello");
  EXPECT_EQ(tr["chapters"][0]["title"], "Start");
  EXPECT_EQ(tr["language"], "de");

  // Kinds are compared byte for byte.
  r = rig.get("/proxy/episodes/E/Segments");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"unknown result"})");

  // A result of other audio is not this audio's.
  rig.know("F");
  const fs::path other = rig.noise(2, 3);
  rig.cache("F", other);
  // The job is done, but its hash is not that of the cached clip, so its transcript must not be
  // served: its times would belong to other audio.
  store_done_job(rig.state(), "F", output_for(std::string(64, '0')));
  r = rig.get("/proxy/episodes/F/transcript");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"processing pending or cached audio hash differs"})");
}

TEST(ProxyArtifacts, AccountCopyAndSegmentsOnDemand) {
  Rig rig;
  // The account's recording lacks the ad inserted into the cached one.
  const auto show = test::speech(
      "Welcome back to the program. Today we talk about gardens, rivers and the long history of bread. "
      "Our guest has baked for thirty years and knows every kind of flour there is.");
  const auto ad = test::speech(
      "This episode is brought to you by Acme mattresses. Sleep better tonight, wake up rested, "
      "and save twenty percent on your first order at acme dot example.",
      16000, "en-us");
  ASSERT_FALSE(show.empty());
  ASSERT_FALSE(ad.empty());
  // 64333 samples, about 4.02 s in. The spoken show has to be longer than this, or the iterators
  // below would run past its end.
  const std::size_t cut = 16000 * 4 + 333;
  // The start of the show, the whole ad, then the rest of the show: everything after the cut is
  // later by the length of the ad.
  std::vector<float> with_ad(show.begin(), show.begin() + cut);
  with_ad.insert(with_ad.end(), ad.begin(), ad.end());
  with_ad.insert(with_ad.end(), show.begin() + cut, show.end());
  const fs::path cached = rig.dir() / "cached.wav", reference = rig.dir() / "reference.wav";
  test::write_wav(cached, with_ad);
  test::write_wav(reference, show);
  rig.know("E");
  const proxy::CacheMeta meta = rig.cache("E", cached);

  // Landmarks of the recording without the ad, in the role of the account's own processing.
  const auto ref = audio::decode_to_samples_in(reference, rig.dir());
  const auto ref_marks = fingerprint::compute_marks(ref.samples, ref.sample_rate, fingerprint::kStandardParams);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const auto& m : ref_marks) pairs.push_back({m.hash, static_cast<std::uint32_t>(m.frame)});
  // The hash differs from the cached audio's, so this document is a reference to align against and
  // not a result to pass on. It has to contain an ad segment for the search to take place.
  nlohmann::json doc = {{"audioSha256", std::string(64, 'e')},
                        {"segments", {{{"kind", "adMidRoll"}, {"startTime", 1.0}, {"endTime", 2.0}}}},
                        {"fingerprint", {{"landmarks", crypto::base64_encode(records(pairs))}}}};
  rig.account_result("E", doc);
  auto r = rig.get("/proxy/episodes/E/segments");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto seg = nlohmann::json::parse(r->body);
  EXPECT_EQ(seg["audioSha256"], meta.sha256);
  ASSERT_EQ(seg["segments"].size(), 1u) << r->body;
  // The kind follows from where the segment starts in the cached audio, not from the adMidRoll in
  // the document.
  EXPECT_EQ(seg["segments"][0]["kind"], "adPreRoll");  // it starts within 120 s
  EXPECT_EQ(seg["segments"][0]["source"], "selfAlignment");
  EXPECT_EQ(seg["segments"][0]["confidence"], 0.85);
  // The expected ad runs from the cut to the cut plus its own length. Alignment works on
  // landmarks, so 1.5 s of tolerance is allowed.
  EXPECT_NEAR(seg["segments"][0]["startTime"].get<double>(), cut / 16000.0, 1.5);
  EXPECT_NEAR(seg["segments"][0]["endTime"].get<double>(), (cut + ad.size()) / 16000.0, 1.5);

  // Without ads in the reference, or of the same audio: nothing.
  for (auto change : std::vector<std::function<void(nlohmann::json&)>>{
           [](nlohmann::json& d) { d["segments"][0]["kind"] = "intro"; },
           [&](nlohmann::json& d) { d["audioSha256"] = meta.sha256; },
           [](nlohmann::json& d) { d["fingerprint"]["landmarks"] = "AAAAAAAAAA=="; }}) {
    // Each change is made to a fresh copy, so they do not add up.
    nlohmann::json d = doc;
    change(d);
    // A document of the same hash is the account's copy, answered as sent.
    rig.account_result("E", d);
    r = rig.get("/proxy/episodes/E/segments");
    ASSERT_TRUE(r);
    seg = nlohmann::json::parse(r->body);
    // With the cached audio's hash the document is a result and its segments are passed on. The
    // other two changes leave nothing to align with, which gives an empty list and still a 200.
    if (d["audioSha256"] == meta.sha256) {
      EXPECT_EQ(seg["segments"], d["segments"]);
    } else {
      EXPECT_EQ(seg, (nlohmann::json{{"audioSha256", meta.sha256}, {"segments", nlohmann::json::array()}}));
    }
  }

  // The account's copy of this audio, and its duration in the manifest.
  doc = {{"audioSha256", meta.sha256},
         {"canonicalDurationSec", 1800},
         {"classifierVersion", 3},
         {"segments", nlohmann::json::array({{{"kind", "promo"}}})},
         {"language", "fr"},
         {"cues", nlohmann::json::array()}};
  rig.account_result("E", doc);
  r = rig.get("/proxy/episodes/E/manifest");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // The manifest writes the duration as a floating-point number, 1800.0, while the segments route
  // below passes on 1800 as it was sent.
  EXPECT_NE(r->body.find(R"("canonicalDurationSec":1800.0,)"), std::string::npos) << r->body;
  const auto m = nlohmann::json::parse(r->body);
  EXPECT_EQ(m["processed"], true);
  EXPECT_EQ(m["segments"], doc["segments"]);
  EXPECT_TRUE(m["contentSpans"].is_null());
  // The account sent the number 3 and not a string, so the manifest gives null.
  EXPECT_TRUE(m["classifierVersion"].is_null());
  EXPECT_EQ(m["language"], "fr");
  EXPECT_EQ(m["transcriptRef"], "/proxy/episodes/E/transcript");
  r = rig.get("/proxy/episodes/E/segments");
  ASSERT_TRUE(r);
  // Compared as text to fix the key order and the number's form. The absent spans are null, and
  // the numeric classifierVersion is left out.
  EXPECT_EQ(r->body, fmt::format(R"({{"audioSha256":"{}","canonicalDurationSec":1800,"contentSpans":null,)"
                                 R"("segments":[{{"kind":"promo"}}]}})",
                                 meta.sha256));
}

TEST(ProxyArtifacts, SegmentsOnDemandAsksNothingOfAPhone) {
  Rig rig(false);
  const fs::path clip = rig.noise(2, 4);
  const proxy::CacheMeta meta = rig.cache("E", clip);  // the phone (port 9) never answers
  auto r = rig.get("/proxy/episodes/E/segments");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // With no local result and no account, the request still succeeds with an empty list.
  EXPECT_EQ(r->body, fmt::format(R"({{"audioSha256":"{}","segments":[]}})", meta.sha256));
  // The prefix "/" matches each path, so no request of any kind went to the account.
  EXPECT_EQ(rig.account_requests("/"), 0u);
}

TEST(ProxyArtifacts, Manifest) {
  Rig rig;
  rig.know("E");
  // The full key set in sorted order; it is the same for an episode that is not cached and for a
  // processed one.
  const std::vector<std::string> all_keys = {
      "audioBytes",  "audioSha256",    "audioUrl", "canonicalDurationSec", "canonicalEpisodeId", "classifierVersion",
      "complete",    "contentSpans",   "episodeId", "fingerprintRef",      "language",           "processed",
      "publisherUrl", "segments",      "segmentsRef", "sha256",            "size",               "transcriptRef"};

  // Resolved, not cached: the publisher's URL and nulls.
  rig.state().spool.with([](Spool& s) {
    // A job that failed is there for the episode but must not count as processed.
    const auto job = spool::enqueue(s, "E", "t");
    s.db().exec(fmt::format("UPDATE jobs SET state='failed' WHERE id={}", job));
  });
  // The header stores the wanted language as a side effect of the request. Blanks are trimmed and
  // capitals lowered: " AUTO " is stored as "auto".
  auto r = rig.get("/proxy/episodes/E/manifest", {{"x-tavro-language", " AUTO "}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(keys_in_order(r->body), all_keys);
  auto m = nlohmann::json::parse(r->body);
  EXPECT_EQ(m["complete"], false);
  EXPECT_EQ(m["processed"], false);
  EXPECT_EQ(m["publisherUrl"], "https://pub.example/E.mp3");
  EXPECT_EQ(m["audioUrl"], "/proxy/episodes/E/audio");
  EXPECT_EQ(m["episodeId"], "E");
  for (const char* k : {"audioBytes", "audioSha256", "size", "sha256", "canonicalEpisodeId", "segmentsRef",
                        "fingerprintRef", "transcriptRef", "segments", "contentSpans", "classifierVersion",
                        "canonicalDurationSec", "language"}) {
    // Reading a missing key of a non-const json object would also give null, so it is the key
    // check above that proves these are present.
    EXPECT_TRUE(m[k].is_null()) << k;
  }
  EXPECT_EQ(rig.state().spool.with([](Spool& s) { return spool::requested_language(s, "E"); }), "auto");

  // A cross-site page cannot store a language.
  r = rig.get("/proxy/episodes/E/manifest", {{"x-tavro-language", "de"}, {"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // The refusal comes before the header is stored, so the earlier value remains.
  EXPECT_EQ(rig.state().spool.with([](Spool& s) { return spool::requested_language(s, "E"); }), "auto");

  // Neither resolved nor cached: the resolution's answer.
  r = rig.get("/proxy/episodes/gone/manifest");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"episode unavailable in this account"})");

  // Cached under an id with a slash, processed locally, not resolvable.
  const fs::path clip = rig.noise(2, 5);
  const proxy::CacheMeta meta = rig.cache("a/b", clip);
  spool::JobOutput out = output_for(meta.sha256);
  out.audio_seconds = 0;
  out.segments = {Segment{segments::Kind::ad_pre_roll, segments::Source::timing_heuristic, 0.0, 1.0, 0.9}};
  store_done_job(rig.state(), "a/b", out);
  // The slash is sent as %2F; a plain one would split the id into two path segments.
  r = rig.get("/proxy/episodes/a%2Fb/manifest");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(keys_in_order(r->body), all_keys);
  m = nlohmann::json::parse(r->body);
  EXPECT_EQ(m["episodeId"], "a/b");
  EXPECT_EQ(m["canonicalEpisodeId"], "a/b");
  EXPECT_EQ(m["complete"], true);
  EXPECT_EQ(m["processed"], true);
  // The account does not know this id, so there is no publisher URL, yet the cached audio is
  // enough for a complete manifest.
  EXPECT_TRUE(m["publisherUrl"].is_null());
  EXPECT_EQ(m["audioBytes"], meta.size);
  EXPECT_EQ(m["sha256"], meta.sha256);
  EXPECT_TRUE(m["canonicalDurationSec"].is_null());  // 0 s is no duration
  // The references escape the id again so that a client can request them as they stand, while
  // episodeId holds the plain form.
  EXPECT_EQ(m["audioUrl"], "/proxy/episodes/a%2Fb/audio");
  EXPECT_EQ(m["fingerprintRef"], "/proxy/episodes/a%2Fb/fingerprint");
  EXPECT_EQ(m["segmentsRef"], "/proxy/episodes/a%2Fb/segments");
  EXPECT_EQ(m["transcriptRef"], "/proxy/episodes/a%2Fb/transcript");
  EXPECT_EQ(m["segments"][0]["fingerprintRef"], "/proxy/episodes/a%2Fb/fingerprint");
  EXPECT_EQ(m["segments"][0]["id"], "tavro.0");
  EXPECT_TRUE(m["segments"][0]["landmarks"].is_null());  // no fingerprint object
  // A processed episode without spans gives an empty list; null is for the case where nothing is
  // known about them.
  EXPECT_EQ(m["contentSpans"], nlohmann::json::array());

  // The episode page's in-process call answers as the route does without
  // headers.
  const auto direct = proxy::serve_episode_manifest(rig.state(), "a/b", {});
  EXPECT_EQ(direct.status, 200);
  // `r` still holds the manifest fetched over HTTP, so the two paths are compared byte for byte.
  EXPECT_EQ(direct.body, r->body);
  const auto segments = proxy::serve_episode_artifact(rig.state(), "a/b", "segments", {});
  EXPECT_EQ(segments.body, rig.get("/proxy/episodes/a%2Fb/segments")->body);
}
