// A job served end to end by the built daemon in phone mode: a phone
// stand-in with one episode (a tone, or samples of the test's own), the data
// directory that queues it, and whatever whisper-cli program the test names.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in.h"
#include "support/temp_dir.h"

namespace quillfen::test {

class ServedJob {
  // Declared first, so that they outlive the phone's handlers.
  std::string wav_;
  Locked<std::string> episode_;  // set once the phone serves, read by its handler
  std::atomic<int> refusals_{0};
  std::atomic<int> puts_{0};
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> accepted_at_;  // guarded by mutex_
  // The folders, the phone's routes and the episode, once wav_ holds its bytes.
  void serve_episode(double seconds);

 public:
  // The episode is `seconds` of tone.
  explicit ServedJob(double seconds = 6);
  // The episode is these 16 kHz samples.
  explicit ServedJob(const std::vector<float>& samples);
  // The episode is this audio file as it is, `seconds` long.
  ServedJob(const std::filesystem::path& episode, double seconds);

  TempDir tmp;
  std::filesystem::path data = tmp / "data";
  StandIn phone;

  // The daemon's environment with `whisper` as its whisper-cli.
  std::vector<std::string> env(const std::filesystem::path& whisper) const;
  // Queues the episode with the `add` command.
  void add() const;
  // The serve command line on `port` (0: any).
  std::vector<std::string> serve(int port = 0) const;

  // The job's state and error once it left "queued" and "working".
  std::optional<std::pair<std::string, std::string>> settled() const;
  // Runs one statement on the daemon's spool.
  void exec(const std::string& sql) const;
  // The rows of a query on the daemon's spool, columns joined by "|".
  std::vector<std::string> rows(const std::string& sql) const;
  // The transcripts the phone received, in order.
  std::vector<nlohmann::json> transcripts() const;

  // The phone answers the next `n` transcripts with 503 "busy".
  void refuse_transcripts(int n) { refusals_ = n; }
  // The transcript PUTs the phone answered, refused ones included.
  int transcript_puts() const { return puts_; }
  // When the phone accepted its first transcript.
  std::optional<std::chrono::steady_clock::time_point> accepted_at() const;
};

}  // namespace quillfen::test
