// The pipeline's steps after transcription: segment detection with its
// second download and recurrence, chapters with content spans, and the
// speakers step's naming call.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>
#include <future>
#include <stdexcept>

#include "errors.h"
#include "fingerprint.h"
#include "main_jobs.h"
#include "platform/crypto.h"
#include "spool/stages.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "speakers/diarize.h"
#include "support/audio.h"
#include "support/provider_stand_in.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "support/test_state.h"
#include "worker_steps.h"

using namespace quillfen;

namespace {

// The one rate for synthesis, WAV files and samples handed over directly; 20 s is 320,000 samples.
constexpr std::uint32_t kRate = 16000;

// The seed decides the content: the same seed and length give the same samples, which is how tests
// make two recordings share a stretch, while different seeds give unrelated audio.
std::vector<float> noise(double seconds, std::uint32_t seed) {
  return test::white_noise(static_cast<std::size_t>(seconds * kRate), seed, 0.3f);
}

std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Cue cue(double start, double end, std::string text) { return Cue{start, end, std::move(text), {}, {}}; }

// What one record_stage call was handed, kept in call order.
struct StageRow {
  std::string stage;
  processing::Usage usage;
};

// One job's detection over real files: the job's audio in its folder, an
// optional second copy served by a loopback publisher, the real decoder and
// probe, stage rows and log lines captured.
struct Detection {
  test::TempDir work;
  test::TempDir data;
  test::StandIn publisher;
  // Read when a request arrives, not when the route is set up, so a test can fill it after the
  // publisher has started.
  std::string second_copy;  // served at /ep.wav when not empty
  worker::SegmentStepInput input;
  // No test here waits between provider attempts.
  worker::SegmentStepServices services{[](std::chrono::milliseconds) { return true; }};
  std::vector<StageRow> rows;
  std::vector<std::string> phases;
  std::string log;

  // Builds a job that is ready to run. The feed's duration is not set here, so a test that wants
  // the second download has to set it. The route and the callbacks capture this object's address,
  // so a Detection must stay where it was built.
  explicit Detection(const std::vector<float>& job_audio, std::string episode_id = "ep-1") {
    publisher.get("/ep.wav", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(second_copy, "audio/wav");
    });
    publisher.start();
    const auto folder = worker::job_folder(work.path(), episode_id);
    std::filesystem::create_directories(folder);
    // The path must be set before set_job_audio, which writes the file there.
    input.audio.path = folder / "episode.audio";
    set_job_audio(job_audio);
    input.job_id = 7;
    input.episode_id = episode_id;
    input.episode.title = "An episode";
    input.episode.show = "The Show";
    input.episode.audio_url = publisher.url() + "/ep.wav";
    input.audio_duration = static_cast<double>(job_audio.size()) / kRate;
    input.run_settings = processing::bundled_presets();
    input.data_dir = data.path();
    input.work_dir = work.path();
    // Without this the step would hold its default delay around the second download.
    services.self_diff_delay = std::chrono::milliseconds(0);
    services.set_phase = [this](std::string_view p) { phases.emplace_back(p); };
    services.record_stage = [this](std::int64_t, std::string_view stage, const processing::Stage&,
                                   const processing::Usage& u) { rows.push_back({std::string(stage), u}); };
  }

  // Replaces the file and brings hash, size and duration into line with it. Tests that overwrite
  // the file directly leave those three at their old values, and set the duration themselves where
  // it matters.
  void set_job_audio(const std::vector<float>& samples) {
    test::write_wav(input.audio.path, samples, kRate);
    const std::string bytes = file_bytes(input.audio.path);
    input.audio.sha256 = crypto::sha256_hex(bytes);
    input.audio.size = bytes.size();
    input.audio_duration = static_cast<double>(samples.size()) / kRate;
  }

  // The copy goes through the same WAV writer and rate as the job's audio, so the two differ just
  // where their samples do.
  void serve(const std::vector<float>& samples) {
    const auto p = data / "copy.wav";
    test::write_wav(p, samples, kRate);
    second_copy = file_bytes(p);
  }

  // Rebuilds the path of the second download's working folder, so that a test can check it is gone
  // after the run.
  std::filesystem::path self_diff_folder() const {
    return input.work_dir / "work" / (os::safe_name(input.episode_id) + "-selfdiff");
  }

