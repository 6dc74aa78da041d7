// The job's own cost at one and three hours: episodes served by a loopback
// phone stand-in run through the real job road (run_next_job, then a
// delivery pass) with a whisper-cli stand-in that answers at once, one cue
// every 4 s with word times. Each job runs in a child process of its own so
// that its peak resident memory (VmHWM) is the job's alone.
//
//   pipeline_bench [runs] [audio cache folder]
//
// Prints, for 1 h and 3 h: the time outside the engine against decoding the
// same file with ffmpeg alone (to 16 kHz mono floats), the growth from 1 h to
// 3 h, the peak resident memory against the size of the float samples, and
// where the time goes, step by step. A last row runs the 1 h episode with a
// described duration that differs from the audio, so that the job fetches
// and decodes a second copy (the self-difference), for information.
//
// The episodes (espeak-ng speech in 870 s blocks, each followed by the same
// 30 s insert) are made once and kept in the cache folder.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_state.h"
#include "bench_state.h"
#include "config_runtime.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "spool.h"
#include "stats.h"
#include "support/stand_in.h"
#include "timing.h"
#include "transcribe/shellout.h"
#include "whisper_fixture.h"
#include "work_dir.h"
#include "worker.h"

namespace fs = std::filesystem;
using namespace quillfen;

namespace {

constexpr double kBlockSeconds = 870;  // speech between two inserts
constexpr double kInsertSeconds = 30;  // the insert that repeats every quarter hour
constexpr double kCueSeconds = 4;
constexpr const char* kEngineTimes = "PIPELINE_BENCH_ENGINE_TIMES";
// When set, each job writes its stored results (cues, segments, chapters,
// suggested chapters, content spans) there, one per line.
constexpr const char* kResultsFile = "PIPELINE_BENCH_RESULTS";

// CPU seconds (user and system) of this process and of the children it
// has waited for.
double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}
double cpu_seconds_with_children() { return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN); }

double now_unix() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void run_or_die(const std::string& program, const std::vector<std::string>& args) {
  process::Options o;
  o.program = program;
  o.args = args;
  const process::Result r = process::run(o);
  if (!r.success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.err.c_str());
    std::exit(1);
  }
}

double probe_duration(const fs::path& file) {
  process::Options o;
  o.program = "ffprobe";
  o.args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", file.string()};
  const process::Result r = process::run(o);
  return r.success() ? std::atof(r.out.c_str()) : 0;
}

// ---------------------------------------------------------------------------
// The episodes

const std::vector<std::string> kTopics = {
    "hand planes and how a sharp blade leaves a surface that needs no sanding at all",
    "the grain of oak and ash, and why quarter sawn boards stay flat through the seasons",
    "mortise and tenon joints, cut by hand with a saw, a chisel and a marking gauge",
    "drying green wood slowly in a shed, stacked with spacers and weighted at the top",
    "oils, waxes and shellac, and which finish suits a table that sees daily use",
    "keeping chisels free of rust in a damp workshop through the long winter months",
    "the workbench itself, its vise, its dog holes and the height that spares your back",
    "dovetails for drawers, the spacing of the pins and the order in which to cut them",
    "glue, clamps and the patience to let a joint cure before the next step",
    "buying old tools at markets, what to look for and what cannot be repaired",
    "turning bowls on a lathe, the gouges, the speeds and the safety of the setup",
    "listener questions about sharpening stones, honing guides and leather strops",
};

const std::string kInsertText =
    "This episode is brought to you by Brightwave. Visit brightwave dot com slash bench and use the code BENCH for "
    "twenty percent off your first order. Brightwave, light for every workshop.";

