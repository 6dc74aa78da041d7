// `quillfen models op`: one model operation, sent to the daemon that answers
// on the loopback listen address, or run in this process when none does.
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "api.h"
#include "config.h"
#include "device.h"
#include "main_client.h"
#include "main_models.h"
#include "model_control.h"
#include "models.h"
#include "platform/json.h"
#include "platform/text_utf8.h"

namespace fs = std::filesystem;

namespace quillfen::model_control {

namespace {

using Json = nlohmann::json;

constexpr auto kConnectTimeout = std::chrono::milliseconds(700);
constexpr auto kPageTimeout = std::chrono::seconds(3);
constexpr auto kOpTimeout = std::chrono::seconds(120);
constexpr auto kWaitStep = std::chrono::milliseconds(500);
constexpr std::string_view kCsrfMarker = "data-csrf=\"";
constexpr std::string_view kRefused = "the daemon refused the request";

// The token of the first `data-csrf="..."` of a page, or empty.
std::string page_csrf_token(std::string_view page) {
  const auto at = page.find(kCsrfMarker);
  if (at == std::string_view::npos) return {};
  std::string_view piece = page.substr(at + kCsrfMarker.size());
  piece = piece.substr(0, piece.find('"'));
  return std::string(piece);
}

// The code of a refusal's {"error": {"code": ...}} when it is one of the
// five the command tells apart; "failed" for everything else.
std::string refusal_code(const Json& body) {
  if (!body.is_object()) return "failed";
  auto error = body.find("error");
  if (error == body.end() || !error->is_object()) return "failed";
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return "failed";
  const auto& text = code->get_ref<const std::string&>();
  for (std::string_view known : {"busy", "not_found", "unsupported", "unavailable", "invalid_params"})
    if (text == known) return text;
  return "failed";
}

std::string refusal_message(const Json& body) {
  if (body.is_object()) {
    auto error = body.find("error");
    if (error != body.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  return std::string(kRefused);
}

std::string progress_line(const std::string& id, const models::DownloadState& state) {
  const std::string_view phase = models::download_phase_text(state.phase);
  if (const auto fraction = models::download_fraction(state)) return fmt::format("{}: {} {:.0f}%", id, phase, *fraction * 100);
  return fmt::format("{}: {}", id, phase);
}

// Paths the operations read are the caller's: a relative one means the
// folder the command was started in, not the daemon's.
Json with_absolute_paths(Json params) {
  for (std::string_view key : {"file", "reference", "path"}) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    const std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty() || fs::path(std::string(trimmed)).is_absolute()) continue;
    std::error_code ec;
    const fs::path absolute = fs::absolute(std::string(trimmed), ec);
    if (!ec) *it = absolute.lexically_normal().string();
  }
  return params;
}

OpResult run_here(std::string_view op, const Json& params, bool json) {
  try {
    Json value = run_model_op(nullptr, false, op, params);
    if (op != "models.download") return value;
    return wait_for_download(download_registry_id(models::models_dir(), required_param(params, "id")), json);
  } catch (const OpError& e) {
    return e;
  } catch (const std::exception& e) {
    return op_failed(e);
  }
}

// A daemon holds the data directory but did not answer at `address`.
OpError daemon_unreachable(const fs::path& data_dir, const main::ServeLockInfo& holder, const std::string& address) {
  const std::string who = fmt::format("the Tavro daemon of {} (pid {}, listening on {})", data_dir.string(),
                                      holder.pid, holder.listen);
  if (address != holder.listen) {
    return op_error("unavailable", fmt::format("nothing answered at {}, and {} holds this data directory; the "
                                               "operation was not run. Leave out --listen, or give --listen {}.",
                                               address, who, holder.listen));
  }
  const std::string why = api::is_loopback_listen(holder.listen)
                              ? std::string("did not answer")
                              : std::string("listens off loopback, where this command does not connect");
  return op_error("unavailable", fmt::format("{} {}; the operation was not run. Try again once it answers, or "
                                             "stop it to run the operation in this process.",
                                             who, why));
}

}  // namespace

std::optional<DaemonLink> fetch_csrf_token(std::string_view listen) {
  if (!api::is_loopback_listen(listen)) return std::nullopt;
  try {
    std::string base_url = fmt::format("http://{}", listen);
    http::Client client = http::ClientBuilder().connect_timeout(kConnectTimeout).build();
    auto page = client.send(http::ClientRequest::get(base_url + "/").timeout(kPageTimeout));
    std::string token = page_csrf_token(utf8::lossy(page.body));
    if (token.empty() || token.find("{{") != std::string::npos) return std::nullopt;
    return DaemonLink{std::move(base_url), std::move(token), std::move(client)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json daemon_op_request(const DaemonLink& link, std::string_view op, const Json& params) {
  // The client folds "." and ".." segments into the path, so those names
  // are encoded too: `models op ..` must not POST somewhere else with the
  // token.
  const std::string segment =
      op == "." ? "%2E" : op == ".." ? "%2E%2E" : device::encode_path_segment(op);
  auto request = http::ClientRequest::post(fmt::format("{}/api/models/ops/{}", link.base_url, segment));
  request.header(std::string(api::kCsrfHeader), link.csrf_token).json(json::dump(params));
  if (!op.starts_with("stt.")) request.timeout(kOpTimeout);
  http::ClientResponse answer;
  try {
    answer = link.client.send(request);
  } catch (const http::TransportError& e) {
    // A head that arrived with a body cut short is an answer that did not
    // read, not a daemon gone.
    if (e.status()) throw op_error("failed", e.what());
    throw op_error("unavailable", fmt::format("the Tavro daemon stopped answering: {}", e.what()));
  }
  Json body;
  try {
    body = json::parse(answer.body);
  } catch (const std::exception& e) {
    throw op_error("failed", e.what());
  }
  if (answer.success()) return body;
  throw op_error(refusal_code(body), refusal_message(body));
}

std::string download_registry_id(const fs::path& models, std::string_view id) {
  try {
    return find_model(models, id).model.id;
  } catch (const OpError&) {
  }
  try {
    return models::parse_download_target(id, models).registry_id();
  } catch (const std::exception&) {
    return std::string(id);
  }
}

OpResult wait_for_download(const std::string& id, bool json) {
  std::string last;
  while (true) {
    std::this_thread::sleep_for(kWaitStep);
    const auto first = models::download_status(id);
    if (!first) break;
    if (std::string line = progress_line(id, *first); !json && line != last) {
      std::cerr << line << '\n' << std::flush;
      last = std::move(line);
    }
    const auto second = models::download_status(id);
    if (!second) break;
    if (second->phase == models::DownloadPhase::Failed) {
      return op_error("unavailable", second->error.value_or("the download failed"));
    }
  }
  return Json{{"download", download_status_json(id)}, {"downloaded", true}, {"id", id}};
}

int print_op_result(const OpResult& result, bool json) {
  if (const auto* value = std::get_if<Json>(&result)) {
    std::cout << json::dump(*value, !json) << '\n' << std::flush;
    return 0;
  }
  const auto& error = std::get<OpError>(result);
  if (json) {
    std::cout << json::dump(Json{{"error", api::op_error_json(error)}}) << '\n' << std::flush;
  } else {
    std::cerr << "error: " << error.message() << '\n' << std::flush;
  }
  const std::string& code = error.code();
  if (code == "invalid_params" || code == "not_found" || code == "unsupported") return 2;
  if (code == "busy" || code == "unavailable") return 3;
  return 1;
}

int op_command(std::string_view op, const std::vector<std::string>& texts, bool json, std::string_view listen,
               bool listen_given) {
  OpResult result = [&]() -> OpResult {
    Json params;
    try {
      params = with_absolute_paths(main::parse_op_params(texts));
    } catch (const OpError& e) {
      return e;
    }
    // The daemon of this data directory is found at the address its lock
    // records; while it holds the lock, nothing runs here beside it.
    const fs::path data_dir = config::data_dir();
    const auto holder = main::live_serve_lock(data_dir);
    const std::string address = listen_given || !holder ? std::string(listen) : holder->listen;
    if (auto link = fetch_csrf_token(address)) {
      try {
        return daemon_op_request(*link, op, params);
      } catch (const OpError& e) {
        return e;
      }
    }
    if (holder) return daemon_unreachable(data_dir, *holder, address);
    return run_here(op, params, json);
  }();
  return print_op_result(result, json);
}

void run_op_command(std::string_view op, const std::vector<std::string>& params, bool json,
                    std::string_view listen, bool listen_given) {
  const int code = op_command(op, params, json, listen, listen_given);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // An in-process download's thread may still be winding down: the process
  // ends here without running the destructors it could still be using.
  std::_Exit(code);
}

}  // namespace quillfen::model_control
