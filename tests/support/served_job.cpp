#include "support/served_job.h"

#include <httplib.h>

#include <stdexcept>

#include "platform/process.h"
#include "platform/sqlite.h"
#include "support/audio.h"
#include "support/speech.h"

namespace quillfen::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ServedJob::ServedJob(double seconds) : ServedJob(tone(seconds).samples) {}

ServedJob::ServedJob(const std::vector<float>& samples) {
  write_wav(tmp / "episode.wav", samples);
  wav_ = read_file(tmp / "episode.wav");
  // The length follows from the 16 kHz rate: 96000 samples are announced as 6.0 seconds.
  serve_episode(static_cast<double>(samples.size()) / 16000);
}

ServedJob::ServedJob(const fs::path& episode, double seconds) {
  wav_ = read_file(episode);
  serve_episode(seconds);
}

void ServedJob::serve_episode(double seconds) {
  fs::create_directories(tmp / "scratch");
  fs::create_directories(tmp / "models");
  make_ggml_model(tmp / "models" / "ggml-base.bin");
  phone.get("/capabilities", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"routes": [{"method": "PUT", "path": "/episodes/{id}/transcript"}],
                        "scopes": {"granted": ["derive"]}})",
                    "application/json");
  });
  phone.get("/episode.wav", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(wav_, "audio/wav");
  });
  phone.get("/library/episodes/ep-1", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(episode_.get(), "application/json");
  });
  phone.put("/episodes/ep-1/transcript", [this](const httplib::Request&, httplib::Response& res) {
    ++puts_;
    // fetch_sub returns the count before subtracting: after refuse_transcripts(2) two PUTs see 2
    // and 1 and get 503, and the third sees 0 and is accepted. The count then runs below zero,
    // which still accepts, until refuse_transcripts overwrites it.
    if (refusals_.fetch_sub(1) > 0) {
      res.status = 503;
      res.set_content("busy", "text/plain");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (!accepted_at_) accepted_at_ = std::chrono::steady_clock::now();
    }
    res.set_content("{}", "application/json");
  });
  // This pattern also matches the transcript path. httplib takes the first matching route in the
  // order of installation, so it must come after the transcript route, or refusals and counting
  // would be bypassed.
  phone.put("/episodes/ep-1/.*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  phone.start();
  // The audio URL contains the port, which is known only after start(), so the episode is filled
  // in while the phone already serves.
  episode_.set(nlohmann::json{{"id", "ep-1"}, {"title", "A tone"}, {"show", "Tones"},
                            {"audioURL", phone.url() + "/episode.wav"}, {"duration", seconds}, {"language", "en"}}
                   .dump());
  write_file(data / "processing.json", R"({"diarization": {"provider": "local", "model": "none"}})");
}

std::vector<std::string> ServedJob::env(const fs::path& whisper) const {
  return {"ZADODIZEV_MODELS_DIR=" + (tmp / "models").string(), "ZADODIZEV_WHISPER_CLI=" + whisper.string(),
          "TMPDIR=" + (tmp / "scratch").string(), "QUILLFEN_DEVICE_TOKEN=t", "ZADODIZEV_WEBHOOKS="};
}

void ServedJob::add() const {
  process::Options add;
  add.program = QUILLFEN_BINARY;
  add.args = {"--device", phone.url(), "add", "ep-1", "--title", "A tone"};
  add.env = {{"ZADODIZEV_DATA_DIR", data.string()}, {"ZADODIZEV_WORK_DIR", (data / "work").string()},
             {"QUILLFEN_DEVICE_TOKEN", "t"}, {"ZADODIZEV_WEBHOOKS", ""}};
  add.timeout = 60s;
  const auto added = process::run(add);
  if (!added.success()) throw std::runtime_error("add failed: " + added.out + added.err);
}

std::vector<std::string> ServedJob::serve(int port) const {
  return {"--device", phone.url(), "--listen", "127.0.0.1:" + std::to_string(port), "serve"};
}

std::optional<std::pair<std::string, std::string>> ServedJob::settled() const {
  auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
  db.set_busy_timeout(10000);
  auto st = db.prepare("SELECT state, coalesce(error, '') FROM jobs WHERE episode_id = 'ep-1'");
  // A job not yet in the table and one still in progress both give nullopt, so a test can poll
  // until a value comes.
  if (!st.step()) return std::nullopt;
  std::string state = st.column_text(0);
  if (state == "queued" || state == "working") return std::nullopt;
  return std::make_pair(state, st.column_text(1));
}

void ServedJob::exec(const std::string& sql) const {
  auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
  db.set_busy_timeout(10000);
  db.exec(sql);
}

std::vector<std::string> ServedJob::rows(const std::string& sql) const {
  auto db = sqlite::Connection::open(data / "spool.sqlite3", sqlite::open_flags::kReadWrite);
  db.set_busy_timeout(10000);
  auto st = db.prepare(sql);
  std::vector<std::string> out;
  while (st.step()) {
    std::string row;
    for (int i = 0; i < st.column_count(); ++i) {
      if (i > 0) row += '|';
      row += st.column_text(i);
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<nlohmann::json> ServedJob::transcripts() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : phone.requests()) {
    // Refused transcripts are included, because the phone records a request before its handler
    // answers.
    if (r.method == "PUT" && r.path == "/episodes/ep-1/transcript") out.push_back(nlohmann::json::parse(r.body));
  }
  return out;
}

std::optional<std::chrono::steady_clock::time_point> ServedJob::accepted_at() const {
  std::lock_guard lock(mutex_);
  return accepted_at_;
}

}  // namespace quillfen::test