  // Starts with no samples, so detection has to decode the job's file itself.
  worker::SegmentStepResult run() {
    std::optional<DecodedAudio> samples;
    return run(samples);
  }
  // The log is emptied first, so logged() answers for the latest run alone, even when a test runs
  // the same Detection several times. Debug level is needed for the detail lines the tests look
  // for.
  worker::SegmentStepResult run(std::optional<DecodedAudio>& samples) {
    log.clear();
    log::init(*log::Filter::parse("quillfen=debug"), false);
    log::capture(&log);
    // A destructor, because detect_segments may throw, as with a refused classification; the
    // capture must not go on pointing at this log after that.
    struct Restore {
      ~Restore() { log::capture(nullptr); }
    } restore;
    return worker::detect_segments(input, samples, services);
  }

  bool logged(std::string_view text) const { return log.find(text) != std::string::npos; }
};

}  // namespace

TEST(SegmentStep, SelfDifferencingAgainstASecondDownload) {
  // Frame-aligned (0.064 s) stretches, so the noise's marks line up.
  const auto base = join({noise(32, 1), noise(32, 2)});
  // 32 s is 500 frames and 6.4 s is 100, so the insert moves the second stretch by whole frames.
  // The lengths are 64 s for base and 70.4 s with the insert.
  const auto with_insert = join({noise(32, 1), noise(6.4, 9), noise(32, 2)});
  struct Case {
    std::string name;
    std::vector<float> job, copy;
    std::optional<double> feed;  // the feed's duration; the job's own when unset
    bool identical;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"job holds what the copy lacks", with_insert, base, 64.0, false, {": self-differencing episode=ep-1 found=1"},
       {"LIGHTER"}, true},
      {"copy is longer than the job's audio", base, with_insert, 70.4, false, {"appears LIGHTER", "extra_seconds="},
       {": self-differencing "}, true},
      {"byte-identical copy", base, {}, 70.0, true, {"self-diff fetch was byte-identical to the primary"}, {}, true},
      {"difference of exactly 5 s", base, base, 69.0, false, {}, {"self-diff"}, false},
      {"feed duration 0", base, base, 0.0, false, {}, {"self-diff"}, false},
      {"no feed duration", base, base, std::nullopt, false, {}, {"self-diff"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Detection d(c.job);
    // The bytes are read before the run, since detection removes the job's audio when it finishes.
    if (c.identical) {
      d.second_copy = file_bytes(d.input.audio.path);
    } else {
      d.serve(c.copy);
    }
    // The gap between this and the job's own length decides on a second download. 64 against 70.4
    // is 6.4 s and fetches, and so does 70 against 64; 69 against 64 is exactly 5 s and does not.
    // A feed duration of 0 or none means there is nothing to compare.
    d.input.episode.duration = c.feed;
    const auto result = d.run();
    for (const auto& l : c.lines) EXPECT_TRUE(d.logged(l)) << l << "\n" << d.log;
    for (const auto& l : c.absent) EXPECT_FALSE(d.logged(l)) << l << "\n" << d.log;
    // One request at most: the copy is fetched once, and the cases that skip it never reach the
    // publisher.
    EXPECT_EQ(d.publisher.requests().size(), c.fetched ? 1u : 0u);
    if (c.fetched) {
      const auto r = d.publisher.requests().at(0);
      // The suffix marks the second download apart from an ordinary one in the publisher's
      // requests.
      EXPECT_TRUE(r.header("user-agent").ends_with(" SelfDiffProbe/1")) << r.header("user-agent");
    }
    EXPECT_FALSE(std::filesystem::exists(d.self_diff_folder()));
  }
}

TEST(SegmentStep, AFailedSecondDownloadLeavesItsFolderAndGoesOn) {
  Detection d(noise(20, 1));
  // 40 s against 20 s of audio is well past the 5 s gap, so the download is attempted.
  d.input.episode.duration = 40.0;
  // A loopback port where no server is expected, so the connection itself fails rather than
  // getting an HTTP error.
  d.input.episode.audio_url = "http://127.0.0.1:9/missing.wav";
  const auto result = d.run();
  EXPECT_TRUE(d.logged("self-diff fetch failed; skipping")) << d.log;
  // The failure costs just the comparison: classification still runs and records its row.
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0].stage, "classification");

  // A private-feed episode's copy goes with its stored login; its failure
  // is worded as every private download's.
  Detection p(noise(20, 1));
  p.input.episode.duration = 40.0;
  // The publisher has a route for /ep.wav alone, so this path is answered with 404.
  p.input.episode.audio_url = p.publisher.url() + "/missing.wav";
  // The login is scoped to a host and port, which here are those of the audio URL; that is why the
  // header goes out with the request.
  p.input.episode.feed_login = private_feeds::FeedLoginScope{
      "sub", "127.0.0.1", "Basic dTpw", false, static_cast<std::uint16_t>(p.publisher.port())};
  p.run();
  EXPECT_TRUE(p.logged("self-diff fetch failed; skipping")) << p.log;
  EXPECT_TRUE(p.logged("private feed audio: the server answered HTTP 404")) << p.log;
  // A 404 is not tried again. The assertion also guards the indexing below.
  ASSERT_EQ(p.publisher.requests().size(), 1u);
  EXPECT_EQ(p.publisher.requests()[0].header("authorization"), "Basic dTpw");
  EXPECT_TRUE(p.publisher.requests()[0].header("user-agent").ends_with(" SelfDiffProbe/1"));
  // The credential must not show up in the log, not even at debug level.
  EXPECT_FALSE(p.logged("dTpw")) << p.log;
}

