// The statistics snapshot, its spool figures, size guard and 15-second task.
#include <cmath>
#include <limits>

#include "app_state.h"
#include "main_serve.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "stats.h"
#include "tavro_status.h"
#include "transcribe/engine.h"

namespace quillfen::json {

// The fields tuple pairs each JSON key with the member it is read from, and snapshot_to_json
// depends on these mappings through json::write. C++ wants an explicit specialisation declared
// before the first use that would instantiate the template, so the Shapes have to stay above the
// functions further down.
template <>
struct Shape<stats::CpuInfo> {
  using T = stats::CpuInfo;
  static constexpr std::string_view name = "CpuInfo";
  static constexpr auto fields = std::tuple{json::optional("model", &T::model, json::omit_when_unset),
                                            json::required("cores", &T::cores),
                                            json::required("usagePct", &T::usage_pct)};
};

template <>
struct Shape<stats::MemoryInfo> {
  using T = stats::MemoryInfo;
  static constexpr std::string_view name = "MemoryInfo";
  static constexpr auto fields =
      std::tuple{json::required("totalMB", &T::total_mb), json::required("usedMB", &T::used_mb)};
};

template <>
struct Shape<stats::GpuInfo> {
  using T = stats::GpuInfo;
  static constexpr std::string_view name = "GpuInfo";
  static constexpr auto fields = std::tuple{json::optional("model", &T::model, json::omit_when_unset),
                                            json::required("accelerated", &T::accelerated)};
};

template <>
struct Shape<stats::DiskInfo> {
  using T = stats::DiskInfo;
  static constexpr std::string_view name = "DiskInfo";
  static constexpr auto fields =
      std::tuple{json::optional("dataDirFreeMB", &T::data_dir_free_mb, json::omit_when_unset),
                 json::optional("dataDirUsedMB", &T::data_dir_used_mb, json::omit_when_unset)};
};

// The keys are literals independent of the member names, so a member can be renamed freely while a
// changed key alters the JSON its readers see. The spelling is not uniform, since on_battery has
// an underscore and totalMB does not, so copy a key exactly.
template <>
struct Shape<stats::HostSnapshot> {
  using T = stats::HostSnapshot;
  static constexpr std::string_view name = "HostSnapshot";
  static constexpr auto fields = std::tuple{
      json::required("os", &T::os),
      json::required("arch", &T::arch),
      json::required("hostname", &T::hostname),
      json::required("cpu", &T::cpu),
      json::required("memory", &T::memory),
      json::required("gpu", &T::gpu),
      json::required("disk", &T::disk),
      json::optional("load1", &T::load1, json::omit_when_unset),
      json::optional("on_battery", &T::on_battery, json::omit_when_unset),
      json::optional("thermal", &T::thermal, json::omit_when_unset)};
};

// startedAt stays unset when build_snapshot finds no recorded start time, and uptimeSec then keeps
// its initial value.
template <>
struct Shape<stats::CompanionInfo> {
  using T = stats::CompanionInfo;
  static constexpr std::string_view name = "CompanionInfo";
  static constexpr auto fields = std::tuple{json::required("version", &T::version),
                                            json::optional("startedAt", &T::started_at, json::omit_when_unset),
                                            json::required("uptimeSec", &T::uptime_sec)};
};

template <>
struct Shape<stats::TranscriptionInfo> {
  using T = stats::TranscriptionInfo;
  static constexpr std::string_view name = "TranscriptionInfo";
  static constexpr auto fields = std::tuple{json::required("method", &T::method),
                                            json::optional("model", &T::model, json::omit_when_unset),
                                            json::required("device", &T::device)};
};

template <>
struct Shape<stats::SnapshotTotals> {
  using T = stats::SnapshotTotals;
  static constexpr std::string_view name = "SnapshotTotals";
  static constexpr auto fields = std::tuple{
      json::required("episodesProcessed", &T::episodes_processed),
      json::required("audioMinutesProcessed", &T::audio_minutes_processed),
      json::required("processingMinutes", &T::processing_minutes),
      json::required("realtimeFactor", &T::realtime_factor),
      json::required("transcriptsCreated", &T::transcripts_created),
      json::required("chaptersCreated", &T::chapters_created),
      json::required("segmentsFound", &T::segments_found),
      json::required("adMinutesFound", &T::ad_minutes_found),
      json::required("fingerprintsSharedToAccount", &T::fingerprints_shared_to_account),
      json::required("fingerprintsSharedToCrowdsource", &T::fingerprints_shared_to_crowdsource),
      json::required("failedJobs", &T::failed_jobs)};
};

template <>
struct Shape<stats::SnapshotWindow24h> {
  using T = stats::SnapshotWindow24h;
  static constexpr std::string_view name = "SnapshotWindow24h";
  static constexpr auto fields = std::tuple{json::required("episodesProcessed", &T::episodes_processed),
                                            json::required("audioMinutesProcessed", &T::audio_minutes_processed),
                                            json::required("processingMinutes", &T::processing_minutes),
                                            json::required("adMinutesFound", &T::ad_minutes_found),
                                            json::required("failedJobs", &T::failed_jobs)};
};

template <>
struct Shape<stats::SnapshotWindow7d> {
  using T = stats::SnapshotWindow7d;
  static constexpr std::string_view name = "SnapshotWindow7d";
  static constexpr auto fields = std::tuple{json::required("failedJobs", &T::failed_jobs)};
};

template <>
struct Shape<stats::Savings> {
  using T = stats::Savings;
  static constexpr std::string_view name = "Savings";
  static constexpr auto fields = std::tuple{
      json::required("listenerMinutesSavedEstimate", &T::listener_minutes_saved_estimate),
      json::required("basis", &T::basis)};
};

// etaSec is unset until current_job has seen the job move past its first transcription figure, so
// readers must expect a job without it.
template <>
struct Shape<stats::CurrentJob> {
  using T = stats::CurrentJob;
  static constexpr std::string_view name = "CurrentJob";
  static constexpr auto fields = std::tuple{
      json::required("episodeId", &T::episode_id), json::required("title", &T::title),
      json::required("stage", &T::stage),          json::required("progress", &T::progress),
      json::optional("etaSec", &T::eta_sec, json::omit_when_unset)};
};

template <>
struct Shape<stats::QueueInfo> {
  using T = stats::QueueInfo;
  static constexpr std::string_view name = "QueueInfo";
  static constexpr auto fields = std::tuple{json::required("pending", &T::pending),
                                            json::required("inProgress", &T::in_progress),
                                            json::optional("current", &T::current, json::omit_when_unset)};
};

// assemble_snapshot fills most of this and build_snapshot adds generatedAt and companion. Neither
// assigns schema, which therefore keeps the value a new TavroStats starts with.
template <>
struct Shape<stats::TavroStats> {
  using T = stats::TavroStats;
  static constexpr std::string_view name = "TavroStats";
  static constexpr auto fields = std::tuple{
      json::required("schema", &T::schema),
      json::required("generatedAt", &T::generated_at),
      json::required("companion", &T::companion),
      json::required("host", &T::host),
      json::required("transcription", &T::transcription),
      json::required("totals", &T::totals),
      json::required("window24h", &T::window24h),
      json::required("window7d", &T::window7d),
      json::required("savings", &T::savings),
      json::required("queue", &T::queue),
      json::required("processingUsage", &T::processing_usage),
      json::required("stageUsage", &T::stage_usage),
      json::optional("update", &T::update, json::omit_when_unset)};
};

}  // namespace quillfen::json

