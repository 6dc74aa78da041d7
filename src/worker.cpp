#include "worker.h"
#include "worker_gates.h"
#include "worker_steps.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <future>
#include <list>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "audio.h"
#include "device.h"
#include "errors.h"
#include "language.h"
#include "main_jobs.h"
#include "platform/ascii.h"
#include "platform/log.h"
#include "platform/os.h"
#include "private_feeds.h"
#include "proxy/tasks.h"
#include "quiet_hours.h"
#include "run_priority_in_force.h"
#include "tavro_status.h"
#include "text_unicode.h"
#include "transcribe/engine.h"
#include "work_dir.h"

namespace quillfen::worker {

namespace {

constexpr std::string_view kTarget = "quillfen::worker";
constexpr std::uint64_t kTwoJobMemory = 16642998272ull;    // 31 × 2^29
constexpr std::uint64_t kThreeJobMemory = 33285996544ull;  // 31 × 2^30

constexpr std::string_view kCancelJob =
    "UPDATE jobs SET state='failed',fail_code='cancelled',error='cancelled by owner',progress=0 "
    "WHERE id=?1 AND state='working'";
constexpr std::string_view kDeletePreview = "DELETE FROM job_previews WHERE job_id=?1";
constexpr std::string_view kDeferJob =
    "UPDATE jobs SET state='queued',progress=0,error=?2,"
    "not_before=CAST(strftime('%s','now') AS INTEGER) + ?3,updated_at=strftime('%s','now') "
    "WHERE id=?1 AND state <> 'pending'";
constexpr std::string_view kFailPermanently =
    "UPDATE jobs SET state='failed',error=?3,fail_code=?2,failures=failures+1,updated_at=strftime('%s','now') "
    "WHERE id=?1 AND state <> 'pending'";
constexpr std::string_view kUpdateTitle =
    "UPDATE jobs SET title=CASE WHEN title='' THEN ?2 ELSE title END,\n            show_title=?3,artwork_url=?4 "
    "WHERE id=?1";

void failure_stat(const AppState& state, const Job& job) {
  try {
    state.spool.with([&](Spool& s) { spool::insert_stats_event(s, "failed", job.episode_id, job.title, 0, 0, 0, 0, 0, 0); });
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not record the failure stat", {{"episode", job.episode_id}, {"err", e.what()}});
  }
}

// Removes the job's live entry on every way out of the run, also when the
// pipeline throws something unexpected.
struct LiveEntry {
  const AppState& state;
  bool removed = false;
  void remove() {
    if (!removed) main::remove_live_job(state);
    removed = true;
  }
  ~LiveEntry() { remove(); }
};

}  // namespace

int concurrency_limit(const processing::Processing& settings, const compute::Policy& policy,
                      std::optional<std::uint64_t> memory_bytes) {
  for (const processing::Stage* s :
       {&settings.transcription, &settings.classification, &settings.diarization, &settings.chapter_titles}) {
    if (s->provider != "local") return 1;
  }
  const std::uint64_t m = memory_bytes.value_or(0);
  if (m < kTwoJobMemory || !policy.overlap) return 1;
  if (m < kThreeJobMemory || !policy.second_engine || !policy.benchmark) return 2;
  const compute::BenchmarkGate& b = *policy.benchmark;
  if (ascii::trimmed(b.evidence).empty() || b.strategy != "two-whisper-gpu" || !std::isfinite(b.speedup) ||
      b.speedup < 1.5 || !b.quality_passed) {
    return 2;
  }
  return b.thermal_passed ? 3 : 2;
}

bool provider_in_use(const processing::Provider& provider, const processing::Processing& settings) {
  for (const processing::Stage* s :
       {&settings.transcription, &settings.classification, &settings.diarization, &settings.chapter_titles}) {
    if (s->provider == provider.id) return true;
  }
  return false;
}

std::optional<std::string> requested_language_tag(const std::optional<std::string>& requested,
                                                  const std::optional<std::string>& stage,
                                                  const std::optional<std::string>& episode) {
  const std::optional<std::string>* sources[] = {&requested, &stage, &episode};
  for (int i = 0; i < 3; ++i) {
    if (!*sources[i]) continue;
    const std::string_view t = text::trim_unicode(**sources[i]);
    if (t.empty()) continue;
    if (ascii::iequals(t, "auto")) {
      if (i < 2) return std::nullopt;
      continue;
    }
    if (auto tag = normalize_language_tag(t)) return tag;
  }
  return std::nullopt;
}

std::int64_t defer_wait_seconds(std::int64_t attempts) {
  const std::int64_t n = std::max<std::int64_t>(attempts + 1, 1);
  return std::min<std::int64_t>(300, 10 * (std::int64_t{1} << (std::min<std::int64_t>(n, 7) - 1)));
}

std::filesystem::path job_folder(const std::filesystem::path& work_dir, std::string_view episode_id) {
  return work_dir / "work" / os::safe_name(episode_id);
}

void mark_job_folder(const std::filesystem::path& folder) {
  const auto owner = folder / kJobFolderOwner;
  with_context(fmt::format("writing {}", owner.string()), [&] {
    std::filesystem::create_directories(folder);
    os::write_file_atomic(owner, fmt::format("{}\n", static_cast<long>(::getpid())));
  });
}

std::vector<std::filesystem::path> remove_orphaned_job_folders(const std::filesystem::path& work_dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(work_dir / "work", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
    const auto text = os::read_file_if_readable(it->path() / kJobFolderOwner);
    if (!text) continue;
    long pid = 0;
    const char* begin = text->data();
    const char* stop = begin + text->size();
    if (!text->empty() && text->back() == '\n') --stop;
    auto [at, bad] = std::from_chars(begin, stop, pid);
    if (bad != std::errc() || at != stop || pid == static_cast<long>(::getpid()) || !os::process_is_gone(pid)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (!rm) removed.push_back(it->path());
  }
  return removed;
}

// ---------------------------------------------------------------------------
// The job run

namespace {

// Steps 1 to 10: the pauses, then the claim. None when paused or nothing
// is queued; throws when the spool or the settings cannot be read.
std::optional<Job> claim_when_allowed(const AppState& state) {
  const config::Config& config = *state.config;
  // 1-4: pauses.
  const config::WorkDirStatus storage = config::work_dir_status(config.work_dir());
  if (!storage.available) {
    claim_failed(state, "work storage unavailable; queued jobs paused",
                 {{"path", storage.path}, {"reason", storage.reason.value_or("")}});
    return std::nullopt;
  }
  if (config.mode == config::Mode::account && remote_config::quiet_hours_active(config.data_dir)) return std::nullopt;
  const processing::Processing settings = processing::load_settings(config.data_dir);
  if (!may_start_work(state)) {
    log::debug(kTarget, "power policy pauses new jobs until AC power returns");
    return std::nullopt;
  }
  // 5: budgets of the providers the stages use.
  for (const processing::Provider& p : settings.providers) {
    if (!p.budget_usd || !provider_in_use(p, settings)) continue;
    const processing::Usage used =
        state.spool.with([&](Spool& s) { return spool::usage_rollup(s, "provider", p.id); });
    if (used.estimated_cost_usd >= *p.budget_usd) {
      log::info(kTarget, "provider budget reached; queued jobs paused", {{"provider", p.id}});
      return std::nullopt;
    }
  }
  // 6-10: the claim.
  // The move flag is read again under the spool lock: the work-file move
  // raises it before its busy test takes that lock.
  auto claimed = state.spool.with([](Spool& s) -> std::optional<Job> {
    if (work_files_moving().load()) return std::nullopt;
    return spool::claim_next_job(s);
  });
  claim_went_through(state);
  return claimed;
}

// The pauses and the claim; none when paused, when nothing is queued or when
// the claim failed (logged).
std::optional<Job> claim_next(const AppState& state) {
  try {
    return claim_when_allowed(state);
  } catch (const std::exception& e) {
    // Nothing was claimed, so no job failed.
    claim_failed(state, "could not claim a job", {{"err", e.what()}});
    return std::nullopt;
  }
}

// Steps 11 to 19 for a claimed job.
void run_claimed_job(const AppState& state, const Job& job, const Pipeline& pipeline, std::stop_token stop) {
  AppState job_state = state;
  job_state.current_job_id = job.id;
  // Every line of this thread names the job and its attempt (the claim
  // counted this one) until the job has ended.
  log::ScopedFields job_fields({{"job", job.id}, {"attempt", job.attempts + 1}});
  const auto job_started = std::chrono::steady_clock::now();
  log::info(kTarget, "starting", {{"episode", job.episode_id}});
  LiveEntry live{job_state};
  const process::StopFlag cancel = main::add_live_job(job_state, job.episode_id, job.title);
  // The daemon's stop ends the run through the flag a cancel raises: a
  // running engine is killed at once instead of holding the stop.
  std::stop_callback stop_run(stop, [cancel] { cancel->store(true); });
  main::set_job_phase(job_state, "fetching");
  main::publish_job_update(state, job.id);
  main::record_activity(state, ActivityKind::Started, job.episode_id, job.title, std::nullopt);

  // 11-13: the pipeline, the cancel test after it, the entry gone.
  std::exception_ptr failure;
  try {
    pipeline(job_state, job);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && stop.stop_requested()) {
    // Neither a failure nor a cancel: the row stays working, and the next
    // start's recovery queues it again.
    live.remove();
    log::info(kTarget, "stopped; the job runs again at the next start", {{"episode", job.episode_id}});
    return;
  }
  bool cancelled = false;
  try {
    main::check_cancel_requested(job_state);
  } catch (const JobCancelled&) {
    cancelled = true;
  } catch (const std::exception& e) {
    // A failed read is no cancel: the pipeline's own outcome decides.
    log::warn(kTarget, "could not read the cancel request", {{"episode", job.episode_id}, {"err", e.what()}});
  }
  live.remove();

  auto run = [&](std::string_view sql, auto&&... values) {
    return state.spool.with([&](Spool& s) {
      s.db().cached(sql).bind_all(values...).run();
      return s.db().changes() > 0;
    });
  };

  if (!cancelled && failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const JobCancelled&) {
      cancelled = true;
    } catch (...) {
    }
  }

  // The job's last line: how it ended and where its result went. A result
  // is "stored" until a delivery pass sends it; that pass logs its own
  // lines.
  std::string outcome = "stored";
  auto ended = [&] {
    const bool stored = outcome == "stored";
    log::info(kTarget, "job ended",
              {{"episode", job.episode_id},
               {"outcome", outcome},
               {"result", stored ? "spool" : "none"},
               {"delivery", !stored ? "none" : state.config->mode == config::Mode::account ? "account" : "phone"},
               {"elapsed", log::elapsed_since(job_started)}});
  };
  if (cancelled) {
    outcome = "cancelled";
    run(kCancelJob, job.id);
    run(kDeletePreview, job.id);
  } else if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const PhoneUnreachable& e) {
      const std::int64_t wait = defer_wait_seconds(job.attempts);
      const std::string text = e.what();
      outcome = "deferred";
      run(kDeferJob, job.id, text, wait);
      log::info(kTarget, "phone unreachable; deferred", {{"episode", job.episode_id}, {"wait", std::to_string(wait)}});
      main::record_activity(state, ActivityKind::Deferred, job.episode_id, job.title,
                            fmt::format("{} — trying again in {}s", text, wait));
    } catch (const PermanentFailure& e) {
      const std::string code = e.code();
      const std::string detail = e.what();
      outcome = "failed_permanently";
      log::warn(kTarget, "job failed permanently; not retrying",
                {{"episode", job.episode_id}, {"code", code}, {"detail", detail}});
      if (run(kFailPermanently, job.id, code, detail)) failure_stat(state, job);
      main::record_activity(state, ActivityKind::Failed, job.episode_id, job.title,
                            detail.rfind(code, 0) == 0 ? detail : fmt::format("{}: {}", code, detail));
    } catch (const std::exception& e) {
      const std::string detail = e.what();
      outcome = "failed";
      log::warn(kTarget, "job failed", {{"episode", job.episode_id}, {"detail", detail}});
      const bool updated =
          state.spool.with([&](Spool& s) { return spool::record_job_failure(s, job.id, detail); });
      std::string activity = detail;
      if (updated) {
        failure_stat(state, job);
        const auto code = state.spool.with([&](Spool& s) { return spool::job_fail_code(s, job.id); });
        if (code == spool::kAttemptsExhausted) {
          log::warn(kTarget, "job failed too many times; not retrying",
                    {{"episode", job.episode_id}, {"max", std::to_string(spool::kFailureLimit)}});
          activity = fmt::format("{}: failed {} times, not retrying: {}", spool::kAttemptsExhausted,
                                 spool::kFailureLimit, detail);
        }
      }
      main::record_activity(state, ActivityKind::Failed, job.episode_id, job.title, activity);
    }
  }
  ended();
  main::publish_job_update(state, job.id);
}