TEST(SegmentStep, LocalStageRowTheIndexAndTheAudioFileGone) {
  const auto samples = noise(20, 3);
  Detection d(samples);
  d.input.episode.show.reset();  // indexed under "unknown-show"
  const auto result = d.run();

  EXPECT_EQ(d.phases, (std::vector<std::string>{"detecting segments"}));
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0].stage, "classification");
  // The bundled presets classify locally, so there are no requests or tokens to count, but the row
  // still carries the seconds of audio processed.
  EXPECT_EQ(d.rows[0].usage.requests, 0u);
  EXPECT_EQ(d.rows[0].usage.input_tokens, 0u);
  EXPECT_DOUBLE_EQ(d.rows[0].usage.audio_seconds, 20.0);
  // The step deletes the job's audio once it is done, so a test that runs again must put the file
  // back first.
  EXPECT_FALSE(std::filesystem::exists(d.input.audio.path));
  EXPECT_TRUE(d.logged("recurrence")) << d.log;
  EXPECT_TRUE(d.logged("found=0")) << d.log;

  const auto index = fingerprint::load_show_index(d.work.path(), "unknown-show");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0].episode_id, "ep-1");
  EXPECT_DOUBLE_EQ(index[0].duration, 20.0);
  // The job's own file is gone by now, so the same samples are written again and decoded the same
  // way. The index must hold exactly those marks thinned by 8, a finer sample than the shared
  // summary's 32.
  test::write_wav(d.data / "again.wav", samples, kRate);
  const auto decoded = audio::decode_to_samples(d.data / "again.wav");
  const auto marks = fingerprint::compute_marks(decoded.samples, decoded.sample_rate, fingerprint::kStandardParams);
  EXPECT_EQ(index[0].marks, fingerprint::to_pairs(fingerprint::sample_marks(marks, 8)));
  EXPECT_TRUE(result.embedded_chapters.empty());
  EXPECT_FALSE(result.compact_fingerprint.has_value());  // sharing is off
}

TEST(SegmentStep, RecurrenceWithEarlierEpisodesButNotWithItself) {
  // 51.2 s is 800 whole frames, so what follows the intro starts on a frame boundary in both
  // episodes.
  const auto intro = noise(51.2, 77);
  // Shared by all the runs below, because the show's index lives under the work folder; each
  // Detection's own folder would start with an empty index.
  test::TempDir work;
  auto run = [&](const std::string& id, const std::vector<float>& audio) {
    Detection d(audio, id);
    // The constructor has already written the audio under the Detection's own folder. Work folder,
    // job folder and path are therefore moved first, and then set_job_audio writes the file again
    // in the shared place.
    d.input.work_dir = work.path();
    std::filesystem::create_directories(worker::job_folder(work.path(), id));
    d.input.audio.path = worker::job_folder(work.path(), id) / "episode.audio";
    d.set_job_audio(audio);
    d.run();
    return d.log;
  };
  const auto a = join({intro, noise(100, 1)});
  EXPECT_NE(run("ep-a", a).find(": recurrence episode=ep-a found=0"), std::string::npos);
  // Re-processing an episode: its own earlier entry is no recurrence.
  const std::string again = run("ep-a", a);
  EXPECT_NE(again.find(": recurrence episode=ep-a found=0"), std::string::npos) << again;
  // The same intro with a different remainder, so a match can come from the intro alone and the
  // count must not be 0.
  const std::string b = run("ep-b", join({intro, noise(100, 2)}));
  EXPECT_NE(b.find(": recurrence episode=ep-b found="), std::string::npos) << b;
  EXPECT_EQ(b.find(": recurrence episode=ep-b found=0"), std::string::npos) << b;
  const auto index = fingerprint::load_show_index(work.path(), "The Show");
  // Three runs leave two entries: the second run of ep-a replaced its entry instead of adding
  // another.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].episode_id, "ep-a");
  EXPECT_EQ(index[1].episode_id, "ep-b");
  // A fresh episode of the same show that matches nothing.
  EXPECT_NE(run("ep-c", noise(30, 5)).find(": recurrence episode=ep-c found=0"), std::string::npos);
}