namespace quillfen::stats {

namespace {

constexpr std::string_view kTarget = "quillfen::stats";
// Both spool_figures and assemble_snapshot loop over this list, so a stage added here is queried
// and shown, and a stage missing here never reaches stageUsage.
constexpr std::array<std::string_view, 3> kStages{"transcription", "classification", "diarization"};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A failed read shows as its zeros; the snapshot is still worth having.
template <class T, class F>
T or_zeros(F&& read) {
  // Every query gets its own call, so one that throws loses its own figures and leaves the others
  // intact. Exceptions not derived from std::exception still pass through.
  try {
    return read();
  } catch (const std::exception&) {
    return T{};
  }
}

// Converting a double outside the target's range to an integer is undefined behaviour in C++, so
// both ends are clamped before the cast.
std::uint64_t saturating_u64(double v) {
  // Written as a negation so that NaN, for which every comparison is false, also gives 0.
  if (!(v >= 0)) return 0;
  // The literal is 2^64, the first value that no longer fits. The largest uint64 itself has no
  // exact double, so comparing against it would round to this same number.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// The pool is created on the first call, and C++ makes that initialisation safe when several
// threads arrive together.
runtime::BlockingPool& blocking_pool() {
  // Never destroyed: a read still running at exit must not be joined.
  static auto* pool = new runtime::BlockingPool(2);
  return *pool;
}

// This is the default source of figures for build_snapshot, which runs it on the blocking pool.
// All queries run inside one call of with, and or_zeros keeps a failing one from ending the rest.
SpoolFigures spool_figures(const SharedSpool& shared) {
  return shared.with([](Spool& spool) {
    SpoolFigures f;
    f.all_time = or_zeros<spool::StatsTotals>([&] { return spool::stats_totals(spool); });
    // 86400 seconds are 24 hours and the 604800 below are 7 days, so both windows slide with the
    // current time and do not start at midnight.
    f.day = or_zeros<spool::StatsTotals>([&] { return spool::stats_totals(spool, unix_now() - 86400); });
    f.week = or_zeros<spool::StatsTotals>([&] { return spool::stats_totals(spool, unix_now() - 604800); });
    f.queue = or_zeros<std::pair<std::int64_t, std::int64_t>>([&] { return spool::queue_counts(spool); });
    f.usage = or_zeros<processing::Usage>([&] { return spool::usage_since(spool, std::nullopt); });
    for (auto stage : kStages) {
      f.stages[std::string(stage)] =
          or_zeros<processing::Usage>([&] { return spool::stage_usage_since(spool, stage, std::nullopt); });
    }
    return f;
  });
}

// With a provider other than "local" the settings alone describe the work. Otherwise the
// description comes from the name of the transcriber that the backend yields.
TranscriptionInfo transcription_info(const processing::Processing& settings, const std::string& backend) {
  TranscriptionInfo out;
  if (settings.transcription.provider != "local") {
    out.method = settings.transcription.provider;
    out.model = settings.transcription.model;
    out.device = "remote";
    return out;
  }
  std::string name;
  try {
    // The transcriber is built just to ask its name and is destroyed at the end of the statement.
    // If it cannot be built, the backend string serves as the name, so the snapshot still has a
    // method.
    name = transcribe::make_transcriber(backend, std::nullopt, std::nullopt)->name();
  } catch (const std::exception&) {
    name = backend;
  }
  // The split is at the first slash: "a/b/c" gives method "a" and model "b/c". A name without a
  // slash is all method and leaves the model unset.
  auto slash = name.find('/');
  if (slash == std::string::npos) {
    out.method = name;
  } else {
    out.method = name.substr(0, slash);
    out.model = name.substr(slash + 1);
  }
  // The test uses the backend and not the name, so it gives the same answer when the transcriber
  // could not be built. A longer string beginning with "apple-speech" also counts as metal.
  out.device = backend.size() >= 12 && backend.starts_with("apple-speech") ? "metal" : "cpu";
  return out;
}

// Returns nothing when no job is in progress. The early returns further down hand back a job
// without an ETA, which is a normal result. The caller passes the time in, so the estimate depends
// on its arguments alone.
std::optional<CurrentJob> current_job(const LiveJobTable& live, std::chrono::steady_clock::time_point now) {
  auto entry = live.in_progress();
  if (!entry) return std::nullopt;
  CurrentJob job;
  job.episode_id = entry->episode_id;
  job.title = entry->title;
  job.stage = std::string(entry->phase);
  job.progress = entry->progress;
  // Counted from the start of transcription: the download before it would
  // make a short clip after a slow download look hours long.
  if (!entry->transcribing_since) return job;
  // A figure the engine has not moved (the mark set before its program
  // runs) says nothing about its pace: extrapolated, it would promise hours
  // for a job of minutes.
  if (!entry->transcribing_first_progress || !(job.progress > *entry->transcribing_first_progress)) return job;
  const auto since = *entry->transcribing_since;
  // A start later than now counts as no time elapsed, which keeps the duration from going
  // negative.
  const double elapsed = since > now ? 0.0 : std::chrono::duration<double>(now - since).count();
  // elapsed / progress projects the whole duration, and subtracting elapsed leaves the rest: 60 s
  // at 0.25 projects 240 s, so 180 s remain. Up to 0.02 a small error in progress would swing the
  // result widely, and at 1 nothing is left to estimate.
  if (job.progress > 0.02 && job.progress < 1) {
    const double eta = std::max(0.0, elapsed / job.progress - elapsed);
    job.eta_sec = saturating_u64(std::round(eta));
  }
  return job;
}

// Shortens the current job's title in place until the JSON fits kSnapshotLimit. The title is the
// one thing it cuts, so a snapshot without a current job is left as it is, whatever its size.
void apply_size_guard(TavroStats& snapshot) {
  // Each pass cuts about a quarter; a title this short no longer shrinks
  // once the ellipsis is added, so the guard stops and lets it through.
  constexpr std::size_t kShortestCut = 15;
  while (true) {
    // The whole snapshot is serialised again on each pass, because escaping can make the title's
    // share of the JSON differ from its byte count.
    if (snapshot_to_json(snapshot).size() <= kSnapshotLimit || !snapshot.queue.current) return;
    std::string& title = snapshot.queue.current->title;
    // This bound is what ends the loop. At 16 bytes a pass keeps at most 12 and adds 3 for the
    // ellipsis in UTF-8, giving 15. At 15 bytes it could keep 12 and arrive at 15 again, without
    // end.
    if (title.size() <= kShortestCut) return;
    // A 40-byte title is cut at byte 30. If that byte is a UTF-8 continuation byte, the loop below
    // steps back to the character's lead byte, so no half character is left. At least 4 bytes go
    // each time, which takes the previous pass's 3-byte ellipsis along, so ellipses do not pile
    // up.
    std::size_t cut = title.size() - title.size() / 4;
    while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
    title.resize(cut);
    title += "\u2026";
  }
}

// Combines values already gathered and reads no clock, spool or settings itself. The by-value
// parameters are moved into the result.
TavroStats assemble_snapshot(const SpoolFigures& f, TranscriptionInfo transcription, HostSnapshot host,
                             std::optional<CurrentJob> current, update::UpdateStatus update) {
  TavroStats s;
  s.host = std::move(host);
  s.transcription = std::move(transcription);
  const auto& a = f.all_time;
  // The values are matched to members by position, so their order must follow the declaration of
  // SnapshotTotals; two swapped numbers could still compile. The fourth is the realtime factor: 30
  // processing minutes for 120 audio minutes give 0.25, and no audio gives 0 where a division
  // would have no meaning.
  s.totals = SnapshotTotals{a.episodes_processed,
                            a.audio_minutes,
                            a.processing_minutes,
                            a.audio_minutes > 0 ? a.processing_minutes / a.audio_minutes : 0.0,
                            a.transcripts,
                            a.chapters,
                            a.segments,
                            a.ad_minutes,
                            a.fingerprints_account,
                            a.fingerprints_crowdsource,
                            a.failed_jobs};
  s.window24h = SnapshotWindow24h{f.day.episodes_processed, f.day.audio_minutes, f.day.processing_minutes,
                                  f.day.ad_minutes, f.day.failed_jobs};
  s.window7d = SnapshotWindow7d{f.week.failed_jobs};
  // The estimate is the all-time ad minutes unchanged: 40 minutes found are shown as 40 saved.
  s.savings.listener_minutes_saved_estimate = a.ad_minutes;
  s.queue = QueueInfo{f.queue.first, f.queue.second, std::move(current)};
  s.processing_usage = f.usage;
  // Every stage in the list gets an entry, with empty usage where the figures lack it, as they may
  // when they come from a source other than spool_figures.
  for (auto stage : kStages) {
    auto it = f.stages.find(std::string(stage));
    s.stage_usage[std::string(stage)] = it == f.stages.end() ? processing::Usage{} : it->second;
  }
  s.update = std::move(update);
  return s;
}

// Unreadable settings fall back to defaults, but a failed figures task throws, so the caller gets
// no snapshot. The calling thread waits for the spool read to finish.
TavroStats build_snapshot(const AppState& state, const FiguresSource& figures) {
  const std::string backend = state.config->effective_backend();
  processing::Processing settings;
  try {
    settings = processing::load_settings(state.config->data_dir);
  } catch (const std::exception&) {
    // The built-in presets stand in for settings that cannot be read.
  }
  TranscriptionInfo transcription = transcription_info(settings, backend);

  SpoolFigures f;
  try {
    SharedSpool spool = state.spool;
    // An empty figures function selects spool_figures. The task captures its own copies of the
    // function and the spool handle, so it does not refer to this frame's variables.
    FiguresSource read = figures ? figures : FiguresSource(spool_figures);
    f = blocking_pool().submit([spool, read] { return read(spool); }).get();
  } catch (const std::exception&) {
    throw Error("spool stats task");
  }

  // The live job is read after the spool figures, so the queue counts and the current job belong
  // to slightly different moments and can briefly disagree.
  auto current = current_job(state.live_jobs, std::chrono::steady_clock::now());

  TavroStats s = assemble_snapshot(f, std::move(transcription), host_snapshot(state.host), std::move(current),
                                   update::status(state.config->data_dir));
  s.generated_at = tavro_status::rfc3339();
  if (auto start = main::start_time()) {
    s.companion.started_at = tavro_status::rfc3339(start->utc);
    // Uptime is measured on the steady clock, so a change of the system time does not distort it.
    // The comparison below matters because a negative count cast to uint64 would become an
    // enormous uptime.
    const auto now = std::chrono::steady_clock::now();
    if (now > start->instant)
      s.companion.uptime_sec =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start->instant).count());
  }
  // This comes last because generatedAt and the companion fields add to the size being measured.
  apply_size_guard(s);
  return s;
}

std::string snapshot_to_json(const TavroStats& snapshot) { return json::write(snapshot); }

void write_snapshot_fields(json::Writer& w, const TavroStats& snapshot) { w.fields(snapshot); }

// The state is held by value for the whole loop, while options is a reference and must outlive the
// task. The loop ends when tick returns false.
void stats_task(AppState state, std::stop_token stop, const StatsTaskOptions& options) {
  runtime::Interval interval(options.period, runtime::Interval::Missed::catch_up);
  while (interval.tick(stop)) {
    try {
      auto snapshot = build_snapshot(state, options.figures);
      // Receivers get a shared pointer to a const snapshot, so they can hold the same object
      // without copying or changing it.
      state.events->send(events::Message{events::Stats{std::make_shared<const TavroStats>(std::move(snapshot))}});
    } catch (const std::exception& e) {
      // One failed snapshot must not end the figures for the daemon's life.
      log::warn(kTarget, "statistics snapshot failed", {{"err", e.what()}});
    }
  }
}

}  // namespace quillfen::stats
