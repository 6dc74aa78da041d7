// The settings routes of the dashboard: the queue policy, the compute lanes,
// the processing settings and the provider keys.
//
// Each PUT refuses a value with its rule's sentence and a failed write with
// the file's name and the system's text; none of them logs, and no answer
// carries a provider key.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api.h"
#include "api/json_bodies.h"
#include "api_bodies.h"
#include "compute.h"
#include "errors.h"
#include "live_jobs.h"
#include "priority_policy.h"
#include "processing.h"
#include "spool.h"
#include "spool/stages.h"
#include "worker.h"
#include "worker_gates.h"

namespace quillfen::api {

namespace {

// Refused values and failed writes alike answer 400, with the text under "error".
http::Response refusal(std::string text) { return http::json({{"error", std::move(text)}}, 400); }

// Whether the first pass could ever run here, whatever its switch says: the
// dashboard does not offer a switch for work that never runs.
bool first_pass_possible(compute::Policy policy, std::uint64_t ram_bytes) {
  // The policy came in by value, so turning the switch on here leaves the caller's settings alone.
  policy.apple_fast_pass = true;
  // Zero stands for an unknown memory size and is passed on as no value, not as a machine with 0
  // bytes.
  const std::optional<std::uint64_t> memory = ram_bytes ? std::optional(ram_bytes) : std::nullopt;
  return worker::first_pass_rule(worker::kPlatformRecognizer, policy, memory, compute::Lane::cpu);
}

// The system's own text of a failed save: the innermost link of the chain.
std::string system_text(const std::exception& e) {
  // With a chain of "cannot save", "No space left on device" the second text is returned. Other
  // exceptions, and an Error with an empty chain, give their what().
  if (const auto* err = dynamic_cast<const Error*>(&e); err && !err->chain().empty()) return err->chain().back();
  return e.what();
}

// Runs the rule check, then the save; a refused value answers its sentence
// alone, a failed write "{file}: {system text}".
template <class Check, class Save>
std::optional<http::Response> check_then_save(std::string_view file, Check&& check, Save&& save) {
  // Two separate try blocks keep the two failures apart: only an exception from the save gets the
  // file name in front. When the check throws, the save never runs.
  try {
    check();
  } catch (const std::exception& e) {
    return refusal(top_message(e));
  }
  try {
    save();
  } catch (const std::exception& e) {
    return refusal(fmt::format("{}: {}", file, system_text(e)));
  }
  // No value means the settings are saved and the caller writes its own answer.
  return std::nullopt;
}

// GET and PUT both build their answer from this text, so the dashboard sees the same form from
// either.
std::string compact_policy(const priority::Policy& p) {
  std::string out;
  json::Writer w(out);
  priority::write_policy(w, p);
  return out;
}

// The key under which the job is registered becomes its "id". A job without a cancel flag counts
// as not cancelling.
nlohmann::json live_job_value(std::int64_t key, const LiveJob& job) {
  // JSON has no NaN or infinity, so a progress that is not finite is sent as null.
  nlohmann::json progress = nullptr;
  if (std::isfinite(job.progress)) progress = job.progress;
  return {{"admission", std::string(job.lane_state)},
          {"cancelling", job.cancel && job.cancel->load()},
          {"episodeId", job.episode_id},
          {"id", key},
          {"lane", std::string(job.lane)},
          {"progress", std::move(progress)},
          {"stage", std::string(job.phase)},
          {"title", job.title}};
}

// Usage is an extra on the settings page: when the spool fails, the result is an empty object and
// the rest of the page still answers.
nlohmann::json provider_usage(const AppState& state, const std::vector<processing::Provider>& providers) {
  nlohmann::json out = nlohmann::json::object();
  try {
    state.spool.with([&](Spool& s) {
      for (const auto& p : providers) {
        // Made anew for each provider, so a failed read cannot show the totals of the provider
        // before it.
        processing::Usage usage;
        try {
          usage = spool::usage_rollup(s, "provider", p.id);
        } catch (const std::exception&) {
          // An unreadable total counts as nothing spent.
        }
        // Null tells the dashboard that no budget is set; such a provider is never shown as
        // paused.
        nlohmann::json budget = nullptr;
        if (p.budget_usd) budget = *p.budget_usd;
        // Reaching the budget is enough to pause: with a budget of 5, a cost of 4.99 goes on and 5
        // is paused. A budget of 0 is paused before anything is spent.
        out[p.id] = {{"budgetUsd", std::move(budget)},
                     {"paused", p.budget_usd && usage.estimated_cost_usd >= *p.budget_usd},
                     {"usage", processing::usage_to_json(usage)}};
      }
      // The value means nothing; the results leave through the captured object.
      return 0;
    });
  } catch (const std::exception&) {
    // Drops what was gathered before the failure, so the answer never holds only some of the
    // providers.
    return nlohmann::json::object();
  }
  return out;
}

}  // namespace

http::Response get_priority(const AppState& state) {
  return http::json_text(compact_policy(priority::load_policy(state.config->data_dir)));
}

http::Response put_priority(const AppState& state, http::Request& req) {
  // Read outside check_then_save, so an exception from reading the body is not turned into a
  // refusal here.
  const auto policy = read_json_body<priority::Policy>(req);
  if (auto refused = check_then_save(
          priority::kFileName, [&] { priority::validate_policy(policy); },
          [&] { priority::save_policy(state.config->data_dir, policy); }))
    return *refused;
  // Sorted keys, and privateFeeds left out at its default as in the file.
  return http::json({{"policy", nlohmann::json::parse(compact_policy(policy))}});
}

// Passes 0 when the memory size cannot be found out. The other overload takes the size as an
// argument, so its answer can be had for any amount.
http::Response get_compute_lanes(const AppState& state) {
  return get_compute_lanes(state, compute::total_memory_bytes().value_or(0));
}

http::Response get_compute_lanes(const AppState& state, std::uint64_t ram_bytes) {
  const compute::Policy policy = compute::load_policy(state.config->data_dir);
  // Fetched once, and the whole job list is built from this one result.
  const auto entries = state.live_jobs.entries();
  nlohmann::json jobs = nlohmann::json::array();
  for (const auto& [key, job] : entries) jobs.push_back(live_job_value(key, job));
  // One call supplies both "maxInFlight" and "secondEngineEnabled", so the two always belong to
  // the same policy and memory size.
  const compute::OverlapLevel level = compute::overlap_level(policy, ram_bytes);
  return http::json({{"config", json::to_value(policy)},
                     {"firstPassAvailable", first_pass_possible(policy, ram_bytes)},
                     {"jobs", std::move(jobs)},
                     {"maxInFlight", level.level},
                     {"ramBytes", ram_bytes},
                     {"ready", worker::may_start_work(state)},
                     {"secondEngineEnabled", level.two_gpu}});
}

http::Response put_compute_lanes(const AppState& state, http::Request& req) {
  // The body is the whole policy to be stored, not a change to the saved one: nothing is loaded
  // and merged here.
  const auto policy = read_json_body<compute::Policy>(req);
  if (auto refused = check_then_save(
          compute::kPolicyFile, [&] { compute::check_benchmark_receipt(policy); },
          [&] { compute::save_policy(state.config->data_dir, policy); }))
    return *refused;
  // Only confirms the save; a client that wants the policy back has to ask with GET.
  return http::json({{"ok", true}});
}

http::Response get_processing(const AppState& state) {
  const std::filesystem::path& dir = state.config->data_dir;
  // Loaded once for the whole answer, so "config", "keys" and "providerUsage" all speak of the
  // same list of providers.
  const processing::Processing settings = processing::load_settings(dir);
  nlohmann::json keys = nlohmann::json::object();
  // Maps each provider's id to whether a key is stored, such as {"abc": true}, which is enough for
  // the dashboard to show the state.
  for (const auto& p : settings.providers) keys[p.id] = processing::provider_key_exists(dir, p.id);
  return http::json({{"config", processing::processing_to_json(settings)},
                     {"keys", std::move(keys)},
                     {"presets", processing::provider_presets()},
                     {"prices", processing::builtin_price_table()},
                     {"providerUsage", provider_usage(state, settings.providers)}});
}

http::Response put_processing(const AppState& state, http::Request& req) {
  const auto settings = read_json_body<processing::Processing>(req);
  if (auto refused = check_then_save(
          processing::kSettingsFile, [&] { processing::validate(settings); },
          [&] { processing::save_settings(state.config->data_dir, settings); }))
    return *refused;
  // Answers with the settings as they were parsed from the request; the file is not read back.
  return http::json({{"config", processing::processing_to_json(settings)}});
}

http::Response put_provider_key(const AppState& state, const std::string& provider_id, const std::string& key) {
  const std::filesystem::path& dir = state.config->data_dir;
  // The provider must already be in the saved settings, so a new one has to be saved through
  // put_processing before its key can be stored.
  const auto settings = processing::load_settings(dir);
  const bool known = std::any_of(settings.providers.begin(), settings.providers.end(),
                                 [&](const processing::Provider& p) { return p.id == provider_id; });
  // Answered before the store is touched, so an id that is not in the settings never gets as far
  // as a write.
  if (!known) return refusal("unknown provider");
  try {
    processing::store_provider_key(dir, provider_id, key);
  } catch (const std::exception& e) {
    // The outermost text decides which kind of failure this is. It is compared letter for letter
    // with the sentences below, so a sentence reworded in the store has to change here as well, or
    // it will be answered as a failed write.
    const std::string top = top_message(e);
    // The store's own refusals are sentences; anything else is the system's.
    for (std::string_view sentence : {"provider key cannot be empty", "invalid provider id",
                                      "invalid provider base URL", "unknown provider id"})
      if (top == sentence) return refusal(top);
    // Gives for example "provider-secrets/abc: No space left on device".
    return refusal(fmt::format("provider-secrets/{}: {}", provider_id, system_text(e)));
  }
  return http::json({{"stored", true}});
}

// assemble_router puts the CSRF guard on the write group alone, so a route that changes something
// belongs here. Each handler keeps its own copy of the state and does not depend on the caller's
// reference.
void add_policy_write_routes(http::Router& write, const AppState& state) {
  write.put("/api/priority", [state](http::Request& req) { return put_priority(state, req); });
  write.put("/api/compute-lanes", [state](http::Request& req) { return put_compute_lanes(state, req); });
  write.put("/api/processing", [state](http::Request& req) { return put_processing(state, req); });
  write.put("/api/processing/keys/:id", [state](http::Request& req) {
    // The key comes in the body and the provider's id in the path; only the id can turn up in an
    // error text.
    const auto body = read_json_body<ProviderKeyBody>(req);
    return put_provider_key(state, req.capture("id"), body.key);
  });
}

// These routes run without the CSRF token check, so their handlers must stay free of changes to
// the settings.
void add_policy_read_routes(http::Router& read, const AppState& state) {
  read.get("/api/priority", [state](http::Request&) { return get_priority(state); });
  read.get("/api/compute-lanes", [state](http::Request&) { return get_compute_lanes(state); });
  read.get("/api/processing", [state](http::Request&) { return get_processing(state); });
}

}  // namespace quillfen::api