TEST(SegmentStep, DecodingFailureGivesTranscriptOnlyDetection) {
  Detection d(noise(5, 1));
  std::ofstream(d.input.audio.path, std::ios::trunc) << "not audio at all";
  // The constructor gave 5 s, which would put all the cues past the end of the episode.
  d.input.audio_duration = 120;
  d.input.cues = {cue(60, 65, "This episode is brought to you by Acme"), cue(80, 85, "Go to acme dot com slash deal"),
                  cue(95, 98, "We're back")};
  // The stored filter allows just Intro. If it were applied here the sponsor candidates would
  // disappear, so the comparison with phrase_pass below shows that it is not.
  d.input.account_mode = true;
  std::ofstream(d.data / "remote_config.json")
      << R"({"revision": 1, "config": {"segments": {"enabledKinds": ["Intro"]}}})";
  const auto result = d.run();
  EXPECT_TRUE(d.logged("could not decode audio for segment detection; transcript-only")) << d.log;
  EXPECT_FALSE(d.logged("recurrence")) << d.log;
  // The phrase candidates as they are: no kind filter, no local classification.
  EXPECT_EQ(result.segments, segments::phrase_pass(d.input.cues, d.input.episode.show));
  EXPECT_FALSE(result.segments.empty());
  // Without decoded samples there are no marks, so the episode does not enter the show's index.
  EXPECT_TRUE(fingerprint::load_show_index(d.work.path(), "The Show").empty());
  ASSERT_EQ(d.rows.size(), 1u);
}

TEST(SegmentStep, AccountModeKindFilter) {
  const std::vector<Cue> cues = {cue(60, 65, "This episode is brought to you by Acme"),
                                 cue(80, 85, "Go to acme dot com slash deal"), cue(95, 98, "We're back"),
                                 cue(100, 110, "So anyway, where were we with the story today")};
  // Runs detection on the same noise and cues each time, so two results can differ just through
  // account mode and the stored filter. An empty name writes no file at all.
  auto kinds = [&](bool account, std::string enabled) {
    Detection d(noise(120, 4));
    d.input.cues = cues;
    d.input.account_mode = account;
    if (!enabled.empty()) {
      std::ofstream(d.data / "remote_config.json")
          << R"({"revision": 1, "config": {"segments": {"enabledKinds": [")" + enabled + R"("]}}})";
    }
    std::vector<segments::Kind> out;
    for (const auto& s : d.run().segments) out.push_back(s.kind);
    return out;
  };
  // The filter file is there, but outside account mode it is not consulted; this is the unfiltered
  // list the last check compares with.
  const auto all = kinds(false, "SponsorRead");
  ASSERT_NE(std::find(all.begin(), all.end(), segments::Kind::sponsor_read), all.end());
  for (auto k : kinds(true, "SponsorRead")) EXPECT_EQ(k, segments::Kind::sponsor_read);
  // The loop above would also pass on an empty list, so this makes sure that something was kept.
  EXPECT_FALSE(kinds(true, "SponsorRead").empty());
  EXPECT_TRUE(kinds(true, "sponsorRead").empty());
  EXPECT_EQ(kinds(true, ""), all);
}

