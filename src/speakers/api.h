// The speakers routes of the local API, the relabelling of an episode's
// transcript after an owner correction, and the remote `speaker_correct`
// command that runs the same correction from a paired phone.
//
// Library work runs on the runtime's blocking pool (inline when no runtime
// runs, as in tests); the spool lock is held only around the one relabelling
// call, never across a network request.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "api_bodies.h"
#include "app_state.h"
#include "device.h"
#include "platform/http_server.h"
#include "speakers.h"
#include "speakers/library.h"

namespace quillfen::speakers::api {

using PersonBody = quillfen::api::PersonBody;

// ---- Shared replies

// The value as a 200 answer once the privacy scan passes it; a finding
// becomes 500 {"error": finding} and the value is not sent.
http::Response json_response(const nlohmann::json& value);

// {"error": the whole chain}, with 404 for texts holding "no speaker", "no
// such person" or "Query returned no rows", 400 for "must be" or "is at
// most", else 500.
http::Response error_response(const std::exception& error);
int error_status(std::string_view text);

// The name trimmed; a blank url or guid dropped, a non-blank one kept as sent.
PersonBody tidy_person_body(PersonBody body);

// A path capture as a decimal signed 64-bit integer, or nothing.
std::optional<std::int64_t> parse_path_i64(std::string_view text);

// ---- Relabelling

// Applies the correction, then carries its label changes into the pending
// result in the spool or, when nothing is pending, into the account's copy.
// Throws only the correction's own failure; everything after it is reported
// in `redelivered`. The reply: {speaker, changes, relabelledLocalCues,
// redelivered}.
nlohmann::json relabel_delivered(const AppState& state, const library::CorrectionRequest& request);

// ---- The remote command

// ("done", reply) or ("failed", {"error": message}).
std::pair<std::string, nlohmann::json> run_speaker_correct(const AppState& state, const nlohmann::json& params);

// ---- Start

// Creates speakers.sqlite3 (with its schema) when missing, so the read
// routes do not have to on first use. A failure is logged, not thrown: the
// routes then answer 503 until the file can be made.
void prepare_library(const AppState& state);

// ---- Handlers

// The read handlers answer 503 {"error": the chain} when the library file
// cannot be created or written (a full disk), instead of 500.
http::Response list_speakers(const AppState& state);
http::Response episode_speakers(const AppState& state, const std::string& episode_id);
http::Response confirm_speaker(const AppState& state, const std::string& episode_id, std::int64_t cluster,
                               PersonBody body);
http::Response reject_speaker(const AppState& state, const std::string& episode_id, std::int64_t cluster);
http::Response update_person(const AppState& state, std::int64_t person_id, PersonBody body);
http::Response forget_person(const AppState& state, std::int64_t person_id);
http::Response put_settings(const AppState& state, const Settings& settings, bool library_given);
http::Response forget_all(const AppState& state);

// The route rows: two GETs for the read group, six POST and PUT routes for
// the write group.
void add_read_routes(http::Router& read, const AppState& state);
void add_write_routes(http::Router& write, const AppState& state);

}  // namespace quillfen::speakers::api
