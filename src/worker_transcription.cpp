// The job's transcription: the engine opened before the download, decoding,
// the lane the run holds, the run itself and its stage record.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio.h"
#include "decode_marks.h"
#include "errors.h"
#include "main_jobs.h"
#include "platform/detached.h"
#include "platform/log.h"
#include "processing/transcription.h"
#include "spool/results.h"
#include "spool/stages.h"
#include "tavro_status.h"
#include "transcribe/speech_helper.h"
#include "worker.h"
#include "worker_gates.h"

namespace quillfen::worker {

namespace {

constexpr std::string_view kTarget = "quillfen::worker";
// The numbered parameters follow the binding order, id then progress, although progress stands
// first in the text.
constexpr std::string_view kWriteProgress =
    "UPDATE jobs SET progress=?2, updated_at=strftime('%s','now') WHERE id=?1";

// The hooks hold the state by reference, so they may be used only while the caller's state exists.
// The first one ends a lane wait by throwing when a cancel has been requested.
compute::LaneWaitHooks job_hooks(const AppState& state) {
  return compute::LaneWaitHooks{[&state] { main::check_cancel_requested(state); },
                                [&state](std::string_view lane, std::string_view lane_state) {
                                  main::set_job_live_info(state, lane, lane_state);
                                }};
}

bool starts_with(const std::optional<std::string>& s, std::string_view prefix) {
  return s && s->rfind(prefix, 0) == 0;
}

// Raises the flag on every way out of the scope.
struct RaiseOnExit {
  const process::StopFlag& flag;
  ~RaiseOnExit() {
    // An unset flag is skipped, since dereferencing it in the destructor would crash.
    if (flag) flag->store(true);
  }
};

// Ends the main run's hold on its lane (once, on every way out): the job is
// shown waiting for the "cpu" work that follows, then the slot goes back.
struct LeaveLane {
  const AppState& state;
  compute::LaneGuard& slot;
  bool done = false;
  void operator()() {
    if (done) return;
    // Set before the work, so the destructor does nothing after an explicit call and the slot goes
    // back once.
    done = true;
    try {
      // This also runs from the destructor, where an escaping exception could end the process. A
      // failed status update must not keep the slot from going back either.
      main::set_job_live_info(state, "cpu", "waiting");
    } catch (...) {
    }
    compute::release_slot(slot);
  }
  ~LeaveLane() { (*this)(); }
};

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

constexpr std::string_view kFirstPassLabel = "Apple first pass";
constexpr auto kSystemPoll = std::chrono::milliseconds(250);
constexpr auto kCpuPoll = std::chrono::milliseconds(100);
constexpr auto kWatchPoll = std::chrono::milliseconds(100);

// A lane wait of the first pass: the job's own gates, policy and memory,
// polled every `poll`.
compute::LaneGuard first_pass_lane(const AppState& pass, compute::Lane lane, const compute::LaneWaitHooks& hooks,
                                   std::chrono::milliseconds poll) {
  compute::LaneWaitInputs inputs;
  // Passed as callbacks and not as values, so a wait can see a gate or policy that changes while
  // it lasts.
  inputs.may_start = [&pass] { return may_start_work(pass); };
  const auto data_dir = pass.config->data_dir;
  inputs.policy = [data_dir] { return compute::load_policy(data_dir); };
  // An unknown memory size is given to the lane wait as 0.
  inputs.memory_bytes = [] { return compute::total_memory_bytes().value_or(0); };
  inputs.poll = poll;
  return compute::acquire_lane(pass.lanes, lane, hooks, inputs);
}

// While the helper runs: raises the first pass's stop flag once the job's
// cancel flag is up, polling every 100 ms; ends when the stop flag is up or
// when it is dropped.
class CancelWatcher {
 public:
  CancelWatcher(process::StopFlag stop, process::StopFlag job_cancel)
      : stop_(std::move(stop)), job_cancel_(std::move(job_cancel)), thread_([this] { run(); }) {}
  ~CancelWatcher() {
    {
      // The flag is set under the mutex, so the watcher cannot check it, miss the notification and
      // then sleep through a full poll. The join has to come before the members the thread uses
      // are destroyed.
      std::lock_guard lock(mutex_);
      aborted_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!aborted_ && !stop_->load()) {
      // A cancel passes one way, from the job to the first pass. Raising the first pass's own flag
      // leaves the job running.
      if (job_cancel_->load()) stop_->store(true);
      // Returns early only for a drop of the watcher; a change of either flag is noticed at the
      // next poll, up to about 100 ms later.
      wake_.wait_for(lock, kWatchPoll, [this] { return aborted_; });
    }
  }

