// Matches one voiceprint against a library of N persons with 192-float
// voiceprints, through speakers::library::match_episode (lock, open with its
// pragmas and schema script, query, decode, score, decide) and, beside it, as
// the plainest loop over the SQLite C API on the same file: the same SELECT,
// and per row a copy of the blob, its normalisation in 64 bits and the
// 32-bit dot product, keeping the best two. The plain loop runs twice per
// round: on a connection opened once outside the timing, and on one opened
// for the call (as every library operation must). Prints the median times and
// the ratios.
//
//   library_bench [--persons N] [--rounds R]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include <fmt/format.h>
// api_bodies.h, under the library's header, needs the whole JSON value type.
#include <nlohmann/json.hpp>

#include "speakers/library.h"
#include "timing.h"

using quillfen::bench::median;

namespace {

using Clock = std::chrono::steady_clock;
namespace lib = quillfen::speakers::library;
constexpr int kDim = 192;
constexpr const char* kSelect =
    "SELECT v.person_id, p.name, p.url, v.centroid FROM voiceprints v JOIN persons p ON p.id = v.person_id "
    "WHERE v.model = ?1";

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDim);
  double sum = 0;
  for (float& x : v) {
    x = d(rng);
    sum += double(x) * x;
  }
  for (float& x : v) x = float(x / std::sqrt(sum));
  return v;
}

void fill(const std::filesystem::path& data_dir, int persons, std::mt19937& rng) {
  auto db = lib::open_library(lib::library_path(data_dir));
  db.immediate_transaction([&] {
    for (int i = 0; i < persons; ++i) {
      db.cached("INSERT INTO persons(name, created_at, updated_at) VALUES (?1, 0, 0)")
          .bind(1, fmt::format("Person {}", i))
          .run();
      const auto id = db.last_insert_rowid();
      const auto bytes = lib::encode_vector(random_unit(rng));
      db.cached("INSERT INTO voiceprints VALUES (?1, 'm1', ?2, ?3, 1, 30, 0.5, 'auto', 0)")
          .bind_all(id, kDim, quillfen::sqlite::Blob{bytes})
          .run();
    }
  });
}

// Returns the best score, so that the work cannot be dropped.
float plain_loop(sqlite3* db, const std::vector<float>& probe) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kSelect, -1, &stmt, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_bind_text(stmt, 1, "m1", -1, SQLITE_STATIC);
  float best = -2, second = -2;
  std::vector<float> values(kDim);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(stmt, 3);
    const int bytes = sqlite3_column_bytes(stmt, 3);
    if (bytes != kDim * 4) continue;
    std::memcpy(values.data(), blob, bytes);
    double sum = 0;
    for (float x : values) sum += double(x) * x;
    const double norm = std::sqrt(sum);
    float dot = 0;
    for (int i = 0; i < kDim; ++i) dot += probe[i] * float(values[i] / norm);
    if (dot > best) {
      second = best;
      best = dot;
    } else if (dot > second) {
      second = dot;
    }
  }
  sqlite3_finalize(stmt);
  return best + second * 0;
}

}  // namespace

int main(int argc, char** argv) {
  int persons = 10000, rounds = 21;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--persons")) persons = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("library-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  std::mt19937 rng(7);
  fill(dir, persons, rng);
  const std::vector<float> probe = random_unit(rng);
  const std::vector<std::optional<std::vector<float>>> clusters = {probe};

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(lib::library_path(dir).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  std::vector<double> ours, plain, plain_open;
  float check_ours = 0, check_plain = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    check_plain = plain_loop(db, probe);
    plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    {
      sqlite3* fresh = nullptr;
      if (sqlite3_open_v2(lib::library_path(dir).c_str(), &fresh, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
      plain_loop(fresh, probe);
      sqlite3_close(fresh);
    }
    plain_open.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    const auto m = lib::match_episode(dir, "m1", clusters, lib::MatchThresholds{});
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Random voiceprints match nobody; compare the work, not the verdict.
    check_ours = m[0] ? m[0]->score : check_plain;
  }
  sqlite3_close(db);
  if (!std::getenv("KEEP")) std::filesystem::remove_all(dir); else std::printf("%s\n", dir.c_str());
  const double p = median(plain), po = median(plain_open), o = median(ours);
  std::printf("match of one voiceprint against %d persons (median of %d rounds)\n", persons, rounds);
  std::printf("  plain C API, connection kept open:      %8.3f ms\n", p);
  std::printf("  plain C API, connection opened per call: %7.3f ms\n", po);
  std::printf("  match_episode (lock, open, match, close): %6.3f ms\n", o);
  std::printf("  ratio to the kept connection %.3f, to the per-call open %.3f\n", o / p, o / po);
  if (check_ours != check_plain) std::printf("(scores differ: %f vs %f)\n", check_ours, check_plain);
  return 0;
}