TEST(SegmentStep, EmbeddedChaptersAndTheSponsorBoost) {
  Detection d(noise(20, 8));
  // The job's audio as a Matroska file carrying two chapters.
  const auto wav = d.data / "plain.wav";
  test::write_wav(wav, noise(20, 8), kRate);
  // With a timebase of 1/1000 the marks are milliseconds: START=10000 and END=20000 give the
  // chapter from 10 to 20 s expected below.
  std::ofstream(d.data / "meta.txt") << ";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=10000\ntitle=Opening\n"
                                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=10000\nEND=20000\n"
                                        "title=BROUGHT TO YOU BY Acme\n";
  const auto mka = d.data / "chapters.mka";
  process::Options ff;
  ff.program = "ffmpeg";
  // Input 0 is the audio and input 1 the metadata text; both map options name input 1, so the
  // chapters come from the text file.
  ff.args = {"-v", "error", "-y", "-i", wav.string(), "-i", (d.data / "meta.txt").string(), "-map_metadata", "1",
             "-map_chapters", "1", "-c:a", "flac", mka.string()};
  // The test needs a working ffmpeg on the path and stops here without one.
  ASSERT_TRUE(process::run(ff).success());
  // 12 to 16 s lies inside the second chapter, 10 to 20 s, and this overlap is what lets the
  // candidate be boosted.
  d.input.cues = {cue(12, 16, "This episode is brought to you by Acme")};

  struct Case {
    std::vector<std::string> patterns;
    bool boosted;
  };
  // The lower-case pattern has to match a title written mostly in capitals, so the comparison
  // ignores case. With no patterns the chapters are still returned, but nothing is boosted.
  for (const auto& c : std::vector<Case>{{{"brought to you by"}, true}, {{"", ""}, false}, {{}, false}}) {
    // Each run deletes the audio, so the chaptered file is copied in again for every case.
    std::filesystem::copy_file(mka, d.input.audio.path, std::filesystem::copy_options::overwrite_existing);
    d.input.run_settings.classification_policy.sponsor_chapter_patterns = c.patterns;
    const auto result = d.run();
    ASSERT_EQ(result.embedded_chapters.size(), 2u);
    EXPECT_EQ(result.embedded_chapters[1], (worker::EmbeddedChapter{"BROUGHT TO YOU BY Acme", 10, 20}));
    EXPECT_EQ(d.logged("boosted candidates overlapping sponsor-named embedded chapters episode=ep-1 matched=1"),
              c.boosted)
        << d.log;
  }

  // A plain WAV has no chapters, and a probe that is not there gives none.
  Detection plain(noise(20, 8));
  // A missing probe program must not fail the step; it just yields no chapters.
  plain.services.probe_program = "/nonexistent/ffprobe";
  EXPECT_TRUE(plain.run().embedded_chapters.empty());
  EXPECT_FALSE(plain.logged("boosted")) << plain.log;
}

TEST(SegmentStep, RemoteClassification) {
  // A chat completion whose content is itself JSON, with an empty segment list. The token counts
  // of 10 and 2 are there to be found again in the stage row.
  const std::string answer =
      nlohmann::json{{"choices", {{{"message", {{"content", R"({"segments": []})"}}}}}},
                     {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}}
          .dump();
  auto remote = [](Detection& d, const std::string& url) {
    d.input.run_settings = processing::bundled_presets();
    d.input.run_settings.providers = {processing::Provider{"p1", url, false, {}}};
    d.input.run_settings.classification = processing::Stage{"p1", "gpt-test", {}};
    processing::save_settings(d.data.path(), d.input.run_settings);
    processing::store_provider_key(d.data.path(), "p1", "sk-test");
    d.services.sleep = [](std::chrono::milliseconds) { return true; };
  };
  {
    // A decoding failure still classifies remotely, from the phrase candidates.
    test::ProviderStandIn provider({test::ScriptedReply(200, answer)});
    Detection d(noise(5, 1));
    remote(d, provider.url() + "/v1/");
    std::ofstream(d.input.audio.path, std::ios::trunc) << "not audio";
    d.input.audio_duration = 120;
    d.input.cues = {cue(60, 65, "This episode is brought to you by Acme")};
    const auto result = d.run();
    EXPECT_TRUE(d.logged("transcript-only")) << d.log;
    ASSERT_EQ(provider.requests().size(), 1u);
    // The cue's text in the request body shows that the candidates reach the provider even though
    // there was no audio to work with.
    EXPECT_NE(provider.requests()[0].body.find("brought to you by Acme"), std::string::npos);
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0].usage.requests, 1u);
    // Taken from the provider's own prompt_tokens in the reply.
    EXPECT_EQ(d.rows[0].usage.input_tokens, 10u);
  }
  {
    // A refused classification ends the job: no row, the audio kept.
    test::ProviderStandIn provider({test::ScriptedReply(400, R"({"error": "bad"})")});
    Detection d(noise(5, 1));
    remote(d, provider.url() + "/v1/");
    // The provider's 400 comes out of detect_segments as an exception, before a row is recorded
    // and before the audio is removed.
    EXPECT_ANY_THROW(d.run());
    EXPECT_TRUE(d.rows.empty());
    EXPECT_TRUE(std::filesystem::exists(d.input.audio.path));
  }
}

