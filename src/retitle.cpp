/*
 * Gives the chapters of results stored on the account new titles, and can put the old ones back.
 * `run` picks the target episodes, fetches each stored result, titles its chapters and suggested
 * chapters, writes a backup, and with `apply` sends back the document built by `result_body`.
 * `revert` later walks report.json in that run's folder and restores from the backups it names.
 * The two are tied by the report row: `revert` acts on rows with "applied" true and a digits-only
 * backup name. The backup is written before the account changes and the report is rewritten after
 * each row, so a run that stops early can still be reverted up to its last row.
 */
#include "retitle.h"

#include <cmath>
#include <iostream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "contrib.h"
#include "errors.h"
#include "platform/http_status.h"
#include "platform/json.h"
#include "platform/os.h"
#include "processing.h"
#include "speakers/privacy.h"
#include "spool/crowd.h"
#include "spool/stages.h"
#include "spool/stats_events.h"
#include "text_unicode.h"

namespace quillfen::retitle {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The result points into `v`, so it must not outlive `v` or a change to it. Anything but an object
// gives nullptr, which lets callers look into malformed documents without a type check first. A
// member holding JSON null is found, and differs from an absent one.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// JSON has no form for NaN or infinity, so both become null.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json chapter_objects(const std::vector<Chapter>& chapters) {
  Json out = Json::array();
  for (const auto& c : chapters) out.push_back(Json{{"startTime", number_or_null(c.start_time)}, {"title", c.title}});
  return out;
}