// One 870 s block of speech: pieces of espeak-ng speech with pauses, each
// spoken with its own pitch and pace so that no stretch repeats.
fs::path make_block(const fs::path& dir, int block) {
  const fs::path out = dir / fmt::format("block-{}.mp3", block);
  if (fs::exists(out)) return out;
  std::string list;
  run_or_die("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "anullsrc=r=22050:cl=mono", "-t", "1.5", "-c:a", "pcm_s16le", (dir / "pause.wav").string()});
  for (int piece = 0; piece < 14; ++piece) {
    const int n = block * 14 + piece;
    std::string text;
    for (int s = 0; s < 4; ++s) {
      text += fmt::format("In this part we talk about {}. ", kTopics[static_cast<size_t>(n + s * 5) % kTopics.size()]);
    }
    const fs::path wav = dir / fmt::format("piece-{}-{}.wav", block, piece);
    // Periods 41, 61 and 12 (topics): no two pieces of three hours alike.
    run_or_die("espeak-ng", {"-s", std::to_string(150 + (n * 7) % 41), "-p", std::to_string(20 + (n * 13) % 61),
                             "-w", wav.string(), text});
    list += fmt::format("file '{}'\nfile '{}'\n", wav.string(), (dir / "pause.wav").string());
  }
  const fs::path list_file = dir / fmt::format("block-{}.txt", block);
  std::ofstream(list_file) << list;
  run_or_die("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                        list_file.string(), "-af", "apad", "-t", fmt::format("{}", kBlockSeconds), "-ar", "44100",
                        "-ac", "2", "-b:a", "128k", (dir / "block.tmp.mp3").string()});
  fs::rename(dir / "block.tmp.mp3", out);
  return out;
}

fs::path make_insert(const fs::path& dir) {
  const fs::path out = dir / "insert.mp3";
  if (fs::exists(out)) return out;
  const fs::path wav = dir / "insert.wav";
  run_or_die("espeak-ng", {"-s", "175", "-p", "70", "-w", wav.string(), kInsertText + " " + kInsertText});
  run_or_die("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", wav.string(), "-af", "apad", "-t",
                        fmt::format("{}", kInsertSeconds), "-ar", "44100", "-ac", "2", "-b:a", "128k",
                        (dir / "insert.tmp.mp3").string()});
  fs::rename(dir / "insert.tmp.mp3", out);
  return out;
}

