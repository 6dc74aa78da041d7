// The proxy's fingerprint answer for one hour of cached audio, beside the
// same work done directly in the same run.
//
// ffmpeg makes one hour of pink noise mixed with a 440 Hz tone as a mono
// MP3, stored as a cache entry. The reference is decode_to_samples_in +
// compute_marks + sample_marks run directly on that file; ours is GET
// /proxy/episodes/E/fingerprint through the dashboard router, first with no
// fingerprint file (decode, marks, the file written), then again (the stored
// file answered). The reference runs before and after ours and the faster
// run counts. Goals: first ≤ 1.2 × reference; stored < 0.05 × first.
//
// Usage: proxy_fingerprint_bench   (one run of each)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "api.h"
#include "audio.h"
#include "bench_state.h"
#include "fingerprint.h"
#include "platform/crypto.h"
#include "platform/http_server.h"
#include "platform/os.h"
#include "platform/process.h"
#include "proxy.h"
#include "timing.h"

namespace fs = std::filesystem;
using namespace quillfen;
using bench::seconds_since;

namespace {

void run_or_die(const std::vector<std::string>& args) {
  process::Options o;
  o.program = "ffmpeg";
  o.args = args;
  const auto r = process::run(o);
  if (!r.success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  char pattern[] = "/tmp/proxy-fingerprint-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  AppState state = bench::bench_state(dir);

  // The cached entry: an hour of MP3, as a publisher would serve it.
  const fs::path base = proxy::cache_base_path(state, "E");
  fs::create_directories(base.parent_path());
  const fs::path audio = proxy::with_extension(base, "audio");
  std::printf("making one hour of audio...\n");
  run_or_die({"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anoisesrc=d=3600:c=pink:seed=5:a=0.3",
              "-f", "lavfi", "-i", "sine=frequency=440:duration=3600", "-filter_complex", "amix=inputs=2", "-ac", "1",
              "-ar", "44100", "-c:a", "libmp3lame", "-b:a", "64k", "-f", "mp3", audio.string()});
  proxy::CacheMeta meta;
  meta.episode_id = "E";
  meta.source_url = "https://pub.example/E.mp3";
  meta.sha256 = crypto::sha256_file_hex(audio);
  meta.size = fs::file_size(audio);
  meta.fetched_at = meta.last_fetch_at = 1;
  proxy::write_cache_meta(base, meta);

  // Reference: the same steps called directly on the same file.
  const fs::path scratch = dir / "scratch";
  fs::create_directories(scratch);
  std::size_t reference_marks = 0;
  const auto direct = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    const auto decoded = audio::decode_to_samples_in(audio, scratch);
    const auto marks = fingerprint::compute_marks(decoded.samples, decoded.sample_rate, fingerprint::kStandardParams);
    reference_marks = fingerprint::sample_marks(marks, 8).size();
    return seconds_since(t0);
  };
  const double reference_before = direct();

  http::Router router = api::build_router(state, "127.0.0.1");
  const auto ask = [&] {
    http::Request req(http::Method::Get, "/proxy/episodes/E/fingerprint", {{"Host", "127.0.0.1:7788"}});
    return router.handle(req);
  };
  auto t0 = std::chrono::steady_clock::now();
  const http::Response first = ask();
  const double computed = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  const http::Response stored = ask();
  const double answered = seconds_since(t0);
  // Once before and once after ours, so that neither side alone meets a
  // cold page cache; the faster of the two is the reference.
  const double reference = std::min(reference_before, direct());
  // For information: what the synced write of the file alone costs.
  t0 = std::chrono::steady_clock::now();
  os::write_file_atomic(dir / "write-probe.fingerprint", first.body);
  const double write = seconds_since(t0);
  if (first.status != 200 || stored.status != 200 || stored.body != first.body) {
    std::fprintf(stderr, "unexpected answers: %d %d\n", first.status, stored.status);
    return 1;
  }

  std::printf("audio: 3600 s, %llu bytes; %zu sampled marks; answer %zu bytes\n",
              static_cast<unsigned long long>(meta.size), reference_marks, first.body.size());
  std::printf("reference (decode + compute_marks + sample_marks): %.3f s\n", reference);
  std::printf("first answer (no file yet):                       %.3f s   ratio %.3f (goal <= 1.2)\n", computed,
              computed / reference);
  std::printf("  of which writing the file (synced, measured alone):  %.3f s\n", write);
  std::printf("stored answer:                                    %.3f s   ratio to first %.4f (goal < 0.05)\n",
              answered, answered / computed);
  state.proxy->stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
