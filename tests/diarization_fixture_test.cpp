// The daemon built with the diarization fixture's preset (quillfen-fixture),
// run as a user would: the model files come from a loopback hub, are checked
// against the preset's digests, and the real speech library diarizes the
// test voices in the daemon's own process.
#include <httplib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/sqlite.h"
#include "support/audio.h"
#include "support/daemon.h"
#include "support/diarization_fixture.h"
#include "support/speech.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"

using namespace quillfen;
namespace fs = std::filesystem;

namespace {

// Serves the fixture's files under their preset addresses; `damage` changes
// one byte of the named file (keeping its size, so only the digest can tell).
class FixtureHub {
 public:
  explicit FixtureHub(std::string damage = "") {
    const auto& preset = test::fixture_preset();
    for (const auto* f : {&preset.segmentation, &preset.embedding}) {
      std::string body = test::read_file(test::diarization_fixture_dir() / std::string(f->file));
      if (f->file == damage) body[body.size() / 2] ^= 0x01;
      const std::string path = "/" + std::string(f->repo) + "/resolve/" + std::string(f->revision) + "/" +
                               std::string(f->file);
      hub_.get(path, [body](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
      });
    }
    hub_.get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    hub_.start();
  }
  std::string url() const { return hub_.url(); }
  std::vector<test::Recorded> requests() const { return hub_.requests(); }

 private:
  test::StandIn hub_;
};

bool library_missing() { return !fs::exists(fs::path(QUILLFEN_FIXTURE_BINARY).parent_path() / "lib/libsherpa-onnx-c-api.so"); }

class DiarizationFixtureCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::diarization_fixture_missing()) GTEST_SKIP() << *why;
    if (library_missing()) GTEST_SKIP() << "speech library not installed (scripts/install-deps.sh)";
  }
  process::Result run(const std::vector<std::string>& args, const std::string& hub) {
    process::Options o;
    o.program = QUILLFEN_FIXTURE_BINARY;
    o.args = args;
    o.env = {{"ZADODIZEV_DATA_DIR", (dir / "data").string()},
             {"ZADODIZEV_MODELS_DIR", (dir / "models").string()},
             {"ZADODIZEV_HF_ENDPOINT", hub}};
    o.timeout = std::chrono::seconds(240);
    return process::run(o);
  }
  test::TempDir dir;
};

}  // namespace

TEST_F(DiarizationFixtureCommand, TwoVoicesAreFoundAndScored) {
  using test::Voice;
  test::write_wav(dir / "two.wav",
                  test::voices({{Voice::low, 17}, {Voice::high, 14}, {Voice::low, 13}, {Voice::high, 16}}));
  test::write_file(dir / "ref.json", R"({"turns": [
      {"start": 0, "end": 17, "speaker": "Ada"}, {"start": 17, "end": 31, "speaker": "Bo"},
      {"start": 31, "end": 44, "speaker": "Ada"}, {"start": 44, "end": 60, "speaker": "Bo"}]})");
  FixtureHub hub;
  // The report goes to a file: standard output also carries the log.
  auto r = run({"diarize", (dir / "two.wav").string(), "--model", "fixture-tones", "--ref",
                (dir / "ref.json").string(), "--output", (dir / "report.json").string()},
               hub.url());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto report = nlohmann::json::parse(test::read_file(dir / "report.json"));
  EXPECT_EQ(report["model"], "fixture-tones");
  EXPECT_EQ(report["speakers"], 2) << r.out;
  ASSERT_EQ(report["turns"], 4) << r.out;
  const double changes[] = {0, 17, 31, 44, 60};
  for (size_t i = 0; i < 4; ++i) {
    const auto& span = report["turnSpans"][i];  // [speaker, start, end]
    EXPECT_EQ(span[0], i % 2) << span;
    EXPECT_NEAR(span[1].get<double>(), changes[i], 0.5) << span;
    EXPECT_NEAR(span[2].get<double>(), changes[i + 1], 0.5) << span;
  }
  EXPECT_LT(report["der"]["der"].get<double>(), 0.02) << report["der"];
  EXPECT_EQ(report["der"]["mapping"], nlohmann::json::parse(R"([[0, "Ada"], [1, "Bo"]])"));
  EXPECT_EQ(report["der"]["refSpeakers"], 2);
  EXPECT_LT(report["crossSimilarity"][0][2].get<double>(), 0.5) << "the voices' prints stay apart";
  // Both files came from the hub once and are in place; a second run finds
  // them verified and asks for nothing.
  EXPECT_EQ(hub.requests().size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "models" / "diarization" / "segmentation.onnx"));
  EXPECT_TRUE(fs::exists(dir / "models" / "diarization" / "embedding.onnx"));
  auto again = run({"diarize", (dir / "two.wav").string(), "--model", "fixture-tones", "--output",
                    (dir / "again.json").string()},
                   hub.url());
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(nlohmann::json::parse(test::read_file(dir / "again.json"))["speakers"], 2);
  EXPECT_EQ(hub.requests().size(), 2u);
}