TEST(SegmentStep, SharedFingerprintSummaryWhenSharingIsOn) {
  Detection d(noise(20, 6));
  d.input.share_to_account = true;
  const auto result = d.run();
  ASSERT_TRUE(result.compact_fingerprint.has_value());
  EXPECT_EQ((*result.compact_fingerprint)["audioSha256"], d.input.audio.sha256);
  // 20 s of audio yields few marks, so the summary stays at 32 and does not have to thin further.
  EXPECT_EQ((*result.compact_fingerprint)["thinning"], 32);
}

// What the job started beside its decode is taken when it is there: the
// probe's chapters (even with no probe program to run now), and the marks
// when they were computed on as many samples as detection sees; the marks
// are released afterwards.
TEST(SegmentStep, TakesWhatTheDecodeStartedBesideIt) {
  const auto audio = noise(20, 6);
  const auto own = fingerprint::compute_marks(audio, kRate, fingerprint::kStandardParams);
  const auto other = fingerprint::compute_marks(noise(20, 9), kRate, fingerprint::kStandardParams);
  // If the two sets were equal, the cases below could not tell which one detection had used.
  ASSERT_FALSE(own == other);
  // The summary is how a test sees which marks were used, since the carried ones are released
  // during the run.
  auto summary = [](const std::vector<fingerprint::Mark>& marks, const Detection& d) {
    return worker::fingerprint_summary(marks, d.input.audio_duration, d.input.audio.sha256);
  };
  struct Case {
    const char* name;
    const std::vector<fingerprint::Mark>* marks;  // none: no marks carried
    // With 320,000 samples a delta of 1 claims 320,001. The counts then disagree, so detection
    // computes marks from the samples it was given.
    std::size_t count_delta;                      // marks_samples minus the samples' count
    const std::vector<fingerprint::Mark>* expected;
    bool chapters_fail;
  } cases[] = {
      {"the decode's own marks", &own, 0, &own, false},
      {"marks carried for as many samples are taken as they are", &other, 0, &other, false},
      {"marks of another count are not taken", &other, 1, &own, false},
      {"no marks carried", nullptr, 0, &own, false},
      {"a probe that failed gives no chapters", &own, 0, &own, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Detection d(audio);
    d.input.share_to_account = true;
    // No probe can run, so a chapter named "Opening" can come just from the future carried along.
    d.services.probe_program = "/nonexistent/ffprobe";
    worker::BesideDecode beside;
    // The promise is settled before its future is handed over, so detection does not wait on it. A
    // stored exception is thrown again when the future is read, and detection must turn that into
    // an empty chapter list.
    std::promise<std::vector<worker::EmbeddedChapter>> probed;
    if (c.chapters_fail) {
      probed.set_exception(std::make_exception_ptr(std::runtime_error("no probe")));
    } else {
      probed.set_value({{"Opening", 0, 10}});
    }
    beside.chapters = probed.get_future();
    if (c.marks) beside.marks = *c.marks;
    beside.marks_samples = audio.size() + c.count_delta;
    // Passed by pointer: beside has to outlive the run, and detection empties its marks in place.
    d.input.beside_decode = &beside;
    // Samples are supplied, so the file is not decoded and the marks are computed on exactly this
    // audio. The caller's optional is empty afterwards.
    std::optional<DecodedAudio> samples = DecodedAudio{audio, kRate};
    const auto result = d.run(samples);
    if (c.chapters_fail) {
      EXPECT_TRUE(result.embedded_chapters.empty());
    } else {
      EXPECT_EQ(result.embedded_chapters, (std::vector<worker::EmbeddedChapter>{{"Opening", 0, 10}}));
    }
    ASSERT_TRUE(result.compact_fingerprint.has_value());
    EXPECT_TRUE(result.compact_fingerprint == summary(*c.expected, d)) << result.compact_fingerprint->dump();
    EXPECT_FALSE(beside.marks.has_value());
    EXPECT_FALSE(samples.has_value());
  }
}

TEST(SegmentStep, BoostsOverlappingCandidatesOnce) {
  struct Case {
    std::string name;
    double start, end, confidence;
    std::vector<std::pair<double, double>> spans;
    double want;
  };
  // A boost adds 0.15: 0.5 becomes 0.65 and not 0.8 when two spans overlap, and 0.95 stops at 0.99
  // instead of reaching 1.1. Spans 0-10 and 20-30 share just an end point with 10-20 and do not
  // count.
  const std::vector<Case> cases = {
      {"two overlapping spans, one boost", 10, 20, 0.5, {{5, 12}, {18, 30}}, 0.65},
      {"capped", 10, 20, 0.95, {{0, 100}}, 0.99},
      {"touching is no overlap", 10, 20, 0.5, {{20, 30}, {0, 10}}, 0.5},
      {"no spans", 10, 20, 0.5, {}, 0.5},
  };
  for (const auto& c : cases) {
    std::vector<Segment> candidates = {
        Segment{segments::Kind::sponsor_read, segments::Source::transcript_pattern, c.start, c.end, c.confidence}};
    worker::boost_overlapping(candidates, c.spans, 0.15);
    EXPECT_NEAR(candidates[0].confidence, c.want, 1e-12) << c.name;
  }
}

// ---------------------------------------------------------------------------

TEST(ChapterStep, SuggestedChaptersTitlesAndContentSpans) {
  // 297 cues with 6-s pauses before 500 and 1000 s.
  std::vector<Cue> cues;
  // Each block has 99 cues of 4 s that start 5 s apart, so it ends 494 s after its start and the
  // next begins at 500 s multiples. The last cue ends at 1494, the duration passed below.
  for (int j = 0; j < 3; ++j)
    for (int k = 0; k < 99; ++k) cues.push_back(cue(500.0 * j + 5 * k, 500.0 * j + 5 * k + 4, "yeah I think so."));
  const auto policy = processing::default_classification_policy();
  const std::vector<Segment> none;
  const auto plain = worker::chapter_results({cues, none, false, 1494, "Ep", std::nullopt, policy});
  ASSERT_FALSE(plain.chapters.empty());
  EXPECT_TRUE(plain.suggested_chapters.empty());
  EXPECT_FALSE(plain.chapter_titles_usage.has_value());
  // Without ads the content is one span over the whole episode.
  ASSERT_EQ(plain.content_spans.size(), 1u);
  EXPECT_EQ(plain.content_spans[0].start_time, 0);
  EXPECT_EQ(plain.content_spans[0].end_time, 1494);

  // The flag says that the episode brings its own chapters. The same computed list then goes to
  // suggested_chapters, and chapters stays empty.
  const auto embedded = worker::chapter_results({cues, none, true, 1494, "Ep", std::nullopt, policy});
  EXPECT_TRUE(embedded.chapters.empty());
  EXPECT_EQ(embedded.suggested_chapters, plain.chapters);

  // A weak ad keeps no chapter out but splits the content.
  const std::vector<Segment> weak = {
      Segment{segments::Kind::ad_mid_roll, segments::Source::transcript_pattern, 700, 760, 0.1}};
  const auto split = worker::chapter_results({cues, weak, false, 1494, "Ep", std::nullopt, policy});
  EXPECT_EQ(split.chapters.size(), plain.chapters.size());
  // The ad from 700 to 760 leaves 0-700 and 760-1494. Its confidence of 0.1 does not matter for
  // the spans.
  ASSERT_EQ(split.content_spans.size(), 2u);
  EXPECT_EQ(split.content_spans[1].start_time, 760);

  const auto short_ep = worker::chapter_results({{cue(0, 1, "a")}, none, false, 100, "Ep", std::nullopt, policy});
  EXPECT_TRUE(short_ep.chapters.empty());
  EXPECT_EQ(short_ep.no_chapters_reason, "fewer than two cues");
}

TEST(ChapterStep, TitlingTitle) {
  EXPECT_EQ(worker::titling_title(""), std::nullopt);
  // This exact lower-case text counts as no title, while the capitalised form on the next check is
  // kept, so the comparison respects case.
  EXPECT_EQ(worker::titling_title("proxy fetch"), std::nullopt);
  EXPECT_EQ(worker::titling_title("Proxy fetch"), "Proxy fetch");
  EXPECT_EQ(worker::titling_title("Episode 4"), "Episode 4");
}

// ---------------------------------------------------------------------------

TEST(SpeakersNaming, TheNamingStageLabelsEverySpeaker) {
  test::TestState st;
  device::Episode episode;
  episode.id = "ep-1";
  episode.title = "An episode";
  const processing::Processing settings = processing::bundled_presets();
  auto name = worker::naming_service(*st, episode, settings);

  speakers::stage::StepState state;
  state.episode_id = "ep-1";
  speakers::diarize::DiarizationResult diarization;
  // Start, end and speaker index. The first cue, 1 to 30 s, falls in speaker 0's turn and the
  // second, 45 to 80 s, in speaker 1's, which is what ties each cue to a name below.
  diarization.turns = {{0, 40, 0}, {40, 90, 1}};
  // One entry for each speaker, but with no voice embedding, so the names cannot rest on a known
  // voice.
  diarization.embeddings = {std::nullopt, std::nullopt};
  diarization.consistency = {0, 0};
  const std::vector<Cue> cues = {cue(1, 30, "Hello and welcome to the show"), cue(45, 80, "Thanks for having me")};
  const auto* preset = speakers::diarize::find_preset("pyannote-titanet-small");
  ASSERT_NE(preset, nullptr);
  const auto labels = name(speakers::stage::StepNamingInput{state, cues, diarization, 90, *preset});
  // Each speaker gets a name of its own even though neither is introduced in the cues, and the
  // empty usage shows that no provider was asked.
  ASSERT_EQ(labels.names.size(), 2u);
  ASSERT_EQ(labels.cues.size(), 2u);
  EXPECT_EQ(labels.cues[0].speaker, labels.names[0]);
  EXPECT_EQ(labels.cues[1].speaker, labels.names[1]);
  EXPECT_NE(labels.names[0], labels.names[1]);
  EXPECT_EQ(labels.usage, processing::Usage{});
}

// ---------------------------------------------------------------------------

TEST(AnalysisSteps, OnTheJobsApplicationState) {
  test::TestState st;
  AppState& s = *st;
  // The job is queued and claimed through the spool, so the stage rows below belong to a real job
  // id.
  s.spool.with([](Spool& sp) { spool::enqueue(sp, "ep-9", "T"); });
  const auto job = s.spool.with([](Spool& sp) { return spool::claim_next_job(sp); });
  ASSERT_TRUE(job.has_value());
  // A copy with its own current job id. Live jobs and the spool are shared between the copies: the
  // steps run on js, yet the test reads their phase and rows through s.
  AppState js = s;
  js.current_job_id = job->id;
  main::add_live_job(js, job->episode_id, job->title);

  device::Episode episode;
  episode.id = "ep-9";
  episode.title = "proxy fetch";
  episode.show = "The Show";
  processing::Processing settings = processing::bundled_presets();
  // This skips the speakers work, so there is no summary, but a diarization row is still written.
  settings.diarization.model = "none";

  // Sets up the audio afresh on each call, because the steps delete it. When the steps throw, the
  // checks after them and the return are not reached.
  auto run = [&](bool cancel) {
    const auto folder = worker::job_folder(s.config->work_dir(), "ep-9");
    std::filesystem::create_directories(folder);
    audio::DownloadedAudio got;
    got.path = folder / "episode.audio";
    test::write_wav(got.path, noise(40, 2), kRate);
    got.sha256 = crypto::sha256_hex(file_bytes(got.path));
    // The flag is in the database before the steps begin, so the point where they stop depends on
    // where they look for it.
    if (cancel) s.spool.with([](Spool& sp) { sp.db().exec("UPDATE jobs SET cancel_requested=1"); });
    std::optional<DecodedAudio> samples;
    const std::vector<Cue> cues = {cue(1, 5, "Hello there"), cue(20, 25, "This episode is brought to you by Acme")};
    auto result = worker::run_analysis_steps(js, worker::AnalysisInput{*job, episode, settings, got, cues, 40}, samples);
    EXPECT_FALSE(samples.has_value());
    EXPECT_FALSE(std::filesystem::exists(got.path));
    return result;
  };

  const auto result = run(false);
  EXPECT_EQ(result.cues.size(), 2u);
  EXPECT_FALSE(result.speakers_summary.has_value());
  // The 25 s is the end of the last cue, not the 40 s passed as the audio's duration.
  EXPECT_EQ(result.chapters.no_chapters_reason, "25s is too short to chapter (floor is 600s)");
  EXPECT_EQ(s.live_jobs.get(job->id)->phase, "titling chapters");
  const auto rows = s.spool.with([&](Spool& sp) { return spool::processing_stages(sp, job->id); });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["stage"], "diarization");
  EXPECT_EQ(rows[1]["stage"], "classification");
  EXPECT_EQ(fingerprint::load_show_index(s.config->work_dir(), "The Show").size(), 1u);

  // A cancel seen after the chapters ends the job with the rows written.
  EXPECT_THROW(run(true), JobCancelled);
  // The second run adds its own two rows to the first run's two. Four rows therefore show that
  // both stages had finished before the cancel took effect.
  EXPECT_EQ(s.spool.with([&](Spool& sp) { return spool::processing_stages(sp, job->id); }).size(), 4u);
}
