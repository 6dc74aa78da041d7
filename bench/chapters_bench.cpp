// Chapter derivation plus local titles on generated transcripts of 1 h and
// 3 h: the 3 h run should cost about three 1 h runs. Prints both times and
// the ratio time(3 h) / (3 x time(1 h)).
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "chapter_titles.h"
#include "chapters.h"

using namespace quillfen;

namespace {

// ~10,000 words an hour, gaps 0.2-0.8 s, a 4 s pause every 12 minutes, and
// a new vocabulary every ~5 minutes.
std::vector<Cue> transcript(double seconds, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> gap(0.2, 0.8);
  std::vector<std::string> fillers = {"the", "and", "we", "really", "think", "about", "that", "is"};
  std::vector<Cue> cues;
  double t = 0, next_pause = 720;
  while (t < seconds) {
    int topic = static_cast<int>(t / 300);
    std::string text;
    int words = 8 + static_cast<int>(rng() % 8);
    for (int w = 0; w < words; ++w) {
      if (w) text += ' ';
      if (rng() % 2) text += "topic" + std::to_string(topic) + "word" + std::to_string(rng() % 12);
      else text += fillers[rng() % fillers.size()];
    }
    text += '.';
    double len = words * 0.36;
    cues.push_back({t, t + len, text, {}, {}});
    t += len + gap(rng);
    if (t >= next_pause) {
      t += 4.0;
      next_pause += 720;
    }
  }
  return cues;
}

double run_seconds(const std::vector<Cue>& cues, int repeats) {
  auto t0 = std::chrono::steady_clock::now();
  std::size_t sink = 0;
  for (int r = 0; r < repeats; ++r) {
    auto out = chapters::derive_chapters(cues, {}, chapters::ChapterParams{});
    chapter_titles::TitleContext ctx;
    ctx.cues = cues;
    ctx.min_confidence = 0.8;
    std::vector<double> starts;
    for (const auto& c : out.chapters) starts.push_back(c.start_time);
    sink += chapter_titles::local_topic_titles(ctx, starts).size();
  }
  auto t1 = std::chrono::steady_clock::now();
  if (sink == 0) std::puts("no chapters");
  return std::chrono::duration<double>(t1 - t0).count() / repeats;
}

}  // namespace

int main() {
  auto one = transcript(3600, 1), three = transcript(3 * 3600, 1);
  run_seconds(one, 1);  // warm the word sets
  double t1 = run_seconds(one, 3), t3 = run_seconds(three, 3);
  std::printf("chapters+titles 1h: %.4f s (%zu cues)\n", t1, one.size());
  std::printf("chapters+titles 3h: %.4f s (%zu cues)\n", t3, three.size());
  std::printf("ratio time(3h) / (3 x time(1h)): %.3f (want <= 1.2)\n", t3 / (3 * t1));
  return 0;
}