TEST_F(DiarizationFixtureCommand, ADamagedFileNeverReachesTheLibrary) {
  test::write_wav(dir / "two.wav", test::voices({{test::Voice::low, 8}, {test::Voice::high, 8}}));
  for (const std::string damaged : {"segmentation.onnx", "embedding.onnx"}) {
    SCOPED_TRACE(damaged);
    FixtureHub hub(damaged);
    auto r = run({"diarize", (dir / "two.wav").string(), "--model", "fixture-tones"}, hub.url());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("Error: preparing the diarization model fixture-tones"), std::string::npos) << r.err;
    const auto path = dir / "models" / "diarization" / damaged;
    EXPECT_NE(r.err.find("SHA-256 mismatch for " + path.string()), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("sherpa-onnx"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(path));
  }
}

namespace {

std::string clock_text(double seconds) {
  const auto ms = static_cast<long long>(std::llround(seconds * 1000));
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

// What whisper-cli writes with -ojf: one segment every `every` seconds over
// `seconds`, each of three words ("w0", "w1", ...) filling it, so the
// speaker of every few seconds shows in the delivery. `texts` replaces the
// text of the segments it names (by index).
std::string whisper_answer(double seconds, double every, const std::map<int, std::string>& texts = {}) {
  nlohmann::json segments = nlohmann::json::array();
  int word = 0, index = 0;
  for (double at = 0; at + every <= seconds + 1e-9; at += every, ++index) {
    nlohmann::json tokens = nlohmann::json::array();
    std::string text;
    for (int i = 0; i < 3; ++i, ++word) {
      const double from = at + i * every / 3, to = at + (i + 1) * every / 3;
      const std::string w = " w" + std::to_string(word);
      text += w;
      tokens.push_back({{"text", w}, {"timestamps", {{"from", clock_text(from)}, {"to", clock_text(to)}}}});
    }
    if (auto it = texts.find(index); it != texts.end()) text = it->second;
    segments.push_back({{"timestamps", {{"from", clock_text(at)}, {"to", clock_text(at + every)}}},
                        {"text", text},
                        {"tokens", tokens}});
  }
  return nlohmann::json{{"result", {{"language", "en"}}}, {"transcription", segments}}.dump();
}

long peak_resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One job served by the fixture daemon in phone mode, over stand-ins for the
// phone (its capabilities, the episode, the delivery), the episode's audio
// host, the model hub, and whisper-cli (scripted: it answers one cue every
// 3 s, as the real program would for speech).
struct ServedJob {
  nlohmann::json transcript;  // the body the phone received
  long peak_kib = -1;         // the daemon's peak resident memory
  std::string log;

  static ServedJob run(const fs::path& dir, const std::vector<float>& samples, const std::string& diarization,
                       std::chrono::minutes limit, const std::map<int, std::string>& texts = {}) {
    ServedJob out;
    const double seconds = static_cast<double>(samples.size()) / 16000;
    fs::create_directories(dir / "models");
    test::make_ggml_model(dir / "models" / "ggml-base.bin");
    test::write_file(dir / "answer.json", whisper_answer(seconds, 3, texts));
    const auto cli = test::write_script(dir / "whisper-cli",
                                        "out=''\n"
                                        "while [ $# -gt 0 ]; do [ \"$1\" = -of ] && out=\"$2\"; shift; done\n"
                                        "[ -n \"$out\" ] || exit 1\n"
                                        "cp \"$(dirname \"$0\")/answer.json\" \"$out.json\"\n");
    test::write_wav(dir / "episode.wav", samples);

    test::StandIn audio;
    const std::string wav = test::read_file(dir / "episode.wav");
    audio.get("/episode.wav", [&wav](const httplib::Request&, httplib::Response& res) {
      res.set_content(wav, "audio/wav");
    });
    audio.start();
    test::StandIn phone;
    phone.get("/capabilities", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"routes": [{"method": "PUT", "path": "/episodes/{id}/transcript"},
                                     {"method": "PUT", "path": "/episodes/{id}/segments"}],
                          "scopes": {"granted": ["derive"]}})",
                      "application/json");
    });
    const std::string episode = nlohmann::json{{"id", "ep-1"}, {"title", "Two voices"}, {"show", "Tones"},
                                               {"audioURL", audio.url() + "/episode.wav"}, {"duration", seconds},
                                               {"language", "en"}}
                                    .dump();
    phone.get("/library/episodes/ep-1", [&episode](const httplib::Request&, httplib::Response& res) {
      res.set_content(episode, "application/json");
    });
    phone.put("/episodes/ep-1/.*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    phone.start();
    FixtureHub hub;

    const std::map<std::string, std::string> env = {
        {"ZADODIZEV_DATA_DIR", (dir / "data").string()},   {"ZADODIZEV_WORK_DIR", (dir / "work").string()},
        {"ZADODIZEV_MODELS_DIR", (dir / "models").string()}, {"ZADODIZEV_HF_ENDPOINT", hub.url()},
        {"ZADODIZEV_WHISPER_CLI", cli.string()},            {"QUILLFEN_DEVICE_TOKEN", "t"},
        {"ZADODIZEV_WEBHOOKS", ""},                          {"NO_COLOR", "1"}};
    auto command = [&](std::vector<std::string> args) {
      process::Options o;
      o.program = QUILLFEN_FIXTURE_BINARY;
      o.args = {"--device", phone.url()};
      o.args.insert(o.args.end(), args.begin(), args.end());
      o.env = env;
      o.timeout = std::chrono::seconds(60);
      return o;
    };
    test::write_file(dir / "processing-in.json", nlohmann::json{
        {"transcription", {{"provider", "local"}, {"model", "default"}}},
        {"classification", {{"provider", "local"}, {"model", "heuristics"}}},
        {"diarization", {{"provider", "local"}, {"model", diarization}}}}.dump());
    auto set = process::run(command({"processing", "set", (dir / "processing-in.json").string()}));
    EXPECT_TRUE(set.success()) << set.out << set.err;
    test::write_file(dir / "data" / "speakers.json", R"({"library": true})");
    auto add = process::run(command({"add", "ep-1", "--title", "Two voices"}));
    EXPECT_TRUE(add.success()) << add.out << add.err;

    std::vector<std::string> daemon_env;
    for (const auto& [name, value] : env) daemon_env.push_back(name + "=" + value);
    test::Daemon daemon({"--device", phone.url(), "--listen", "127.0.0.1:0", "serve"}, dir / "data", daemon_env,
                        QUILLFEN_FIXTURE_BINARY);
    const auto until = std::chrono::steady_clock::now() + limit;
    auto delivered = [&]() -> std::optional<test::Recorded> {
      for (const auto& r : phone.requests()) {
        if (r.method == "PUT" && r.path == "/episodes/ep-1/transcript") return r;
      }
      return std::nullopt;
    };
    while (!delivered() && std::chrono::steady_clock::now() < until && !daemon.exited()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (auto put = delivered()) out.transcript = nlohmann::json::parse(put->body);
    out.peak_kib = peak_resident_kib(daemon.pid());
    daemon.signal(SIGINT);
    daemon.wait();
    out.log = daemon.out() + daemon.err();
    return out;
  }
};

}  // namespace