// The job task of a job the supervisor claimed: its error logged as
// job_task logs it.
void claimed_job_task(const AppState& state, const Job& job, const Pipeline& pipeline, std::stop_token stop) {
  try {
    run_claimed_job(state, job, pipeline, stop);
  } catch (const std::exception& e) {
    log::warn(kTarget, "worker job failed", {{"err", e.what()}});
  }
}

}  // namespace

bool run_next_job(const AppState& state, const Pipeline& pipeline, std::stop_token stop) {
  const std::optional<Job> claimed = claim_next(state);
  if (!claimed) return false;
  run_claimed_job(state, *claimed, pipeline, stop);
  return true;
}

void job_task(const AppState& state, const Pipeline& pipeline, std::stop_token stop) {
  try {
    run_next_job(state, pipeline, stop);
  } catch (const std::exception& e) {
    log::warn(kTarget, "worker job failed", {{"err", e.what()}});
  }
}

void cancel_relay(const process::StopFlag& stop, const process::StopFlag& watched) {
  for (;;) {
    if (stop->load()) return;
    if (watched->load()) {
      stop->store(true);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// ---------------------------------------------------------------------------
// The supervisor

void run_worker(const AppState& state, std::stop_token stop, const Pipeline& pipeline) {
  try {
    const std::int64_t n = state.spool.with([](Spool& s) { return spool::recover_interrupted_jobs(s); });
    if (n > 0) log::info(kTarget, "requeued work that was in flight when we stopped", {{"jobs", std::to_string(n)}});
  } catch (const std::exception&) {
  }
  std::jthread ticker([copy = state](std::stop_token t) { delivery_ticker(copy, t); });
  std::list<std::future<void>> tasks;
  for (;;) {
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ++it;
        continue;
      }
      try {
        it->get();
      } catch (const std::exception& e) {
        log::error(kTarget, "worker task stopped; orphan will recover on restart", {{"err", e.what()}});
      } catch (...) {
        log::error(kTarget, "worker task stopped; orphan will recover on restart", {{"err", "unknown failure"}});
      }
      it = tasks.erase(it);
    }
    if (stop.stop_requested()) break;
    // A choice saved by `priority set` takes effect here, before the next
    // job's programs start (the API and the heartbeat apply theirs at once).
    // A tick that fails (a settings file that cannot be read, the spool
    // busy or out of memory) starts nothing; the next one tries again. The
    // supervisor itself must not end: nothing would start jobs until the
    // next start.
    try {
      run_priority::follow_stored(state.config->data_dir);
      const processing::Processing settings = processing::load_settings(state.config->data_dir);
      const compute::Policy policy = compute::load_policy(state.config->data_dir);
      const int limit = concurrency_limit(settings, policy, compute::total_memory_bytes());
      // The pauses and the claim run here, on the thread that waits between
      // ticks: a thread starts only for a job that was claimed, so an idle
      // daemon starts none.
      if (static_cast<int>(tasks.size()) < limit && may_start_work(state)) {
        if (std::optional<Job> claimed = claim_next(state)) {
          try {
            tasks.push_back(std::async(std::launch::async, [copy = state, job = *claimed, pipeline, stop] {
              claimed_job_task(copy, job, pipeline, stop);
            }));
          } catch (const std::system_error&) {
            // No thread to spare: the claimed job runs here rather than stay
            // "working" until the next start.
            claimed_job_task(state, *claimed, pipeline, stop);
          }
        }
      }
    } catch (const std::exception& e) {
      try {
        log::warn(kTarget, "could not start the next job; trying again", {{"err", e.what()}});
      } catch (...) {
      }
    } catch (...) {
    }
    if (!runtime::sleep_for(stop, std::chrono::seconds(1))) break;
  }
  for (auto& t : tasks) t.wait();
}

// ---------------------------------------------------------------------------
// The pipeline

void process_job(const AppState& state, const Job& job) {
  PipelineState ps;
  transcription_steps(state, job, ps);
  // Steps 7 to 9: speakers, segments, chapters.
  AnalysisResult analysed = run_analysis_steps(
      state,
      AnalysisInput{job, ps.episode, ps.run_settings, audio::DownloadedAudio{ps.audio_path, ps.audio_sha256, ps.audio_size},
                    std::move(ps.cues), ps.transcript.audio_duration, &ps.beside_decode},
      ps.samples);
  ps.cues = analysed.cues;
  // Step 10: the results stored as pending, then a delivery pass.
  FinishedJob finished{job, {}, ps.transcript.language, analysed.speakers_summary,
                       analysed.chapters.no_chapters_reason, ps.started, ps.folder};
  finished.output = job_output(ps, std::move(analysed));
  finish_job(state, finished);
}

void transcription_steps(const AppState& state, const Job& job, PipelineState& ps) {
  const config::Config& config = *state.config;
  ps.started = std::chrono::steady_clock::now();
  // Step 1: the episode.
  const device::Episode episode = private_feeds::resolve_episode_source(state, job.episode_id);
  state.spool.with([&](Spool& s) {
    s.db().cached(kUpdateTitle).bind_all(job.id, episode.title, episode.show, episode.artwork_url).run();
  });
  audio::check_enclosure(episode.audio_url);
  ps.episode_title = episode.title;
  ps.show = episode.show;
  ps.episode_duration = episode.duration;
  ps.episode = episode;

  // Step 2: settings and language.
  ps.settings = processing::load_settings(config.data_dir);
  processing::validate(ps.settings);
  ps.local = ps.settings.transcription.provider == "local";
  const auto requested = state.spool.with([&](Spool& s) { return spool::requested_language(s, job.episode_id); });
  ps.language = requested_language_tag(requested, ps.settings.transcription.params.language, episode.language);
  log::info(kTarget, "transcription language",
            {{"episode", job.episode_id}, {"language", ps.language.value_or("none")}});
  ps.run_settings = ps.settings;
  if (!ps.local && ps.language) ps.run_settings.transcription.params.language = ps.language;

  // Step 3: the engine, before any audio is fetched.
  open_engine_step(state, job, ps);

  // Step 4: the audio.
  main::set_job_phase(state, "downloading");
  ps.folder = job_folder(config.work_dir(), job.episode_id);
  mark_job_folder(ps.folder);
  audio::DownloadLimits limits;
  limits.stop = main::job_cancel_flag(state);
  const auto fetch_started = std::chrono::steady_clock::now();
  const audio::DownloadedAudio got = proxy::acquire_audio_for_job(state, episode, ps.folder, limits);
  log::info(kTarget, "fetched",
            {{"episode", job.episode_id}, {"bytes", std::to_string(got.size)}, {"sha256", got.sha256},
             {"elapsed", log::elapsed_since(fetch_started)}});
  ps.audio_path = got.path;
  ps.audio_sha256 = got.sha256;
  ps.audio_size = got.size;
  main::check_cancel_requested(state);

  // Steps 5 and 6: decoding and the transcription.
  decode_step(state, job, ps);
  transcription_step(state, job, ps);
}

}  // namespace quillfen::worker