std::optional<std::string> string_member(const Json& v, const char* key) {
  const Json* m = member(v, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Every owned file goes through a temporary name and a rename, so a crash
// mid-write never leaves a half report that a revert would need.
void write_json(const fs::path& path, const Json& value) {
  with_context(fmt::format("writing {}", path.string()), [&] { os::write_file_atomic(path, json::dump(value, true)); });
}

// Counts characters, not bytes, so titles with accents still line up in the printed list. At width
// 48 a title of 45 characters gets three spaces; one of 50 comes back whole, not cut.
std::string padded(const std::string& s, std::size_t width) {
  const std::size_t n = text::char_count(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

std::ostream& out_of(const Io& io) { return io.out ? *io.out : std::cout; }
std::ostream& err_of(const Io& io) { return io.err ? *io.err : std::cerr; }
std::chrono::system_clock::time_point now_of(const Io& io) {
  return io.now ? io.now() : std::chrono::system_clock::now();
}

// The chapters as the episode's crowd contribution; its outcome as the
// report row keeps it.
Json crowd_submit(const AppState& state, std::string_view episode_id, Json chapters) {
  return contrib::outcome_json(contrib::submit_command(state, episode_id, std::move(chapters)));
}

// The name comes from report.json and is joined to a path, so nothing but digits may stand before
// ".json". "0007.json" passes; ".json" and "../x.json" do not, which keeps the path inside the
// backup folder.
bool is_backup_name(const std::string& name) {
  if (name.size() <= 5 || !name.ends_with(".json")) return false;
  return std::all_of(name.begin(), name.end() - 5, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Starts from an empty object, so a stored member that is not named here is not sent. A member
// fetched through `copy` is written as null when the stored result lacks it, while contentSpans
// falls back to an empty array.
Json result_body(const Json& stored, std::string_view episode_id, const std::vector<Chapter>& chapters,
                 const std::vector<Chapter>& suggested, std::string_view classifier_version) {
  Json doc = Json::object();
  auto copy = [&](const char* key) {
    const Json* m = member(stored, key);
    doc[key] = m ? *m : Json(nullptr);
  };
  doc["episodeId"] = std::string(episode_id);
  doc["source"] = "companion";
  copy("engine");
  copy("audioDuration");
  copy("audioSha256");
  doc["classifierVersion"] = std::string(classifier_version);
  copy("cues");
  doc["chapters"] = chapter_objects(chapters);
  doc["suggestedChapters"] = chapter_objects(suggested);
  copy("segments");
  const Json* spans = member(stored, "contentSpans");
  doc["contentSpans"] = spans ? *spans : Json::array();
  copy("canonicalDurationSec");
  Json stages = Json::array();
  if (const Json* s = member(stored, "processingStages"); s && s->is_array()) {
    for (const auto& e : *s) {
      // An entry without a string "stage" is dropped along with the stages that are not listed.
      const auto stage = string_member(e, "stage");
      if (stage && (*stage == "transcription" || *stage == "diarization" || *stage == "classification"))
        stages.push_back(e);
    }
  }
  doc["processingStages"] = std::move(stages);
  // Unlike the members above, these are left out when absent or null, not written as null.
  for (const char* key : {"detectedLanguage", "languageConfidence", "language"}) {
    const Json* m = member(stored, key);
    if (m && !m->is_null()) doc[key] = *m;
  }
  // Delivery sends these too; a re-titled result must not lose them.
  for (const char* key : {"audioBytes", "fingerprint"}) {
    if (const Json* m = member(stored, key)) doc[key] = *m;
  }
  return doc;
}

// A version stamped by a revert holds "+titles-revert" instead, so a reverted episode is picked up
// again by the next run without `force`.
bool is_current_titles_version(const std::optional<std::string>& version) {
  return version && version->find("+titles-v2") != std::string::npos;
}

std::string mark_titles_version(const std::optional<std::string>& version, std::string_view tag,
                                std::string_view stamp) {
  std::string base = version.value_or("tavro");
  // Cutting the old mark first keeps marks from piling up over repeated runs.
  // "tavro+titles-v2.1700000000" with the tag "titles-revert" and the stamp "1700000500" becomes
  // "tavro+titles-revert.1700000500".
  if (auto at = base.find("+titles"); at != std::string::npos) base.resize(at);
  return fmt::format("{}+{}.{}", base, tag, stamp);
}

std::string run_stamp(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::to_string(secs < 0 ? 0 : secs);
}

std::vector<Chapter> read_chapter_list(const Json& value) {
  std::vector<Chapter> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    // An element that cannot be read is passed over and the rest are kept, so the list can be
    // shorter than the array.
    try {
      out.push_back(json::from_value<Chapter>(e));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<std::string> listed_episode_ids(const Json& reply) {
  std::vector<std::string> out;
  const Json* results = member(reply, "results");
  if (!results || !results->is_array()) return out;
  for (const auto& e : *results)
    if (auto id = string_member(e, "episodeId")) out.push_back(*id);
  return out;
}

std::vector<chapter_titles::TitleSpan> stored_spans(const Json& stored) {
  std::vector<chapter_titles::TitleSpan> out;
  const Json* segments = member(stored, "segments");
  if (!segments || !segments->is_array()) return out;
  for (const auto& e : *segments) {
    const auto kind = string_member(e, "kind");
    const Json* start = member(e, "startTime");
    const Json* end = member(e, "endTime");
    // A span needs a kind and two numeric times to be of use; an entry without them is skipped. A
    // confidence that is present but not a number counts as 1.0, the same as a missing one.
    if (!kind || !start || !start->is_number() || !end || !end->is_number()) continue;
    const Json* confidence = member(e, "confidence");
    out.push_back({*kind, start->get<double>(), end->get<double>(),
                   confidence && confidence->is_number() ? confidence->get<double>() : 1.0});
  }
  return out;
}

Json chapter_rows(const std::vector<Chapter>& chapters) {
  Json out = Json::array();
  for (const auto& c : chapters) out.push_back(Json::array({number_or_null(c.start_time), c.title}));
  return out;
}

Json titled_rows(const std::vector<Chapter>& chapters, const std::vector<chapter_titles::TitleSource>& sources) {
  Json out = Json::array();
  for (std::size_t i = 0; i < chapters.size() && i < sources.size(); ++i)
    out.push_back(Json::array({number_or_null(chapters[i].start_time), chapters[i].title,
                               std::string(chapter_titles::title_source_json(sources[i]))}));
  return out;
}

fs::path backup_dir(const fs::path& data_dir, std::string_view mode, std::chrono::system_clock::time_point now) {
  const fs::path root = data_dir / "retitle";
  with_context(fmt::format("creating {}", root.string()), [&] { fs::create_directories(root); });
  const std::string base = fmt::format("{}-{}", run_stamp(now), mode);
  for (int n = 1;; ++n) {
    const fs::path folder = root / (n == 1 ? base : fmt::format("{}-{}", base, n));
    // `create_directory` returns false for a folder that already exists, so creating the folder is
    // also what claims the name. Two runs in the same second cannot share one: the first gets
    // "1700000000-apply", the second "1700000000-apply-2".
    const bool made =
        with_context(fmt::format("creating {}", folder.string()), [&] { return fs::create_directory(folder); });
    if (!made) continue;
    with_context(fmt::format("creating {}", (folder / "backup").string()),
                 [&] { fs::create_directories(folder / "backup"); });
    return folder;
  }
}

// Without `apply` this lists what would be restored and sends nothing, so both counts stay 0. A
// PUT that fails is counted and the loop goes on, but an unreadable or mismatched backup throws
// and ends the command, with the rows before it already restored.
void revert(const fs::path& folder, bool apply, bool crowd, const AppState& state, const Io& io) {
  const DeviceClient client = device::client_for_pairing(*state.config);
  const std::string text = with_context("reading report.json", [&] { return os::read_file(folder / "report.json"); });
  const Json rows = json::parse(text);
  if (!rows.is_array()) throw Error("report.json is not a JSON array");
  const std::string stamp = run_stamp(now_of(io));
  int reverted = 0, failed = 0;
  for (const auto& row : rows) {
    const Json* applied = member(row, "applied");
    const auto backup = string_member(row, "backup");
    // Rows of a dry run, and rows whose PUT failed, carry no "applied" member and are passed over
    // here. The comparison wants the JSON boolean, so a string "true" does not match.
    if (!applied || *applied != Json(true) || !backup || !is_backup_name(*backup)) continue;
    const fs::path path = folder / "backup" / *backup;
    const Json saved = json::parse(
        with_context(fmt::format("reading {}", path.string()), [&] { return os::read_file(path); }));
    const auto id = string_member(saved, "episodeId");
    if (!id) throw Error("backup without episodeId");
    // Stops one episode's chapters from being written to another when the report and the backup
    // disagree. A row without an episode id is accepted on the backup's word.
    if (const auto row_id = string_member(row, "episodeId"); row_id && *row_id != *id)
      throw Error(fmt::format("backup {} is not for episode {}", *backup, *row_id));
    const Json* ch = member(saved, "chapters");
    const Json* sg = member(saved, "suggestedChapters");
    const auto chapters = read_chapter_list(ch ? *ch : Json());
    const auto suggested = read_chapter_list(sg ? *sg : Json());
    out_of(io) << "revert " << *id << ": " << chapters.size() << " chapters\n";
    if (!apply) continue;
    // The backup holds only chapters, version and names, so the rest of the document is taken from
    // what the account stores now.
    const auto stored = client.account_result(*id, std::nullopt);
    if (!stored) {
      ++failed;
      continue;
    }
    // The mark goes on the version saved before the run, not on the one the run wrote.
    const auto version = mark_titles_version(string_member(saved, "classifierVersion"), "titles-revert", stamp);
    try {
      client.put_account_result(*id, result_body(*stored, *id, chapters, suggested, version));
      ++reverted;
    } catch (const std::exception& e) {
      ++failed;
      err_of(io) << "  " << e.what() << "\n";
    }
    const Json* crowd_row = member(row, "crowd");
    // Chapters go back to the crowd only if the run recorded a submission for this row. An object
    // with "error" is how `run` records one that failed, so there is nothing to replace.
    if (crowd && crowd_row && !(crowd_row->is_object() && crowd_row->contains("error"))) {
      try {
        crowd_submit(state, *id, chapter_objects(chapters));
      } catch (const std::exception& e) {
        err_of(io) << "  crowd: " << e.what() << "\n";
      }
    }
  }
  out_of(io) << json::dump(Json{{"apply", apply}, {"failed", failed}, {"reverted", reverted}}) << "\n";
}

void run(const cli::Retitle& options, const AppState& state, const Io& io) {
  const DeviceClient client = device::client_for_pairing(*state.config);
  if (client.kind() != device::TargetKind::Account) throw Error("retitle needs account mode");
  // Placed after the account check, so a revert needs account mode too, and before the target
  // check, because a revert names no episodes.
  if (options.revert) return revert(*options.revert, options.apply, options.crowd, state, io);
  // An empty selection must be asked for with `all`; otherwise a bare command would go over every
  // listed result.
  if (options.episodes.empty() && !options.show && !options.all)
    throw Error("name --episode <id> (repeatable), --show <substring>, or --all");
  const fs::path data_dir = state.config->data_dir;
  const processing::Processing settings = processing::load_settings(data_dir);

  std::vector<std::string> targets = options.episodes;
  // Named episodes take precedence: the account's list is fetched only when none are given. `show`
  // then narrows whichever list was chosen.
  if (targets.empty()) targets = listed_episode_ids(client.get_json<Json>("/v1/companions/results"));
  // The outer optional is empty when the spool has no row or cannot be read. Inside, the first
  // value is the title and the second the show, and either may be missing on its own.
  auto spool_titles = [&](const std::string& id) {
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> row;
    try {
      row = state.spool.with([&](Spool& s) { return spool::episode_titles(s, id); });
    } catch (const std::exception&) {
      row.reset();
    }
    return row;
  };
  if (options.show) {
    const std::string wanted = text::to_lower_unicode(*options.show);
    std::vector<std::string> kept;
    for (const auto& id : targets) {
      const auto row = spool_titles(id);
      // An episode whose show the spool does not know cannot match and is dropped. Both sides are
      // lowercased, so case does not matter.
      if (row && row->second && text::to_lower_unicode(*row->second).find(wanted) != std::string::npos)
        kept.push_back(id);
    }
    targets = std::move(kept);
  }
  // Applied after the show filter but before the loop's skips, so skipped episodes use up the
  // limit: with a limit of 5 and two skips, at most three are re-titled.
  if (options.limit && targets.size() > *options.limit) targets.resize(*options.limit);

  // The time is read once, so the folder name and the version marks carry the same seconds, and a
  // mark on the account can be traced to its run folder.
  const auto now = now_of(io);
  const std::string stamp = run_stamp(now);
  const fs::path folder = backup_dir(data_dir, options.apply ? "apply" : "dry-run", now);
  std::set<std::string> crowd_episodes;
  try {
    for (auto& id : state.spool.with([](Spool& s) { return spool::chapter_submission_episodes(s); }))
      crowd_episodes.insert(id);
  } catch (const std::exception&) {
    // Without this list no episode counts as submitted before, so the run goes on but sends
    // nothing to the crowd.
    crowd_episodes.clear();
  }

  int retitled = 0, skipped = 0, failed = 0, resubmitted = 0;
  Json rows = Json::array();
  // Rewrites the whole report for each row, so the file on disk is a complete JSON array at every
  // point where the run might stop.
  auto add_row = [&](Json row) {
    rows.push_back(std::move(row));
    write_json(folder / "report.json", rows);
  };
  const chapter_titles::RetryWait wait = io.wait ? *io.wait : chapter_titles::plain_wait();
  std::size_t number = 0;
  for (const auto& id : targets) {
    // Advances for skipped and failed targets too, so a backup name gives the target's position
    // and numbers can be missing: the third target is 0002.json even if the first two were
    // skipped.
    const std::size_t my_number = number++;
    std::optional<Json> stored;
    try {
      stored = client.account_result(id, std::nullopt);
    } catch (const std::exception& e) {
      ++failed;
      add_row(Json{{"episodeId", id}, {"error", e.what()}});
      continue;
    }
    if (!stored) {
      ++skipped;
      continue;
    }
    const Json* ch = member(*stored, "chapters");
    const Json* sg = member(*stored, "suggestedChapters");
    const auto chapters = read_chapter_list(ch ? *ch : Json());
    const auto suggested = read_chapter_list(sg ? *sg : Json());
    if (chapters.empty() && suggested.empty()) {
      ++skipped;
      continue;
    }
    const auto version = string_member(*stored, "classifierVersion");
    // Checked before any titling, so repeating an interrupted run does not pay again for episodes
    // already done. A dry run leaves the version alone and so does not cause a skip later.
    if (!options.force && is_current_titles_version(version)) {
      ++skipped;
      continue;
    }
    std::vector<Cue> cues;
    if (const Json* c = member(*stored, "cues"); c && c->is_array()) {
      try {
        cues = json::from_value<std::vector<Cue>>(*c);
      } catch (const std::exception&) {
        // Cues that cannot be read do not fail the episode; titling goes on with none.
        cues.clear();
      }
    }
    const auto spans = stored_spans(*stored);

    std::optional<std::string> title, show;
    if (const auto row = spool_titles(id)) std::tie(title, show) = *row;
    // The spool's names come first, and the account is asked only when one is missing. An empty
    // title or "proxy fetch" counts as missing, while a show that is already known is kept. A
    // failed request leaves the names as they are.
    if (!(title && !title->empty() && *title != "proxy fetch" && show)) {
      try {
        const Json episode = client.get_json<Json>("/v1/companions/episodes/" + device::encode_path_segment(id));
        if (!title || title->empty() || *title == "proxy fetch") {
          if (auto t = string_member(episode, "title")) title = t;
        }
        if (!show) show = string_member(episode, "show");
      } catch (const std::exception&) {
      }
    }
    // If the account had no better title, the text is dropped here, so it reaches neither the
    // titling context nor the backup and report.
    if (title && *title == "proxy fetch") title.reset();

    // Read again for each episode and not once per run, because the titling below adds to the
    // spending.
    const double spent = spool::provider_spent_usd(state.spool, settings.chapter_titles.provider);
    chapter_titles::TitleContext context;
    context.cues = cues;
    context.spans = spans;
    context.min_confidence = settings.classification_policy.skippable_confidence;
    context.episode = title;
    context.show = show;
    // This runs in a dry run as well: usage is recorded and the cost reported just as when
    // applying. What `apply` decides is whether the account and the crowd are written to.
    const auto main = chapter_titles::title_chapters(settings, data_dir, chapters, spent, context, true, wait);
    const auto side = chapter_titles::title_chapters(settings, data_dir, suggested, spent, context, true, wait);

    std::optional<processing::Usage> total;
    double cost = 0;
    for (const auto* u : {&main.usage, &side.usage}) {
      // A titling without usage is left out, so `total` stays empty when neither call reports any
      // and no stage is recorded. Otherwise the costs add up: 0.002 and 0.001 give 0.003.
      if (!*u) continue;
      total = total ? spool::add_usage(*total, **u) : **u;
      cost += (*u)->estimated_cost_usd;
    }
    if (total) {
      try {
        // The usage belongs to the episode's job, so nothing is recorded for an episode the spool
        // has no job for. A spool error is passed over, and the new titles are still used.
        state.spool.with([&](Spool& s) {
          if (auto job = spool::job_by_episode(s, id))
            spool::insert_processing_stage(s, job->id, "chapterTitles", settings.chapter_titles, *total);
        });
      } catch (const std::exception&) {
      }
    }

    // Four digits at least, padded with zeros: 7 gives "0007.json" and 12345 gives "12345.json".
    // The name must stay digits only, or `is_backup_name` makes `revert` pass over the row.
    const std::string backup = fmt::format("{:04}.json", my_number);
    // Must come before the PUT. If the backup cannot be written the exception ends the command
    // while this episode is still unchanged on the account.
    write_json(folder / "backup" / backup, Json{{"chapters", chapter_objects(chapters)},
                                                {"classifierVersion", text_or_null(version)},
                                                {"episodeId", id},
                                                {"show", text_or_null(show)},
                                                {"suggestedChapters", chapter_objects(suggested)},
                                                {"title", text_or_null(title)}});
    const bool in_crowd = crowd_episodes.contains(id);
    Json row{{"after", titled_rows(main.chapters, main.sources)},
             {"backup", backup},
             {"before", chapter_rows(chapters)},
             {"crowdSubmission", in_crowd},
             {"episodeId", id},
             {"modelCostUsd", number_or_null(cost)},
             {"show", text_or_null(show)},
             {"suggestedAfter", chapter_rows(side.chapters)},
             {"title", text_or_null(title)}};
    if (!options.apply) {
      // In a dry run this counts the episodes that would have been changed.
      ++retitled;
    } else {
      const auto new_version = mark_titles_version(version, "titles-v2", stamp);
      try {
        client.put_account_result(id, result_body(*stored, id, main.chapters, side.chapters, new_version));
        ++retitled;
        // Set only once the PUT has returned; `revert` looks for this member to tell which
        // episodes to restore.
        row["applied"] = true;
      } catch (const std::exception& e) {
        ++failed;
        row["error"] = e.what();
      }
      // The crowd gets new titles only for an episode it was given before, and only after the
      // account has accepted them. A failed submission is kept in the row but does not add to
      // `failed`, since the account's copy is already updated.
      if (options.crowd && in_crowd && !main.chapters.empty() && !row.contains("error")) {
        try {
          row["crowd"] = crowd_submit(state, id, chapter_objects(main.chapters));
          ++resubmitted;
        } catch (const std::exception& e) {
          row["crowd"] = Json{{"error", e.what()}};
        }
      }
    }

    auto& out = out_of(io);
    out << show.value_or("?") << " \u2014 " << title.value_or(id) << "\n";
    // Old and new titles are paired by position, stopping at the shortest of the three lists. The
    // time shown is the old chapter's, with one decimal in seven columns, so 83.46 prints as "
    // 83.5".
    for (std::size_t i = 0; i < chapters.size() && i < main.chapters.size() && i < main.sources.size(); ++i) {
      out << fmt::format("  {:7.1f}  {}  \u2192  {}  [{}]\n", chapters[i].start_time, padded(chapters[i].title, 48),
                         main.chapters[i].title, chapter_titles::title_source_name(main.sources[i]));
    }
    // Comes last so that the row reaches the report with the outcome of the PUT and of the crowd
    // submission already in it.
    add_row(std::move(row));
  }

  // Each target adds to exactly one of retitled, skipped and failed, so the three sum to
  // "episodes": 5 targets could be 3, 1 and 1. "crowdResubmitted" is counted apart from them.
  const Json summary{{"apply", options.apply},    {"crowd", options.crowd},       {"crowdResubmitted", resubmitted},
                     {"episodes", targets.size()}, {"failed", failed},            {"retitled", retitled},
                     {"run", folder.string()},     {"skipped", skipped}};
  write_json(folder / "summary.json", summary);
  out_of(io) << "\n" << json::dump(summary, true) << "\n";
}

}  // namespace quillfen::retitle