TEST_F(DiarizationFixtureCommand, AServedJobLabelsCuesWhereTheVoiceChanges) {
  using test::Voice;
  const auto samples = test::voices({{Voice::low, 17}, {Voice::high, 14}, {Voice::low, 13}, {Voice::high, 16}});
  // Each voice introduces itself in its first cue: evidence for its name.
  auto job = ServedJob::run(dir.path(), samples, "fixture-tones", std::chrono::minutes(5),
                            {{0, "Hi, I'm Ada Lovelace."}, {6, "And I'm Bo Diddley, hello."}});
  ASSERT_TRUE(job.transcript.is_object()) << job.log;
  const auto& cues = job.transcript["cues"];
  ASSERT_EQ(cues.size(), 20u) << job.transcript.dump(1);
  // The voice of each cue: the one speaking over most of it.
  const double changes[] = {17, 31, 44};
  std::set<std::string> labels;
  size_t off[3] = {};  // cues labelled off, by the change nearest them
  std::optional<std::string> low, high;
  for (const auto& cue : cues) {
    ASSERT_TRUE(cue.contains("speaker")) << cue;
    const std::string speaker = cue["speaker"];
    labels.insert(speaker);
    const double mid = (cue["start"].get<double>() + cue["end"].get<double>()) / 2;
    const bool is_low = mid < changes[0] || (mid >= changes[1] && mid < changes[2]);
    auto& expected = is_low ? low : high;
    if (!expected) expected = speaker;
    if (speaker != *expected) {
      size_t nearest = 0;
      for (size_t c = 1; c < 3; ++c) {
        if (std::abs(mid - changes[c]) < std::abs(mid - changes[nearest])) nearest = c;
      }
      ++off[nearest];
    }
  }
  EXPECT_EQ(labels, (std::set<std::string>{"Ada Lovelace", "Bo Diddley"})) << job.transcript.dump(1);
  EXPECT_EQ(low, "Ada Lovelace");
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_LE(off[c], 1u) << "at most one cue off at the change at " << changes[c] << " s\n" << job.transcript.dump(1);
  }
  EXPECT_EQ(job.transcript.dump().find("embedding"), std::string::npos) << "no voiceprint leaves the machine";
  EXPECT_EQ(job.transcript.dump().find("voiceprint"), std::string::npos);

  // The run is on record, and with the library on the voiceprints are kept
  // on this machine, one per speaker, in the fixture's embedding space.
  auto spool = sqlite::Connection::open(dir / "data" / "spool.sqlite3", sqlite::open_flags::kReadWrite);
  auto stage = spool.prepare("SELECT provider, model, usage FROM processing_stages WHERE stage='diarization'");
  ASSERT_TRUE(stage.step()) << job.log;
  EXPECT_EQ(stage.column_text(0), "local");
  EXPECT_EQ(stage.column_text(1), "fixture-tones");
  const auto usage = nlohmann::json::parse(stage.column_text(2));
  EXPECT_NEAR(usage.value("audioSeconds", 0.0), 60.0, 0.01) << usage;
  auto library = sqlite::Connection::open(dir / "data" / "speakers.sqlite3", sqlite::open_flags::kReadWrite);
  auto rows = library.prepare(
      "SELECT cluster, label, state, model, length(embedding) FROM episode_speakers WHERE episode_id='ep-1' "
      "ORDER BY cluster");
  std::vector<std::string> stored;
  while (rows.step()) {
    stored.push_back(fmt::format("{} {} {} {} {}", rows.column_int64(0), rows.column_text(1), rows.column_text(2),
                                 rows.column_text(3), rows.column_int64(4)));
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"0 Ada Lovelace identified fixture-tones 320",
                                              "1 Bo Diddley identified fixture-tones 320"}));
}