  process::StopFlag stop_;
  process::StopFlag job_cancel_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool aborted_ = false;  // guarded by mutex_
  // Declared last on purpose: members are initialised in declaration order, and the thread starts
  // using the flags, mutex and condition variable at once.
  std::thread thread_;
};

// The marks matched against themselves for the repeat detector: they need
// nothing the transcription makes, so the match runs beside it.
void start_self_match(PipelineState& ps) {
  BesideDecode& beside = ps.beside_decode;
  if (!beside.marks || beside.marks->empty()) return;
  // Kept with the runs so that the detection can tell whether they were made with its own vote
  // minimum.
  beside.self_votes = ps.run_settings.classification_policy.self_recurrence_minimum_votes;
  try {
    // The span points into the marks held by the pipeline state, without copying them. They must
    // not be freed or changed until the future is done, which release_marks sees to by waiting
    // first.
    beside.self_runs = std::async(std::launch::async, [marks = std::span<const fingerprint::Mark>(*beside.marks),
                                                       votes = beside.self_votes] {
      return fingerprint::match_marks(marks, marks, votes);
    });
  } catch (const std::system_error&) {
    // No thread to spare: the detector matches them itself.
  }
}

}  // namespace

processing::Sleeper job_sleeper(const AppState& state) {
  // Tied to the job's cancel flag, so a long pause between retries ends when the job is cancelled.
  return processing::cancellable_sleep(main::job_cancel_flag(state));
}

compute::Lane transcription_lane(const std::optional<std::string>& engine_name) {
  // The engine's name decides by its prefix: "whisper-cli/" goes to the gpu lane and
  // "apple-speech/" to the system lane. Any other name uses the cpu lane, as does a missing one,
  // which is how a provider run is passed in.
  if (starts_with(engine_name, "whisper-cli/")) return compute::Lane::gpu;
  if (starts_with(engine_name, "apple-speech/")) return compute::Lane::system;
  return compute::Lane::cpu;
}

void transcription_progress(const AppState& state, std::int64_t job_id, double fraction) {
  // Progress comes from inside the engine's run, so it does not wait for the spool: when the lock
  // is taken, this write is skipped and a later one catches up. The lock is given back before the
  // value is published.
  if (auto lock = state.spool.try_lock()) {
    try {
      // NaN needs its own case, because std::clamp would pass it through.
      const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
      (*lock)->db().cached(kWriteProgress).bind_all(job_id, clamped).run();
    } catch (const std::exception&) {
      // The column is a convenience; the published value is what viewers see.
    }
  }
  main::publish_progress_blocking(state, fraction);
}

void ModelProgressCallback::operator()(const transcribe::ModelProgress& event) {
  if (const auto* pack = std::get_if<transcribe::ModelProgress::LanguagePack>(&event.event)) {
    log::info(kTarget, "installing the Apple speech language pack", {{"locale", pack->locale}});
    main::set_job_phase_blocking(state_, "installing language pack");
    return;
  }
  // Throws if the event is neither of the two kinds handled here, so a new kind of progress event
  // needs its own branch above.
  const auto& download = std::get<transcribe::ModelProgress::Download>(event.event);
  main::set_job_phase_blocking(state_, "downloading speech model");
  // Without a known fraction only the phase is shown.
  if (!download.fraction) return;
  const double scaled = 100.0 * *download.fraction;
  std::int64_t percent = 0;
  if (std::isnan(scaled)) {
    percent = 0;
  } else if (scaled >= 9.2e18) {
    percent = std::numeric_limits<std::int64_t>::max();
  } else if (scaled <= -9.2e18) {
    percent = std::numeric_limits<std::int64_t>::min();
  } else {
    percent = static_cast<std::int64_t>(scaled);
  }
  const std::int64_t previous = std::exchange(last_percent_, percent);
  // Publishes only when the whole percent changes: 0.421 and 0.429 both give 42, so the second is
  // dropped, and 0.431 is published as 43.
  if (previous == percent) return;
  main::publish_download_progress_blocking(state_, *download.fraction);
}

BlockingTranscript transcribe_blocking(const transcribe::Transcriber& engine, const process::StopFlag& stop,
                                       const transcribe::AudioInput& input, const transcribe::RunProgress& progress) {
  BlockingTranscript out;
  compute::StopScope scope(stop);
  try {
    out.transcript = engine.transcribe(input, progress);
  } catch (...) {
    // The error is stored and not thrown, so the caller can give up its lane before dealing with
    // it. When it is set, the transcript is empty and must not be read.
    out.error = std::current_exception();
  }
  out.name = engine.name();
  return out;
}

bool first_pass_rule(bool platform_recognizer, const compute::Policy& policy, std::optional<std::uint64_t> memory,
                     compute::Lane main_lane) {
  // An unknown memory size counts as too little, and exactly kFirstPassMemory is enough. A main
  // run on the system lane rules the first pass out, because the first pass takes that lane
  // itself.
  return platform_recognizer && policy.apple_fast_pass && memory && *memory >= kFirstPassMemory &&
         main_lane != compute::Lane::system;
}

// A variable and not a plain function, so the decision can be replaced at run time. The default
// returns before it reads the policy where there is no platform recogniser.
std::function<bool(const AppState&, compute::Lane)> first_pass_enabled = [](const AppState& state,
                                                                            compute::Lane main_lane) {
  if (!kPlatformRecognizer) return false;
  return first_pass_rule(kPlatformRecognizer, compute::load_policy(state.config->data_dir),
                         compute::total_memory_bytes(), main_lane);
};

nlohmann::json build_job_preview(const transcribe::Transcript& transcript) {
  // Built from the phrase pass alone, without a show name or audio evidence. The ad spans taken
  // from these segments then shape the chapters, so the segments have to come first.
  const std::vector<Segment> segments = segments::phrase_pass(transcript.cues, std::nullopt);
  const std::vector<chapters::AdSpan> ads = ad_spans(segments);
  const chapters::ChapterOutcome outcome =
      chapters::derive_chapters(transcript.cues, ads, standard_chapter_params());

  nlohmann::json preview = nlohmann::json::object();
  // A duration that is not finite becomes null, since JSON cannot hold it.
  preview["audioSeconds"] =
      std::isfinite(transcript.audio_duration) ? nlohmann::json(transcript.audio_duration) : nlohmann::json(nullptr);
  nlohmann::json chapters = nlohmann::json::array();
  for (const Chapter& c : outcome.chapters) chapters.push_back(json::to_value(c));
  preview["chapters"] = std::move(chapters);
  nlohmann::json cues = nlohmann::json::array();
  for (const Cue& c : transcript.cues) cues.push_back(cue_to_json(c));
  preview["cues"] = std::move(cues);
  preview["engine"] = "apple-speech";
  // Marks the content as preliminary for whoever reads the stored preview.
  preview["provisional"] = true;
  nlohmann::json found = nlohmann::json::array();
  for (const Segment& seg : segments) found.push_back(segments::segment_to_json(seg));
  preview["segments"] = std::move(found);
  return preview;
}

void first_pass_progress(const AppState& state, std::int64_t job_id, double fraction) {
  const double clamped = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  // The first pass is listed under the negated job id: for job 7 its progress goes to entry -7,
  // and the job's own progress stays untouched. Nothing is written to the spool.
  state.live_jobs.update(-job_id, [&](LiveJob& entry) { entry.progress = clamped; });
}

void apple_first_pass(const AppState& state, const Job& job, const std::filesystem::path& audio,
                      const std::optional<std::string>& language, compute::Lane main_lane,
                      const process::StopFlag& first_pass_stop) {
  if (!first_pass_enabled(state, main_lane)) return;
  // The flag is dereferenced below and by the watcher, so one is made when the caller gave none.
  const process::StopFlag stop = first_pass_stop ? first_pass_stop : process::make_stop_flag();

  // A copy with the job's id set, so that the flag looked up next is the job's and not that of the
  // pass.
  AppState job_state = state;
  job_state.current_job_id = job.id;
  const process::StopFlag job_cancel = main::job_cancel_flag(job_state);

  // The first pass's own entry, cancelled through its stop flag.
  AppState pass = state;
  pass.current_job_id = -job.id;
  main::add_live_job(pass, job.episode_id, std::string(kFirstPassLabel));
  // Cancelling this entry stops the first pass alone, while the job's main run goes on.
  state.live_jobs.update(-job.id, [&](LiveJob& entry) { entry.cancel = stop; });
  // Removes the entry on each of the returns below. It refers to `pass`, which is declared earlier
  // and so outlives it.
  struct RemoveEntry {
    const AppState& pass;
    ~RemoveEntry() { main::remove_live_job(pass); }
  } remove_entry{pass};

  const compute::LaneWaitHooks hooks{
      [&] {
        // Throwing is what ends a lane wait here; the handlers around both waits turn it into a
        // quiet return. The stop flag is also raised when the main run ends, so a pass still
        // queueing by then gives up.
        if (stop->load() || job_cancel->load()) throw JobCancelled();
      },
      [&](std::string_view lane, std::string_view lane_state) { main::set_job_live_info(pass, lane, lane_state); }};

  std::optional<transcribe::Transcript> transcript;
  try {
    compute::LaneGuard system = first_pass_lane(pass, compute::Lane::system, hooks, kSystemPoll);
    {
      // The inner block joins the watcher as soon as the helper is done, before the lane is
      // released.
      CancelWatcher watcher(stop, job_cancel);
      transcribe::SpeechHelperRequest request;
      request.language = language;
      request.audio = audio;
      request.progress = [&](double x) { first_pass_progress(state, job.id, x); };
      try {
        // A helper that fails or is stopped leaves the transcript empty. The error is swallowed
        // here so that the lane is still handed back in the ordinary way below.
        transcript = transcribe::speech_helper_job(stop, request);
      } catch (...) {
      }
    }
    main::set_job_live_info(pass, "cpu", "waiting");
    // Given back before the wait for the cpu lane, so the pass does not hold one lane while it
    // queues for another.
    compute::release_slot(system);
  } catch (...) {
    return;
  }
  if (!transcript) return;

  // Declared outside the try block so that the lane stays held until the function returns,
  // covering the building and storing of the preview.
  std::optional<compute::LaneGuard> cpu;
  try {
    cpu.emplace(first_pass_lane(pass, compute::Lane::cpu, hooks, kCpuPoll));
  } catch (...) {
    return;
  }
  // From here on only the job's cancel counts: a main run that ends now no longer prevents the
  // preview. run_transcription waits for this function, so the preview is stored before the later
  // steps begin.
  if (job_cancel->load()) return;
  try {
    const nlohmann::json preview = build_job_preview(*transcript);
    state.spool.with([&](Spool& s) { spool::store_job_preview(s, job.id, preview); });
  } catch (const std::exception& e) {
    log::debug(kTarget, "preview not stored", {{"err", e.what()}});
  }
  // Sent even if storing failed, which is only logged.
  main::publish_job_update(state, job.id);
}

TranscriptionResult run_transcription(const AppState& state, const Job& job, compute::LaneGuard slot,
                                      TranscriptionRequest request) {
  // Both runs share this flag, so it has to exist before either starts: the main run raises it at
  // its end, and the first pass watches it.
  if (!request.first_pass_stop) request.first_pass_stop = std::make_shared<std::atomic<bool>>(false);
  // A default time point means that the caller set no start, so timing begins here.
  const auto started =
      request.started == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : request.started;
  // Runs beside the main run and holds the request by reference. Until the wait below, the main
  // run may therefore not change the audio path, language, lane or flag; it moves only the
  // samples, which the first pass does not use.
  auto first_pass = std::async(std::launch::async, [&] {
    try {
      apple_first_pass(state, job, request.audio, request.language, request.lane, request.first_pass_stop);
    } catch (...) {
    }
  });

  auto main_run = [&]() -> TranscriptionResult {
    // The slot goes back before the first pass is told the main run ended.
    RaiseOnExit raise{request.first_pass_stop};
    // Must stay declared after `raise`, because destructors run in reverse order.
    LeaveLane leave{state, slot};
    TranscriptionResult result;
    if (request.engine) {
      const transcribe::Transcriber& engine = *request.engine;
      // Samples are used only if they exist and the engine does not ask for a file. They stay in
      // the request until the run is over, since the input is built from them.
      const transcribe::AudioInput input =
          engine.wants_file() || !request.samples ? transcribe::AudioInput::file(request.audio)
                                                  : transcribe::AudioInput::decoded(*request.samples);
      BlockingTranscript run = transcribe_blocking(
          engine, request.stop, input, [&](double x) { transcription_progress(state, job.id, x); });
      // The lane goes back before the outcome is looked at, so that other work can have it whether
      // the run succeeded or failed.
      leave();
      // Has to come before the transcript is dereferenced, which is empty after an error.
      if (run.error) std::rethrow_exception(run.error);
      result.transcript = std::move(*run.transcript);
      result.model_label = run.name;
      // A local run sends no request and costs nothing; only its time counts.
      result.usage = processing::Usage{};
      result.usage.latency_ms = millis_since(started);
      // A duration of 0 from the engine counts as unknown and is taken from the samples, if there
      // are any.
      if (!result.transcript.audio_duration && request.samples) {
        result.transcript.audio_duration = duration_seconds(*request.samples);
      }
    } else {
      // The stage gets the samples even when it sends the file whole: their
      // length is the transcript's duration and the audio a piece bills.
      std::optional<DecodedAudio> decoded = std::move(request.samples);
      // Happens when the request came without samples, as after a decode step with no engine; the
      // lane is held during this decode.
      if (!decoded) decoded = audio::decode_to_samples(request.audio);
      const processing::TranscriptionOptions options(job_sleeper(state));
      processing::RemoteTranscript remote = processing::transcribe_with_provider(
          state.config->data_dir, request.settings, *decoded, request.audio, options);
      leave();
      result.transcript.cues = std::move(remote.cues);
      result.transcript.language = remote.language;
      result.transcript.language_confidence = remote.language_confidence;
      result.transcript.audio_duration = remote.duration;
      result.usage = remote.usage;
      result.model_label = request.engine_label;
      // Handed back through the request so that both branches return the samples in the same way,
      // which spares the detection a second decode.
      request.samples = std::move(decoded);
    }
    result.samples = std::move(request.samples);
    return result;
  };

  std::exception_ptr failure;
  TranscriptionResult result;
  try {
    result = main_run();
  } catch (...) {
    // Kept until the first pass has ended, since that thread still uses this function's arguments.
    // Leaving main_run has already raised its stop flag, so the wait is for a pass that has been
    // told to stop.
    failure = std::current_exception();
  }
  first_pass.wait();
  if (failure) std::rethrow_exception(failure);
  return result;
}

// ---------------------------------------------------------------------------
// The steps

void open_engine_step(const AppState& state, const Job&, PipelineState& ps) {
  const config::Config& config = *state.config;
  compute::LaneGuard cpu = compute::acquire_lane(state, compute::Lane::cpu, job_hooks(state));
  // A provider run opens nothing: the engine stays null, and the later steps take that as the sign
  // to use the provider.
  if (ps.local) {
    const process::StopFlag stop = main::job_cancel_flag(state);
    std::optional<std::string> model;
    // An empty setting becomes nullopt, so "no model chosen" is not mistaken for a model with an
    // empty name.
    if (!ps.settings.transcription.model.empty()) model = ps.settings.transcription.model;
    ModelProgressCallback progress(state);
    // The lambda borrows local variables, which holds only because get() below waits for it before
    // this block ends.
    auto opened = std::async(std::launch::async, [&] {
      return compute::open_engine_blocking(stop, config.effective_backend(), model, ps.language,
                                           [&](const transcribe::ModelProgress& e) { progress(e); });
    });
    std::exception_ptr open_error;
    try {
      ps.engine = opened.get();
    } catch (...) {
      // Held back so that the download progress is set to 0 after a failure as well as after a
      // success.
      open_error = std::current_exception();
    }
    main::publish_download_progress_blocking(state, 0);
    if (open_error) std::rethrow_exception(open_error);
  }
  main::set_job_live_info(state, "io", "running");
  compute::release_slot(cpu);
}

std::future<std::vector<EmbeddedChapter>> start_chapter_probe(const std::filesystem::path& audio,
                                                              process::StopFlag stop,
                                                              const std::filesystem::path& program,
                                                              std::chrono::milliseconds limit,
                                                              std::shared_ptr<std::atomic<double>> duration) {
  // A promise's future, unlike std::async's, does not wait when dropped.
  auto promise = std::make_shared<std::promise<std::vector<EmbeddedChapter>>>();
  auto chapters = promise->get_future();
  try {
    // Everything is captured by value, because the thread is detached and can outlive the caller.
    detached::spawn_stoppable([promise, audio, stop, program, limit, duration](std::stop_token) {
      double seconds = 0;
      auto found = probe_embedded_chapters(audio, program, limit, stop, &seconds);
      // Stored before the promise is fulfilled, so whoever sees the future ready also finds the
      // duration. It is 0 if the probe reported none.
      if (duration) duration->store(seconds);
      promise->set_value(std::move(found));
    });
  } catch (const std::system_error&) {
    // An invalid future is the signal that no probe is running; callers check valid() before using
    // it.
    return {};
  }
  return chapters;
}

void decode_step(const AppState& state, const Job&, PipelineState& ps) {
  compute::LaneGuard cpu = compute::acquire_lane(state, compute::Lane::cpu, job_hooks(state));
  // The chapter probe reads only the file, so it runs beside the decode and
  // the transcription instead of in front of the detection.
  // No thread to spare: the detection probes for itself.
  // It also tells the decode the input's duration, which sizes the room of
  // its samples.
  auto duration = std::make_shared<std::atomic<double>>(std::numeric_limits<double>::quiet_NaN());
  ps.beside_decode.chapters =
      start_chapter_probe(ps.audio_path, main::job_cancel_flag(state), "ffprobe", std::chrono::seconds(5), duration);
  // Skipped for a provider and for an engine that reads the file itself. No samples or marks are
  // left then, and a later step decodes when it needs them.
  if (ps.engine && !ps.engine->wants_file()) {
    main::set_job_phase(state, "decoding");
    // The hint is passed only if the probe started; otherwise nothing would ever fill in the
    // duration, which stays NaN until then.
    audio::DecodedWithMarks got = audio::decode_with_marks(
        ps.audio_path, ps.beside_decode.chapters.valid() ? audio::DurationHint(duration) : audio::DurationHint());
    ps.beside_decode.marks = std::move(got.marks);
    // Counted before the audio is moved away in the next statement. The detection compares this
    // number with its own samples to decide whether the marks still apply.
    ps.beside_decode.marks_samples = got.audio.samples.size();
    ps.samples = std::move(got.audio);
  }
  const compute::Lane lane =
      transcription_lane(ps.engine ? std::optional<std::string>(ps.engine->name()) : std::nullopt);
  // Shows the lane the transcription will queue for before the cpu slot is released, so the job
  // does not appear to hold the cpu while it waits.
  main::set_job_live_info(state, compute::lane_name(lane), "waiting");
  compute::release_slot(cpu);
}

void transcription_step(const AppState& state, const Job& job, PipelineState& ps) {
  // Derived from the engine's name just as in decode_step, so the lane waited for is the one
  // already shown.
  const compute::Lane lane =
      transcription_lane(ps.engine ? std::optional<std::string>(ps.engine->name()) : std::nullopt);
  compute::LaneGuard slot = compute::acquire_lane(state, lane, job_hooks(state));
  main::set_job_phase(state, "transcribing");
  tavro_status::report(state, job.episode_id, tavro_status::Status::Transcribing);

  TranscriptionRequest request;
  request.lane = lane;
  // A borrowed pointer: the pipeline state keeps the engine and has to outlive the run.
  request.engine = ps.engine.get();
  request.engine_label = ps.engine ? ps.engine->name()
                                   : fmt::format("{}/{}", ps.run_settings.transcription.provider,
                                                 ps.run_settings.transcription.model);
  request.audio = ps.audio_path;
  request.samples = std::move(ps.samples);
  request.language = ps.language;
  request.settings = ps.run_settings;
  request.first_pass_stop = std::make_shared<std::atomic<bool>>(false);
  request.stop = main::job_cancel_flag(state);
  ps.transcription_started = std::chrono::steady_clock::now();
  request.started = ps.transcription_started;
  // Started just before the run so that the two overlap. It reads the marks in the pipeline state,
  // which stay there when the samples move into the request.
  start_self_match(ps);

  TranscriptionResult result = run_transcription(state, job, std::move(slot), std::move(request));
  // The samples come back for the segment detection, including those a provider run had to decode
  // itself.
  ps.samples = std::move(result.samples);
  // The engine had its copy of the decode's WAV; the later steps read the
  // samples alone.
  if (ps.samples) ps.samples->wav.reset();
  // Catches a cancel that came during the run, before the job queues for another lane.
  main::check_cancel_requested(state);

  // Kept in the pipeline state and not in a local variable, so the cpu lane stays held for the
  // steps that follow.
  ps.slot = compute::acquire_lane(state, compute::Lane::cpu, job_hooks(state));
  processing::Stage record = ps.run_settings.transcription;
  // For a local run the engine's own name is recorded in place of the configured model, which may
  // be empty.
  if (ps.local) record.model = result.model_label;
  // Recorded before the check for empty cues, so the time and usage of a run that found no speech
  // still count.
  state.spool.with(
      [&](Spool& s) { spool::insert_processing_stage(s, job.id, "transcription", record, result.usage); });
  if (result.transcript.cues.empty()) {
    std::error_code ignored;
    // This error ends the job before the segment detection, which would otherwise delete the audio
    // file.
    std::filesystem::remove(ps.audio_path, ignored);
    throw Error("the recogniser produced no cues");
  }
  // Copied before the transcript is moved, so the pipeline state holds the cues twice: once in the
  // transcript and once as the list of its own.
  ps.cues = result.transcript.cues;
  ps.transcript = std::move(result.transcript);
  ps.model_label = std::move(result.model_label);
  ps.transcription_usage = result.usage;
  log::info(kTarget, "transcribed",
            {{"episode", job.episode_id},
             {"cues", std::to_string(ps.cues.size())},
             {"engine", ps.model_label},
             {"elapsed", log::elapsed_since(ps.transcription_started)}});
}

}  // namespace quillfen::worker