// `hours` × 4 quarters, each a block and the insert, joined without
// re-encoding.
fs::path make_episode(const fs::path& dir, int hours) {
  const fs::path out = dir / fmt::format("episode-{}h.mp3", hours);
  if (fs::exists(out)) return out;
  const fs::path insert = make_insert(dir);
  std::string list;
  for (int q = 0; q < 4 * hours; ++q) {
    list += fmt::format("file '{}'\nfile '{}'\n", make_block(dir, q).string(), insert.string());
  }
  const fs::path list_file = dir / fmt::format("episode-{}h.txt", hours);
  std::ofstream(list_file) << list;
  run_or_die("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                        list_file.string(), "-c", "copy", (dir / "episode.tmp.mp3").string()});
  fs::rename(dir / "episode.tmp.mp3", out);
  return out;
}

// ---------------------------------------------------------------------------
// The whisper-cli stand-in: this program under the name "whisper-cli".

std::string stamp(double t) {
  const auto ms = static_cast<std::int64_t>(std::llround(t * 1000));
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The text of the cue starting at `t`: the insert's words inside an insert,
// otherwise the block's topic, which changes every few minutes.
std::string cue_text(double t, int index) {
  const double in_quarter = std::fmod(t, kBlockSeconds + kInsertSeconds);
  if (in_quarter >= kBlockSeconds) {
    const auto words = words_of(kInsertText);
    const size_t from = static_cast<size_t>((in_quarter - kBlockSeconds) / kCueSeconds) * 10 % words.size();
    std::string text;
    for (size_t i = 0; i < 10; ++i) text += (i ? " " : "") + words[(from + i) % words.size()];
    return text;
  }
  const auto topic = static_cast<size_t>(t / 290) % kTopics.size();
  const auto words = words_of(kTopics[topic]);
  std::string text = index % 3 == 0 ? "So" : index % 3 == 1 ? "And" : "Well";
  for (size_t i = 0; i < 9; ++i) text += " " + words[(static_cast<size_t>(index) * 3 + i) % words.size()];
  return text + ".";
}

int whisper_stand_in(int argc, char** argv) {
  const double started = now_unix();
  std::string wav, out;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "-f") wav = argv[i + 1];
    if (std::string(argv[i]) == "-of") out = argv[i + 1];
  }
  std::uint32_t data = 0;
  {
    std::ifstream in(wav, std::ios::binary);
    char header[44] = {};
    in.read(header, sizeof header);
    std::memcpy(&data, header + 40, 4);
  }
  const double duration = data / 2.0 / 16000.0;
  std::string json = R"({"result":{"language":"en"},"transcription":[)";
  int index = 0;
  for (double t = 0; t + 0.5 < duration; t += kCueSeconds, ++index) {
    const double end = std::min(t + kCueSeconds, duration);
    const std::string text = cue_text(t, index);
    const auto words = words_of(text);
    if (index) json += ',';
    json += fmt::format(R"({{"timestamps":{{"from":"{}","to":"{}"}},"text":" {}","tokens":[)", stamp(t), stamp(end), text);
    const double step = (end - t) / static_cast<double>(words.size());
    for (size_t w = 0; w < words.size(); ++w) {
      const double w0 = t + step * static_cast<double>(w);
      json += fmt::format(R"({}{{"text":" {}","timestamps":{{"from":"{}","to":"{}"}},"p":0.9}})", w ? "," : "",
                          words[w], stamp(w0), stamp(w0 + step * 0.9));
    }
    json += "]}";
  }
  json += "]}";
  std::ofstream(out + ".json", std::ios::binary) << json;
  if (const char* times = std::getenv(kEngineTimes)) {
    std::ofstream(times, std::ios::app) << fmt::format("{:.6f} {:.6f} {:.6f}\n", started, now_unix(),
                                                       cpu_seconds(RUSAGE_SELF));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// One job, in this process (the child side)

std::uint64_t vm_hwm_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Seconds since the epoch of a log line's leading RFC 3339 time.
double log_time(const std::string& line) {
  std::tm tm{};
  if (!strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
  const double micros = std::atof(line.substr(19, 7).c_str());
  return static_cast<double>(timegm(&tm)) + micros;
}

int run_job(const fs::path& data_dir, const std::string& phone, const std::string& episode) {
  setenv("ZADODIZEV_DATA_DIR", data_dir.c_str(), 1);
  setenv("QUILLFEN_DEVICE_TOKEN", "bench-token", 1);
  unsetenv("QUILLFEN_DEVICE_URL");
  unsetenv("ZADODIZEV_TOKEN_FILE");
  os::write_file_atomic(data_dir / "processing.json", R"({
  "transcription": {"provider": "local", "model": "default"},
  "classification": {"provider": "local", "model": "local"},
  "diarization": {"provider": "local", "model": "none"},
  "chapterTitles": {"provider": "local", "model": "topic"}
})");
  std::string log_lines;
  log::init(*log::Filter::parse("quillfen=debug"), false);
  log::capture(&log_lines);

  config::LoadOptions load;
  load.device = phone;
  load.backend = "whisper-cli";
  AppState state = bench::bench_state(load, data_dir);

  state.storage->check =
      stats::StorageCheck{std::chrono::steady_clock::now(), config::work_dir_status(state.config->work_dir())};
  // The work storage check the daemon keeps fresh beside the worker.
  std::thread storage([config = state.config, cell = std::weak_ptr<stats::StorageCell>(state.storage)] {
    stats::storage_sampler(config, cell);
  });
  state.spool.with([&](Spool& s) { spool::enqueue(s, episode, "Bench episode"); });

  // The phases the job shows, as they change, with the most memory resident
  // while each lasted.
  struct Phase {
    std::string name;
    double at = 0;
    std::uint64_t rss = 0;
  };
  std::vector<Phase> phases;
  std::atomic<bool> done{false};
  double sampler_cpu = 0;  // the bench's own, taken out of the job's
  std::thread sampler([&] {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    while (!done) {
      if (auto job = state.live_jobs.in_progress(); job && (phases.empty() || job->phase != phases.back().name)) {
        phases.push_back({std::string(job->phase), now_unix(), 0});
      }
      if (!phases.empty()) {
        std::uint64_t size = 0, resident = 0;
        if (std::ifstream statm("/proc/self/statm"); statm >> size >> resident) {
          phases.back().rss = std::max(phases.back().rss, resident * page);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    timespec own{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &own);
    sampler_cpu = static_cast<double>(own.tv_sec) + static_cast<double>(own.tv_nsec) / 1e9;
  });
  const double cpu_before = cpu_seconds_with_children();
  const double children_before = cpu_seconds(RUSAGE_CHILDREN);
  const double started = now_unix();
  const bool ran = worker::run_next_job(state);
  const double finished = now_unix();
  if (const char* keep = std::getenv(kResultsFile)) {
    // The results as stored (the delivery clears them), to compare builds byte for byte.
    state.spool.with([&](Spool& s) {
      auto st = s.db().prepare(
          "SELECT coalesce(cues,''), coalesce(segments,''), coalesce(chapters,''), coalesce(suggested_chapters,''), "
          "coalesce(content_spans,'') FROM jobs");
      std::ofstream out(keep, std::ios::binary);
      while (st.step()) {
        for (int c = 0; c < 5; ++c) out << st.column_text(c) << '\n';
      }
    });
  }
  worker::flush_pending_results(state);
  const double delivered = now_unix();
  done = true;
  sampler.join();
  const double cpu_after = cpu_seconds_with_children() - sampler_cpu;
  log::capture(nullptr);

  nlohmann::json report;
  report["ran"] = ran;
  report["started"] = started;
  report["finished"] = finished;
  report["delivered"] = delivered;
  report["vmhwm"] = vm_hwm_bytes();
  // The job's CPU time, its children (ffmpeg, the engine) included, the
  // phase sampler's left out.
  report["cpu"] = cpu_after - cpu_before;
  // Of which the programs it ran (ffmpeg, ffprobe, the engine).
  report["cpuChildren"] = cpu_seconds(RUSAGE_CHILDREN) - children_before;
  report["state"] = state.spool.with([](Spool& s) {
    auto st = s.db().prepare("SELECT state || ':' || coalesce(error,'') FROM jobs");
    return st.step() ? st.column_text(0) : std::string("none");
  });
  nlohmann::json stage_ms = nlohmann::json::object();
  state.spool.with([&](Spool& s) {
    auto st = s.db().prepare("SELECT stage, json_extract(usage,'$.latencyMs') FROM processing_stages");
    while (st.step()) stage_ms[st.column_text(0)] = std::atof(st.column_text(1).c_str());
  });
  report["stageMs"] = stage_ms;
  nlohmann::json phase_list = nlohmann::json::array();
  for (const auto& p : phases) phase_list.push_back({p.name, p.at, p.rss});
  report["phases"] = phase_list;
  nlohmann::json marks = nlohmann::json::object();
  std::istringstream lines(log_lines);
  for (std::string line; std::getline(lines, line);) {
    for (const char* message : {"fetched", "transcribed", "recurrence", "written"}) {
      if (line.find(fmt::format("quillfen::worker: {} ", message)) != std::string::npos && !marks.contains(message)) {
        marks[message] = log_time(line);
      }
    }
  }
  report["marks"] = marks;
  std::printf("%s\n", report.dump().c_str());
  state.storage.reset();
  storage.join();
  return 0;
}

// ---------------------------------------------------------------------------
// The parent side

struct JobFigures {
  double total = 0;    // from the claim to the end of the delivery
  double engine = 0;   // the stand-in engine's own run
  double cpu = 0;      // CPU seconds of the job and its children, from the claim to the end of the delivery
  double engine_cpu = 0;
  double children_cpu = 0;  // of `cpu`, the programs the job ran, the engine left out
  double samples = 0;  // bytes of the 16 kHz float samples
  std::uint64_t peak = 0;
  std::vector<std::pair<std::string, double>> steps;
  std::vector<std::pair<std::string, double>> phase_peaks;  // MB resident at most, per phase shown
};

double phase_start(const nlohmann::json& phases, const std::string& name) {
  for (const auto& p : phases) {
    if (p[0] == name) return p[1].get<double>();
  }
  return 0;
}

JobFigures run_child(const fs::path& self, const fs::path& work, const std::string& phone, const std::string& episode,
                     double audio_seconds) {
  const fs::path data = work / ("data-" + episode);
  std::error_code ec;
  fs::remove_all(data, ec);
  fs::create_directories(data);
  const fs::path times = work / ("engine-" + episode + ".txt");
  fs::remove(times, ec);
  process::Options o;
  o.program = self;
  o.args = {"--job", data.string(), phone, episode};
  o.env[kEngineTimes] = times.string();
  if (const char* keep = std::getenv("PIPELINE_BENCH_KEEP")) {
    o.env[kResultsFile] = (fs::path(keep) / ("results-" + episode + ".txt")).string();
  }
  const process::Result r = process::run(o);
  nlohmann::json report;
  try {
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    report = nlohmann::json::parse(out.substr(out.rfind('\n') + 1));
  } catch (const std::exception&) {
    std::fprintf(stderr, "the job run for %s gave no report:\n%s\n%s\n", episode.c_str(), r.out.c_str(),
                 r.err.c_str());
    std::exit(1);
  }
  if (report["state"].get<std::string>().rfind("done", 0) != 0) {
    std::fprintf(stderr, "the job for %s ended %s\n", episode.c_str(), report["state"].get<std::string>().c_str());
    std::exit(1);
  }
  JobFigures f;
  std::ifstream in(times);
  for (double a = 0, b = 0, c = 0; in >> a >> b >> c;) {
    f.engine += b - a;
    f.engine_cpu += c;
  }
  f.cpu = report["cpu"].get<double>();
  f.children_cpu = report["cpuChildren"].get<double>() - f.engine_cpu;
  f.peak = report["vmhwm"].get<std::uint64_t>();
  f.samples = audio_seconds * 16000 * 4;
  const double t0 = report["started"], delivered = report["delivered"], finished = report["finished"];
  f.total = delivered - t0;
  const auto& ph = report["phases"];
  const auto& marks = report["marks"];
  const auto mark = [&](const char* k) { return marks.contains(k) ? marks[k].get<double>() : 0.0; };
  const double downloading = phase_start(ph, "downloading"), decoding = phase_start(ph, "decoding"),
               transcribing = phase_start(ph, "transcribing"), detecting = phase_start(ph, "detecting segments"),
               titling = phase_start(ph, "titling chapters");
  const double chapters = report["stageMs"].value("chapterTitles", 0.0) / 1000;
  for (const auto& p : ph) f.phase_peaks.emplace_back(p[0].get<std::string>(), p[2].get<double>() / 1e6);
  f.steps = {
      {"episode, settings, engine open", downloading - t0},
      {"download", mark("fetched") - downloading},
      {"decode", transcribing - decoding},
      {"transcription beside the engine", mark("transcribed") - transcribing - f.engine},
      {"engine (stand-in)", f.engine},
      {"speakers' bookkeeping", detecting - mark("transcribed")},
      {"detection: probe, fingerprints, recurrence", mark("recurrence") - detecting},
      {"detection: classification, index", titling - mark("recurrence")},
      {"chapters", chapters},
      {"results stored (spool writes)", finished - titling - chapters},
      {"delivery", delivered - finished},
  };
  return f;
}

// The median of each figure over the runs; the highest peak.
JobFigures median_figures(const std::vector<JobFigures>& runs) {
  JobFigures f = runs.front();
  auto of = [&](auto member) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(member(r));
    return bench::median(v);
  };
  f.total = of([](const JobFigures& r) { return r.total; });
  f.engine = of([](const JobFigures& r) { return r.engine; });
  for (const auto& r : runs) f.peak = std::max(f.peak, r.peak);
  for (size_t i = 0; i < f.steps.size(); ++i) {
    f.steps[i].second = of([i](const JobFigures& r) { return r.steps[i].second; });
  }
  return f;
}

struct Reference {
  double wall = 0;
  double cpu = 0;
};

Reference reference_decode(const fs::path& file) {
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  run_or_die("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", file.string(), "-ar", "16000", "-ac", "1",
                        "-f", "f32le", "/dev/null"});
  return Reference{bench::seconds_since(t0), cpu_seconds(RUSAGE_CHILDREN) - cpu0};
}

// One side of the comparison over the rounds: the job outside the engine
// and the reference decode, in wall and in CPU seconds.
struct Rounds {
  std::vector<double> job_wall, job_cpu, ref_wall, ref_cpu, job_children_cpu;
  void add(const JobFigures& f, const Reference& r) {
    job_wall.push_back(f.total - f.engine);
    job_cpu.push_back(f.cpu - f.engine_cpu);
    job_children_cpu.push_back(f.children_cpu);
    ref_wall.push_back(r.wall);
    ref_cpu.push_back(r.cpu);
  }
};

// min / median / max of the rounds' own ratios.
std::string spread(const std::vector<double>& job, const std::vector<double>& ref) {
  std::vector<double> r;
  for (size_t i = 0; i < job.size(); ++i) r.push_back(job[i] / ref[i]);
  std::sort(r.begin(), r.end());
  return fmt::format("{:.3f} / {:.3f} / {:.3f}", r.front(), bench::median(r), r.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (fs::path(argv[0]).filename() == "whisper-cli") return whisper_stand_in(argc, argv);
  if (argc == 5 && std::string(argv[1]) == "--job") return run_job(argv[2], argv[3], argv[4]);

  const fs::path self = fs::canonical("/proc/self/exe");
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path cache = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "quillfen-pipeline-bench-audio";
  fs::create_directories(cache);
  std::fprintf(stderr, "making the episodes in %s (once)...\n", cache.c_str());
  const fs::path one = make_episode(cache, 1);
  const fs::path three = make_episode(cache, 3);
  const double one_seconds = probe_duration(one), three_seconds = probe_duration(three);

  const fs::path work = transcribe::make_temp_dir("pipeline-bench");
  const auto model = bench::whisper_fixture(work / "models", "ggml-base.bin");
  if (!model) return 1;
  fs::create_symlink(self, work / "whisper-cli");
  setenv("ZADODIZEV_WHISPER_CLI", (work / "whisper-cli").c_str(), 1);

  test::StandIn phone;
  struct Served {
    fs::path file;
    double duration;
  };
  const std::map<std::string, Served> episodes = {{"E1", {one, one_seconds}},
                                                  {"E3", {three, three_seconds}},
                                                  {"E1-selfdiff", {one, one_seconds + 60}}};
  phone.get("/library/episodes/(.+)", [&](const httplib::Request& req, httplib::Response& res) {
    const auto& e = episodes.at(req.matches[1]);
    const nlohmann::json body = {{"id", req.matches[1]},
                                 {"title", "Bench episode"},
                                 {"show", "The Workshop Hour"},
                                 {"language", "en"},
                                 {"duration", e.duration},
                                 {"audioURL", phone.url() + "/audio/" + e.file.filename().string()}};
    res.set_content(body.dump(), "application/json");
  });
  phone.get("/audio/(.+)", [&](const httplib::Request& req, httplib::Response& res) {
    const fs::path file = cache / std::string(req.matches[1]);
    const auto size = static_cast<size_t>(fs::file_size(file));
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    res.set_content_provider(size, "audio/mpeg", [in](size_t offset, size_t length, httplib::DataSink& sink) {
      std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
      in->seekg(static_cast<std::streamoff>(offset));
      in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      sink.write(buffer.data(), static_cast<size_t>(in->gcount()));
      return true;
    });
  });
  phone.put("/episodes/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"alignment":"same"})", "application/json");
  });
  phone.start();

  // Warm the page cache and ffmpeg itself before the first figure; then the
  // reference and the jobs take turns, so that load from elsewhere falls on
  // both sides alike.
  reference_decode(one);
  reference_decode(three);
  Rounds rounds1, rounds3;
  std::vector<JobFigures> runs1, runs3;
  for (int i = 0; i < runs; ++i) {
    const Reference r1 = reference_decode(one);
    runs1.push_back(run_child(self, work, phone.url(), "E1", one_seconds));
    rounds1.add(runs1.back(), r1);
    const Reference r3 = reference_decode(three);
    runs3.push_back(run_child(self, work, phone.url(), "E3", three_seconds));
    rounds3.add(runs3.back(), r3);
  }
  const JobFigures j1 = median_figures(runs1), j3 = median_figures(runs3);
  const double ref1 = bench::median(rounds1.ref_wall), ref3 = bench::median(rounds3.ref_wall);
  const JobFigures js = run_child(self, work, phone.url(), "E1-selfdiff", one_seconds);

  const double o1 = bench::median(rounds1.job_wall), o3 = bench::median(rounds3.job_wall),
               os = js.total - js.engine;
  std::printf("pipeline_bench: the job road with a stand-in engine answering at once (one cue every %.0f s), "
              "medians of %d runs\n",
              kCueSeconds, runs);
  std::printf("%-8s %10s %12s %14s %8s %10s %10s %10s %8s\n", "episode", "audio s", "ffmpeg s", "outside eng s",
              "ratio", "engine s", "peak MB", "floats MB", "ratio");
  auto row = [](const char* name, double audio, double ref, double outside, const JobFigures& f) {
    std::printf("%-8s %10.0f %12.2f %14.2f %8.3f %10.2f %10.1f %10.1f %8.3f\n", name, audio, ref, outside,
                outside / ref, f.engine, static_cast<double>(f.peak) / 1e6, f.samples / 1e6,
                static_cast<double>(f.peak) / f.samples);
  };
  row("1 h", one_seconds, ref1, o1, j1);
  row("3 h", three_seconds, ref3, o3, j3);
  // CPU time reads through the load of the machine where wall time does
  // not: a busy neighbour slows both sides' clocks, not their work.
  std::printf("\n%-8s %14s %14s %10s %14s %14s %10s\n", "episode", "job wall s", "ffmpeg wall s", "wall", "job cpu s",
              "ffmpeg cpu s", "cpu");
  auto ratios = [](const char* name, const Rounds& r) {
    const double jw = bench::median(r.job_wall), rw = bench::median(r.ref_wall), jc = bench::median(r.job_cpu),
                 rc = bench::median(r.ref_cpu);
    std::printf("%-8s %14.2f %14.2f %10.3f %14.2f %14.2f %10.3f\n", name, jw, rw, jw / rw, jc, rc, jc / rc);
    std::printf("%-8s   per round (min / median / max): wall %s, cpu %s\n", "", spread(r.job_wall, r.ref_wall).c_str(),
                spread(r.job_cpu, r.ref_cpu).c_str());
    std::vector<double> own;
    for (std::size_t i = 0; i < r.job_cpu.size(); ++i) own.push_back(r.job_cpu[i] - r.job_children_cpu[i]);
    std::printf("%-8s   job cpu (medians): the daemon's own %.2f s, the programs it ran %.2f s (ffmpeg, ffprobe)\n",
                "", bench::median(own), bench::median(r.job_children_cpu));
  };
  ratios("1 h", rounds1);
  ratios("3 h", rounds3);
  std::printf("goals: outside engine <= 1.20 x ffmpeg in wall and cpu (1 h: wall %.3f, cpu %.3f; 3 h: wall %.3f, cpu "
              "%.3f); peak RSS <= 1.25 x floats (1 h: %.3f, 3 h: %.3f)\n",
              o1 / ref1, bench::median(rounds1.job_cpu) / bench::median(rounds1.ref_cpu), o3 / ref3,
              bench::median(rounds3.job_cpu) / bench::median(rounds3.ref_cpu),
              static_cast<double>(j1.peak) / j1.samples, static_cast<double>(j3.peak) / j3.samples);
  std::printf("growth: 3 h outside engine %.2f s against 3 x 1 h = %.2f s: 3 h / 1 h = %.3f (goal <= 3.30)\n", o3,
              3 * o1, o3 / o1);
  std::printf("\nper step (s)                                   1 h        3 h\n");
  for (size_t i = 0; i < j1.steps.size(); ++i) {
    std::printf("  %-42s %8.2f %10.2f\n", j1.steps[i].first.c_str(), j1.steps[i].second, j3.steps[i].second);
  }
  for (const auto* j : {&j1, &j3}) {
    std::printf("\npeak resident MB while the %s job showed each phase:", j == &j1 ? "1 h" : "3 h");
    for (const auto& [name, mb] : j->phase_peaks) std::printf(" %s %.0f;", name.c_str(), mb);
  }
  std::printf("\n");
  std::printf("\nfor information: 1 h with the self-difference copy: outside engine %.2f s (%.3f x ffmpeg), peak %.1f MB "
              "(%.3f x floats)\n",
              os, os / ref1, static_cast<double>(js.peak) / 1e6, static_cast<double>(js.peak) / js.samples);
  std::printf("diarization is \"none\" in every row: it is an engine of its own\n");
  phone.stop();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