// The daemon's peak resident memory over a half-hour two-voice job, with and
// without diarization. Slow, so it runs only as the ctest `speakers_step_memory`
// (label slow), which prints both figures.
TEST_F(DiarizationFixtureCommand, PeakMemoryOfAHalfHourJob) {
  if (!std::getenv("QUILLFEN_MEASURE_MEMORY")) GTEST_SKIP() << "run as the ctest speakers_step_memory";
  using test::Voice;
  std::vector<std::pair<Voice, double>> parts;
  for (int i = 0; i < 30; ++i) parts.emplace_back(i % 2 ? Voice::high : Voice::low, 60);
  const auto samples = test::voices(parts);
  const double sample_mib = static_cast<double>(samples.size() * sizeof(float)) / (1 << 20);
  auto with = ServedJob::run(dir / "with", samples, "fixture-tones", std::chrono::minutes(20));
  auto without = ServedJob::run(dir / "without", samples, "none", std::chrono::minutes(20));
  ASSERT_TRUE(with.transcript.is_object()) << with.log;
  ASSERT_TRUE(without.transcript.is_object()) << without.log;
  std::set<std::string> labels;
  for (const auto& cue : with.transcript["cues"]) labels.insert(cue.value("speaker", ""));
  EXPECT_EQ(labels.size(), 2u) << "the half hour was diarized";
  for (const auto& cue : without.transcript["cues"]) EXPECT_FALSE(cue.contains("speaker"));
  const double with_mib = with.peak_kib / 1024.0, without_mib = without.peak_kib / 1024.0;
  std::printf("peak resident memory, 30-minute two-voice job: with diarization %.1f MiB, without %.1f MiB, "
              "difference %.1f MiB (one copy of the samples is %.1f MiB)\n",
              with_mib, without_mib, with_mib - without_mib, sample_mib);
  // The speakers step hands the decoded samples on instead of copying them.
  // Its peak comes while the samples are held, so a copy would lift it by
  // one whole copy; the models and the library's buffers cost far less.
  EXPECT_LT(with_mib - without_mib, sample_mib / 2);
}
