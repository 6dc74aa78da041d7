// A bounded mutation loop over the readers of outside and stored text: the
// JSON readers of every record the daemon loads or is sent, and the HTTP
// body layer in front of the local API. Each input either reads or fails
// with an exception; anything else (a crash, a hang, a sanitizer report
// when the core is built with QUILLFEN_SANITIZE) is the fault this finds.
//
//   fuzz_readers json|http [--seconds N] [--seed S]
//
// Prints the number of inputs tried and exits 0 when the time is up.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_bodies.h"
#include "config.h"
#include "cues_file.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "processing.h"
#include "remote_config_store.h"
#include "segments.h"
#include "spool.h"
#include "transcript.h"

using namespace quillfen;

namespace {

// Small valid inputs the mutations start from.
const std::vector<std::string> kSeeds = {
    R"({"mode":"account","backend":"parakeet","work_dir":"/w","share_crowd":true})",
    R"({"revision":7,"config":{"engine":"whisper","quietHours":{"start":"22:00","end":"6:30","timezone":"UTC"},)"
    R"("runPriority":"low","priority":{"order":["explicit","upNext"]}}})",
    R"([{"start":0.0,"end":1.5,"text":"hi","speaker":"A","words":[{"start":0,"end":0.5,"text":"hi"}]}])",
    R"({"cues":[{"start":1,"end":2,"text":"a\u00e9\ud83c\udf99"}]})",
    R"({"kind":"adMidRoll","source":"recurrence","startTime":10.5,"endTime":40,"confidence":0.9})",
    R"({"inputTokens":10,"outputTokens":2,"audioSeconds":1.5,"requests":1,"latencyMs":3,"estimatedCostUsd":0.01})",
    R"([1,2,3.5,1e308,-0,"x",null,true,{"a":[{}]}])",
    R"({"priority":"high"})",
    R"({"episode_id":"e1","title":"t","language":"en"})",
};

// Pieces spliced in: structure, escapes, number edges and bad bytes.
const std::vector<std::string> kPieces = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\udc00", "\\u0000", "null", "true", "1e999",
    "-", "0.", "9223372036854775808", "-9223372036854775809", "18446744073709551616", "\xff", "\xc3", "\xed\xa0\x80",
    "\xf4\x90\x80\x80", " ", "\n", "\"a\":", "[[[[[[[[", "]]]]]]]]", "{\"x\":{\"x\":{\"x\":",
};

std::string mutate(std::mt19937_64& rng, std::string s) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % (n ? n : 1)); };
  const int rounds = 1 + static_cast<int>(rng() % 8);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 7) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 2: s.insert(pick(s.size() + 1), kPieces[pick(kPieces.size())]); break;
      case 3: s.insert(pick(s.size() + 1), 1, static_cast<char>(rng())); break;
      case 4:
        if (!s.empty()) s.resize(pick(s.size()));
        break;
      case 5:
        if (!s.empty()) {
          const std::size_t at = pick(s.size());
          s.insert(pick(s.size() + 1), s.substr(at, 1 + pick(32)));
        }
        break;
      case 6: s = kSeeds[pick(kSeeds.size())].substr(0, pick(kSeeds[pick(kSeeds.size())].size() + 1)) + s; break;
    }
  }
  if (s.size() > 1 << 16) s.resize(1 << 16);
  return s;
}

template <class F>
void expect_only_exceptions(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
    // A refusal is a fine answer to a damaged input.
  }
}

void read_json(const std::string& text) {
  expect_only_exceptions([&] { (void)json::parse(text); });
  expect_only_exceptions([&] { (void)json::read<config::Settings>(text); });
  expect_only_exceptions([&] { (void)remote_config::parse(text); });
  expect_only_exceptions([&] { (void)main::read_cues_file(text); });
  expect_only_exceptions([&] { (void)json::read<std::vector<Segment>>(text); });
  expect_only_exceptions([&] { (void)json::read<Segment>(text); });
  expect_only_exceptions([&] { (void)json::read<std::vector<ContentSpan>>(text); });
  expect_only_exceptions([&] { (void)json::read<std::vector<Chapter>>(text); });
  expect_only_exceptions([&] { (void)json::read<processing::Processing>(text); });
  expect_only_exceptions([&] { (void)spool::read_usage(text); });
  expect_only_exceptions([&] { (void)json::read<std::vector<std::string>>(text); });
  // What reads must write back and read again.
  expect_only_exceptions([&] {
    const auto v = json::parse(text);
    (void)json::parse(json::dump(v));
    (void)json::parse(json::dump(v, true));
  });
}

const std::vector<std::string> kContentTypes = {
    "application/json", "application/json; charset=utf-8", "APPLICATION/Problem+JSON", "text/plain",
    "application/", "application/json;;", "", "application/json\xff",
};

void read_body(std::mt19937_64& rng, const std::string& body) {
  const std::string& type = kContentTypes[rng() % kContentTypes.size()];
  auto request = [&] {
    std::vector<http::Request::Header> headers;
    if (!type.empty()) headers.emplace_back("content-type", type);
    http::Request req(http::Method::Post, "/api/x?limit=" + body.substr(0, 8), std::move(headers), body);
    return req;
  };
  expect_only_exceptions([&] {
    auto req = request();
    (void)http::json_body<api::Enqueue>(req, 4096);
  });
  expect_only_exceptions([&] {
    auto req = request();
    (void)http::json_body<api::RunPriorityBody>(req);
  });
  expect_only_exceptions([&] {
    auto req = request();
    (void)http::json_body<api::UpdateSettingsPatch>(req);
  });
  expect_only_exceptions([&] {
    auto req = request();
    (void)http::json_body<api::ConfigPatch>(req);
  });
  expect_only_exceptions([&] {
    auto req = request();
    (void)http::json_body<api::PersonBody>(req);
  });
  expect_only_exceptions([&] {
    auto req = request();
    (void)api::read_episode_list_query(req);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_readers json|http [--seconds N] [--seed S]\n");
    return 2;
  }
  const std::string target = argv[1];
  double seconds = 10;
  std::uint64_t seed = std::random_device{}();
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::strtod(argv[i + 1], nullptr);
    else if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (target != "json" && target != "http") {
    std::fprintf(stderr, "unknown target %s\n", target.c_str());
    return 2;
  }
  // The seed first, so a crash can be replayed.
  std::printf("fuzz_readers %s seed %llu\n", target.c_str(), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t inputs = 0;
  std::string current = kSeeds[0];
  while (std::chrono::steady_clock::now() < end) {
    for (int batch = 0; batch < 64; ++batch, ++inputs) {
      // Mostly walk on from the last input; sometimes start over from a seed.
      if (rng() % 16 == 0) current = kSeeds[rng() % kSeeds.size()];
      current = mutate(rng, current);
      if (target == "json") {
        read_json(current);
      } else {
        read_body(rng, current);
      }
    }
  }
  std::printf("%llu inputs, no crash\n", static_cast<unsigned long long>(inputs));
  return 0;
}
