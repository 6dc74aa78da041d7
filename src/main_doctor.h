// `doctor` (and its alias `status`): one aligned report on standard output of
// whether this installation can work — the pairing and its token, whether
// the target answers and grants what is needed, in account mode its devices,
// the feed watcher and the remote configuration, then the engine, the spool
// and the webhooks.
//
// A finding that is not ready is a line of the report, not a failure. Only
// the spool's queries fail the command; each takes the spool lock for itself
// alone and none is held across a request. Peer texts (device names and
// connections, reply bodies inside messages) are made terminal-safe before
// they are printed.
#pragma once
#include <exception>
#include <string>

#include "app_state.h"
#include "device.h"

namespace quillfen::main {

// How a failure is shown in the report: its outermost message alone, except
// that a bare request label on top (a target that did not answer, a
// transport failure) keeps its first cause ("GET /capabilities: the phone
// did not answer"), never the HTTP library's own text beneath it.
std::string finding_message(const std::exception_ptr& failure);

// Prints the report line by line on standard output. Throws the error of a
// failed spool query (the lines after it are not printed) or of a failed
// write.
void doctor_report(const AppState& state, const heartbeat::EngineFactory& make_engine = heartbeat::engine_factory());

}  // namespace quillfen::main
