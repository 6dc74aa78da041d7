// One kind's pre-send work on a 10 MB transcript beside a plain compact dump
// of the same body, measured in the same run.
//
// contrib::contribution_text does everything a contribution needs before it
// is sent: the body, the fingerprint link read from the ledger, the search
// for a private feed's markers (in the text and every decoded string: the
// private case is the costly one, so it is the one timed) and the biometric
// guard. The reference is json::dump of the finished body, which the send
// needs anyway. Prints both medians and the ratio ours/dump (goal: at most 3).
//
// Usage: contrib_bench [runs]   (default 3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "bench_state.h"
#include "contrib.h"
#include "platform/json.h"
#include "timing.h"

using namespace quillfen;
using bench::median;
using bench::seconds_since;
using Json = nlohmann::json;

namespace {

// Cues with word timings and speakers until the compact text passes `bytes`.
Json transcript(std::size_t bytes) {
  Json cues = Json::array();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    Json words = Json::array();
    std::string text;
    for (int w = 0; w < 12; ++w) {
      const std::string word = fmt::format("word{}", (i * 12 + w) % 997);
      words.push_back({{"start", i * 4.0 + w * 0.3}, {"end", i * 4.0 + w * 0.3 + 0.25}, {"text", word}});
      text += (w ? " " : "") + word;
    }
    Json cue = {{"start", i * 4.0}, {"end", i * 4.0 + 3.9}, {"text", text}, {"speaker", fmt::format("S{}", i % 3)},
                {"words", std::move(words)}};
    size += json::dump(cue).size() + 1;
    cues.push_back(std::move(cue));
  }
  return Json{{"cues", std::move(cues)}};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("contrib-bench-{}", ::getpid());
  AppState state = bench::bench_state(dir);

  const Json payload = transcript(10u << 20);
  contrib::CrowdResult result;
  result.language = "en";
  result.audio_duration = 3600;
  result.audio_sha256 = std::string(64, 'a');
  contrib::PrivateFeedContext context;
  context.subscription_id = "sub";
  context.private_values = {"https://cdn.example/members/episode-1.mp3", "https://example.org/members/feed",
                            "Basic bWVtYmVyOmNvcnJlY3QtaG9yc2U=", "correct-horse"};
  context.policy.share_transcripts = true;

  std::vector<double> ours, reference;
  std::size_t sent_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    contrib::KindContribution input{"E1", "pf1:" + std::string(64, '0'), "transcript", payload, false, &result,
                                    &context};
    auto t0 = std::chrono::steady_clock::now();
    auto prepared = contrib::contribution_text(state.spool, input);
    ours.push_back(seconds_since(t0));
    const auto* text = std::get_if<std::string>(&prepared);
    if (!text) {
      std::fprintf(stderr, "the body was held back: %s\n",
                   std::get<contrib::CrowdSubmission>(prepared).error.value_or("").c_str());
      return 1;
    }
    sent_bytes = text->size();
    const Json body = Json::parse(*text);
    t0 = std::chrono::steady_clock::now();
    const std::string dumped = json::dump(body);
    reference.push_back(seconds_since(t0));
    if (dumped.size() != sent_bytes) {
      std::fprintf(stderr, "the dump differs from the sent text\n");
      return 1;
    }
  }
  std::filesystem::remove_all(dir);
  const double a = median(ours), b = median(reference);
  std::printf("body %.1f MB, %d runs\n", static_cast<double>(sent_bytes) / (1 << 20), runs);
  std::printf("contribution_text (private context): %.3f s\n", a);
  std::printf("json::dump of the body:              %.3f s\n", b);
  std::printf("ratio ours/dump: %.2f (goal <= 3)\n", a / b);
  return 0;
}
