/*
 * Fetches the account's pending commands over HTTP, runs them one after another in this process
 * and posts each outcome back. run_command_poller repeats poll_once, which decodes the reply and
 * hands each command to dispatch_command, where the kind selects a helper. Helpers answer with a
 * status and a JSON value, so a refused command is reported like a finished one. Commands run on
 * the poller's own thread, so a slow one delays both those behind it and the next poll. The poller
 * itself carries just the refusal flag from tick to tick.
 */
#include "companion_commands.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "api.h"
#include "build_info.h"
#include "build_trust.h"
#include "config.h"
#include "device.h"
#include "model_control.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "platform/text_utf8.h"
#include "priority_policy.h"
#include "speakers/api.h"
#include "watch.h"
#include "platform/os.h"

namespace quillfen::companion_commands {

namespace {

constexpr std::string_view kTarget = "quillfen::companion_commands";
constexpr std::chrono::seconds kRequestTimeout{15};
constexpr std::string_view kMcpReason = "Explicit MCP request";

std::string error_chain(const std::exception& e) { return e.what(); }

Dispatched failed(std::string error) { return {"failed", nlohmann::json{{"error", std::move(error)}}}; }

// A text parameter, or nothing when absent or of another type.
std::optional<std::string> text_param(const nlohmann::json& params, std::string_view key) {
  // A command sent without params has null here, which counts as having no parameters, as does an
  // array or a scalar.
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first `n` characters of the body as text (invalid UTF-8 replaced).
std::string first_characters(std::string_view body, std::size_t n) {
  // Repairing the text first lets the loop below rely on well-formed sequences when it looks for
  // character starts.
  std::string text = utf8::lossy(body);
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, and the loop stops at the start of character
    // n + 1, so no character is cut in half. With n = 1, the bytes C3 A9 61 stop at 61 and both
    // bytes of the first character stay.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
  }
  text.resize(i);
  return text;
}

http::Client account_client() { return config::http_client_builder().timeout(kRequestTimeout).build(); }

// Callers append paths that begin with "/", so every trailing slash is dropped to avoid a doubled
// one.
std::string account_base(const config::Config& config) {
  std::string base = config.account_base();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Parameters are nested: the command's params hold "op" and, under a second "params", the
// operation's own arguments. An inner value that is missing or not an object becomes an empty
// object.
Dispatched run_models(const AppState& state, const nlohmann::json& params) {
  auto op = text_param(params, "op");
  if (!op) return failed("models needs params.op; op \"ops\" lists them");
  nlohmann::json op_params = nlohmann::json::object();
  if (params.is_object()) {
    auto it = params.find("params");
    if (it != params.end() && it->is_object()) op_params = *it;
  }
  // Whoever sends account commands must not make this computer read, run or
  // fetch files of their choosing.
  std::optional<std::string> local_only;
  // The two stt operations are refused whole, while models.add is refused just when it names a
  // path or a url. With both present the message mentions the path, which is tested first.
  if (*op == "stt.transcribe" || *op == "stt.compare") {
    local_only = *op;
  } else if (*op == "models.add") {
    if (model_control::optional_param(op_params, "path")) {
      local_only = "models.add with path";
    } else if (model_control::optional_param(op_params, "url")) {
      local_only = "models.add with url";
    }
  }
  // This return comes before run_model_op, so a refused operation has no effect. The separate code
  // lets the sender tell it from an operation that was tried and failed.
  if (local_only) {
    return {"failed", nlohmann::json{{"code", "unsupported"},
                                     {"error", fmt::format("{} works only on this computer: use `quillfen models op` "
                                                           "or the dashboard",
                                                           *local_only)}}};
  }
  // Read once before the operation starts; a job that begins later does not change the value
  // passed on.
  const bool busy = api::working_jobs(state) > 0;
  try {
    return {"done", model_control::run_model_op(state.config.get(), busy, *op, op_params)};
  } catch (const model_control::OpError& e) {
    // Caught ahead of the general handler so that the operation's own error code reaches the
    // result.
    return {"failed", nlohmann::json{{"code", e.code()}, {"error", e.message()}}};
  } catch (const std::exception& e) {
    return failed(error_chain(e));
  }
}

// A failed job is retried under its existing id, and the title parameter is then ignored. With no
// job, or one in another state, the episode goes through enqueue instead.
Dispatched run_retry_job(const AppState& state, const nlohmann::json& params) {
  auto episode = text_param(params, "episodeId");
  if (!episode) return failed("retry_job needs params.episodeId");
  std::string title = text_param(params, "title").value_or("");
  try {
    // Lookup and change share one hold of the spool, so the job's state cannot move between the
    // test and the retry.
    std::int64_t id = state.spool.with([&](Spool& s) {
      auto job = spool::job_by_episode(s, *episode);
      if (job && job->state == JobState::Failed) {
        spool::retry_failed_job(s, job->id);
        return job->id;
      }
      return spool::enqueue(s, *episode, title);
    });
    return {"done", nlohmann::json{{"episodeId", *episode}, {"jobId", id}}};
  } catch (const std::exception& e) {
    return failed(error_chain(e));
  }
}

Dispatched run_queue_episode(const AppState& state, const nlohmann::json& params) {
  auto episode = text_param(params, "episodeId");
  if (!episode) return failed("queue_episode needs params.episodeId");
  try {
    // The paired device is asked before the spool is touched. An episode it has already processed
    // is answered as done, without a jobId, and a failed query ends the command with nothing
    // queued.
    if (device::client_for_pairing(*state.config).processed(*episode)) {
      return {"done", nlohmann::json{{"alreadyProcessed", true}, {"episodeId", *episode}}};
    }
  } catch (const std::exception& e) {
    return failed(error_chain(e));
  }
  // Without a title the episode id stands in, whereas run_retry_job falls back to an empty string.
  std::string title = text_param(params, "title").value_or(*episode);
  std::optional<std::string> language = text_param(params, "language");
  try {
    // One hold: the worker must not see the job before its priority is raised.
    std::int64_t id = state.spool.with([&](Spool& s) {
      std::int64_t job_id = spool::enqueue_with_language(s, *episode, title, language);
      auto policy = priority::load_policy(state.config->data_dir);
      spool::raise_queued_priority(s, *episode, priority::tier_ceiling(policy, "explicit"), kMcpReason);
      return job_id;
    });
    return {"done", nlohmann::json{{"episodeId", *episode}, {"jobId", id}}};
  } catch (const std::exception& e) {
    return failed(error_chain(e));
  }
}

// The kind in double quotes, escaped as a JSON string is.
std::string quoted(const std::string& kind) { return nlohmann::json(kind).dump(); }

}  // namespace

// Kinds are compared exactly, case included. A new kind needs a branch above the final return,
// which answers whatever is left over.
Dispatched dispatch_command(const AppState& state, const RemoteCommand& command) {
  const std::string& kind = command.kind;
  const nlohmann::json& params = command.params;
  // "done" says that the checks were gathered; what they found is in the list, so the sender has
  // to read the entries.
  if (kind == "doctor") {
    auto checks = nlohmann::json::array();
    for (const auto& c : heartbeat::doctor_checks(*state.config)) checks.push_back(heartbeat::doctor_check_to_json(c));
    return {"done", nlohmann::json{{"checks", checks}}};
  }
  if (kind == "rescan") {
    // On demand: runs whether or not watching is switched on.
    try {
      watch::run_watch_pass(state);
    } catch (const std::exception& e) {
      return failed(error_chain(e));
    }
    return {"done", nlohmann::json::object()};
  }
  if (kind == "models") return run_models(state, params);
  if (kind == "retry_job") return run_retry_job(state, params);
  // The running version goes out with the refusal, so the sender still learns what is installed.
  if (kind == "update_check") {
    return {"failed", nlohmann::json{{"currentVersion", build::version()},
                                     {"error", "not implemented in this build — no auto-update channel exists yet; "
                                               "see deploy/DOWNLOAD.md for the current release."}}};
  }
  if (kind == "queue_episode") return run_queue_episode(state, params);
  if (kind == "speaker_correct") {
    auto [status, result] = speakers::api::run_speaker_correct(state, params);
    return {std::move(status), std::move(result)};
  }
  if (kind == "restart_processing") {
    return failed(
        "not implemented in this build — there is no in-process restart; restart the service (see "
        "deploy/install-*.sh) if it is stuck.");
  }
  // An unknown kind, even an empty one, still gets a result to post, so the sender is not left
  // waiting for an answer.
  return failed(fmt::format("unknown command kind {}", quoted(kind)));
}

// Examples: "45" and "+45" give 45 s, while "", "+", "0", "-5", "1.5" and " 10" give the default
// of 30 s.
std::chrono::seconds poll_interval_from(const std::optional<std::string>& value) {
  constexpr std::chrono::seconds kDefault{30};
  if (!value || value->empty()) return kDefault;
  std::string_view digits = *value;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefault;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits is reported as out of range and gives the default; one that
  // fits but passes the cap is shortened below instead.
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return kDefault;
  // Beyond what a sleep can hold, a pause is as good as forever.
  constexpr std::uint64_t kMax = 100ull * 365 * 24 * 3600;
  // The cap keeps both this cast and the poller's conversion to milliseconds in range:
  // "4000000000" becomes 3153600000 s.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(n, kMax)));
}

std::chrono::seconds poll_interval() {
  return poll_interval_from(os::env_var("ZADODIZEV_COMMAND_POLL_INTERVAL"));
}

// The client and base are built anew on each tick. Failures before the command loop are thrown to
// the caller, but a 403 or 404 returns normally and so is not logged as a failed tick.
void poll_once(const AppState& state, bool& refused) {
  const config::Config& config = *state.config;
  const std::string base = account_base(config);
  const http::Client client = account_client();
  http::ClientResponse reply;
  try {
    reply = client.send(http::ClientRequest::get(base + "/v1/companions/commands").bearer(config.token));
  } catch (const std::exception& e) {
    throw Error("GET /v1/companions/commands", e);
  }
  if (reply.status == 403 || reply.status == 404) {
    // A revoked pairing must not go unnoticed; once per run of refusals.
    if (!refused) log::warn(kTarget, "command poll refused", {{"status", device::status_text(reply.status)}});
    refused = true;
    return;
  }
  if (!reply.success()) {
    throw Error(fmt::format("GET /v1/companions/commands → {}: {}", device::status_text(reply.status),
                            first_characters(reply.body, 200)));
  }
  // Just a successful reply ends a run of refusals: 403, 500, 403 warns once, but 403, 200, 403
  // warns twice. It is cleared before decoding, so an undecodable success counts too.
  refused = false;
  CommandsReply commands;
  try {
    // The whole reply is decoded before anything runs, so a decoding error leaves none of its
    // commands half done.
    commands = json::read<CommandsReply>(reply.body);
  } catch (const std::exception& e) {
    throw Error("decoding the commands reply", e);
  }
  for (const auto& command : commands.commands) {
    // Tested before dispatch, so such a command has no effect. With "..", resolving the dot
    // segments would turn commands/../result into /v1/companions/result.
    if (command.id.empty() || command.id == "." || command.id == "..") {
      // Its result could only be posted to another route under the token.
      log::warn(kTarget, "a remote command has an id that cannot be reported; not run",
                {{"id", command.id}, {"kind", command.kind}});
      continue;
    }
    log::info(kTarget, "running a remote command", {{"id", command.id}, {"kind", command.kind}});
    // The command runs before its report is sent, and the report is tried once. No ids are
    // remembered here, so a command delivered again runs again.
    Dispatched outcome = dispatch_command(state, command);
    nlohmann::json report{{"result", outcome.result}, {"status", outcome.status}};
    try {
      http::ClientResponse posted;
      std::string url = fmt::format("{}/v1/companions/commands/{}/result", base, device::encode_path_segment(command.id));
      try {
        // Serialising happens inside this try as well, because dump throws on invalid UTF-8; that
        // too becomes an Error, which the outer handler logs before the next command.
        posted = client.send(http::ClientRequest::post(url).bearer(config.token).json(report.dump()));
      } catch (const std::exception& e) {
        throw Error("POST command result", e);
      }
      // A 404 for the result is accepted silently; other unsuccessful statuses are logged through
      // the handler below.
      if (!posted.success() && posted.status != 404) {
        throw Error(fmt::format("POST command result → {}: {}", device::status_text(posted.status),
                                first_characters(posted.body, 200)));
      }
    } catch (const Error& e) {
      log::debug(kTarget, "could not report a command's result", {{"err", e.top()}, {"id", command.id}});
    }
  }
}

// The stop token is consulted in the pause and not during a tick, so commands already fetched are
// run and reported before the loop ends. A failed tick is logged and the next one starts afresh.
void run_command_poller(AppState state, std::stop_token stop, std::function<std::chrono::milliseconds()> pause) {
  bool refused = false;
  do {
    try {
      poll_once(state, refused);
    } catch (const Error& e) {
      log::debug(kTarget, "command poll failed this tick", {{"err", e.top()}});
    } catch (const std::exception& e) {
      log::debug(kTarget, "command poll failed this tick", {{"err", e.what()}});
    }
  } while (runtime::sleep_for(stop, pause ? pause() : std::chrono::milliseconds(poll_interval())));
}

}  // namespace quillfen::companion_commands
