// Landmark marks of one hour of audio, beside the reference fingerprinter
// `fpcalc -length 0` on the same WAV, measured in the same run.
//
// ffmpeg makes one hour of pink noise mixed with a 440 Hz tone as a 16 kHz
// mono WAV (what the worker's decoder hands on). We time compute_marks on its
// samples (reading the file excluded) and fpcalc on the file, and print the
// ratio ours/fpcalc (goal: at most 1.0). For information the bench also times
// the in-episode repeat search (the hour matched against itself) and one
// recurrence match against a stored, thinned entry.
//
// Usage: fingerprint_bench [runs]   (default 3; medians are printed)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "fingerprint.h"
#include "platform/os.h"
#include "platform/process.h"
#include "timing.h"

namespace fs = std::filesystem;
using namespace quillfen;
using bench::median;
using bench::seconds_since;

namespace {

double seconds_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a program and insists on success. fpcalc ends a WAV with "Error
// decoding audio frame (End of file)" and status 3 after printing its
// fingerprint, so for it the printed fingerprint is the success.
process::Result run_or_die(const std::string& program, const std::vector<std::string>& args) {
  process::Options o;
  o.program = program;
  o.args = args;
  auto r = process::run(o);
  const bool ok = program == "fpcalc" ? r.out.find("FINGERPRINT=") != std::string::npos : r.success();
  if (!ok) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.err.c_str());
    std::exit(1);
  }
  return r;
}

// The 16-bit PCM samples of a mono WAV as floats.
std::vector<float> read_wav(const fs::path& path) {
  const std::string bytes = os::read_file(path, std::size_t{1} << 30);  // an hour is ~115 MB
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (bytes.compare(pos, 4, "data") == 0) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
      std::vector<float> out(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s = 0;
        std::memcpy(&s, bytes.data() + pos + 8 + 2 * i, 2);
        out[i] = static_cast<float>(s) / 32768.0f;
      }
      return out;
    }
    pos += 8 + size + (size & 1);
  }
  std::fprintf(stderr, "no data chunk in %s\n", path.string().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!process::find_program("fpcalc")) {
    std::fprintf(stderr, "fpcalc not found (scripts/install-deps.sh installs libchromaprint-tools)\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("quillfen-fingerprint-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path wav = dir / "hour.wav";

  const double made = seconds_of([&] {
    run_or_die("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "anoisesrc=color=pink:sample_rate=16000:duration=3600:seed=7:amplitude=0.5", "-f",
                          "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=3600", "-filter_complex",
                          "amix=inputs=2:duration=shortest", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le",
                          wav.string()});
  });
  const std::vector<float> samples = read_wav(wav);
  std::printf("audio: %.0f s at 16 kHz (%zu samples), made in %.2f s\n", samples.size() / 16000.0, samples.size(),
              made);

  std::vector<fingerprint::Mark> marks;
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    ours.push_back(seconds_of([&] { marks = fingerprint::compute_marks(samples, 16000, fingerprint::kStandardParams); }));
    theirs.push_back(seconds_of([&] { run_or_die("fpcalc", {"-length", "0", wav.string()}); }));
  }
  const double o = median(ours), t = median(theirs);
  std::printf("compute_marks:     %.3f s  (%zu marks; median of %d)\n", o, marks.size(), runs);
  std::printf("fpcalc -length 0:  %.3f s  (median of %d)\n", t, runs);
  std::printf("ratio ours/fpcalc: %.2f  (goal <= 1.0)\n", o / t);

  std::vector<double> self;
  std::size_t self_runs = 0;
  for (int i = 0; i < runs; ++i)
    self.push_back(seconds_of([&] { self_runs = fingerprint::match_marks(marks, marks, 400).size(); }));
  std::printf("match_marks, the hour against itself: %.3f s  (%zu runs; for information)\n", median(self), self_runs);

  const auto thinned = fingerprint::sample_marks(marks, 8);
  std::vector<double> one;
  for (int i = 0; i < runs; ++i)
    one.push_back(seconds_of([&] { (void)fingerprint::match_marks(marks, thinned, 45); }));
  std::printf("match_marks, the hour against a stored entry (%zu marks): %.3f s  (for information)\n",
              thinned.size(), median(one));

  // A show index full of hour-long episodes: the cost of the file form.
  const fs::path work = dir / "work";
  const IndexEntry entry{"ep", 3600, fingerprint::to_pairs(thinned)};
  for (int i = 0; i < 19; ++i) {
    IndexEntry e = entry;
    e.episode_id = "ep" + std::to_string(i);
    fingerprint::record_episode(work, "Show", e);
  }
  const double record = seconds_of([&] { fingerprint::record_episode(work, "Show", entry); });
  std::size_t loaded = 0;
  const double load = seconds_of([&] { loaded = fingerprint::load_show_index(work, "Show").size(); });
  std::printf("record_episode into 19 hour-long entries: %.3f s; load_show_index of %zu (%.0f MB): %.3f s  (for "
              "information)\n",
              record, loaded, fs::file_size(fingerprint::show_index_path(work, "Show")) / 1e6, load);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
