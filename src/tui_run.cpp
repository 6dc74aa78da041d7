// The terminal view's loop: draw, wait up to 200 ms for a key, act on it,
// refresh the data every 2 seconds, and reconnect while the daemon is away.
#include "tui.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "main_app.h"
#include "main_client.h"
#include "model_control.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/runtime.h"

namespace quillfen::tui {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kKeyWait = 200ms;
constexpr auto kRefresh = 2s;

// Characters are written in the locale's encoding: the owner's, or C.UTF-8
// where the environment asks for UTF-8 that the system cannot load.
bool take_locale(bool wants_utf8) {
  std::setlocale(LC_CTYPE, "");
  auto is_utf8 = [] { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; };
  if (!is_utf8() && wants_utf8) std::setlocale(LC_CTYPE, "C.UTF-8");
  return is_utf8();
}

// Posts one operation and puts how it went in the footer.
void post(const model_control::DaemonLink& link, const OpRequest& request, ViewState& state) {
  try {
    model_control::daemon_op_request(link, request.op, request.body);
    state.message = accepted_message(request);
    note_accepted(state, request);
  } catch (const model_control::OpError& e) {
    state.message = fmt::format("{}: {}", request.op, e.message());
  } catch (const std::exception& e) {
    state.message = fmt::format("{}: {}", request.op, top_message(e));
  }
}

void refresh(const model_control::DaemonLink& link, ViewState& state) {
  fetch_snapshot(link, state.snapshot);
  follow_downloads(state);
}

// Posts the request, or first asks about it when it must download or
// cannot run yet (the models document is read only for that question).
void ask_or_post(const model_control::DaemonLink& link, const OpRequest& request, ViewState& state) {
  const nlohmann::json engines = asks_with_engines(state, request) ? get_json(link, "/api/models") : nullptr;
  if (auto question = confirm_question(state, request, engines)) {
    state.pending_confirm = ViewState::Confirm{request, std::move(*question)};
    return;
  }
  post(link, request, state);
  refresh(link, state);
}

}  // namespace

void run(const std::string& listen_text, bool listen_given) {
  // The daemon of the data directory may have moved to another address
  // since the last try: each connection looks again.
  const std::filesystem::path data_dir = main::client_data_dir();
  auto connect = [&] {
    return model_control::fetch_csrf_token(main::daemon_listen(listen_text, listen_given, data_dir));
  };

  // 1. Only on a terminal; nothing else happens otherwise.
  if (isatty(STDOUT_FILENO) != 1)
    throw Error(
        "`quillfen tui` needs an interactive terminal; for scripts use `quillfen models op ... --json` or the local "
        "API");

  // 2-3. The presentation switches, fixed for the whole run, and the state.
  ViewState state;
  const auto no_color = os::env_var("NO_COLOR");
  state.colour = !no_color || no_color->empty();
  const auto term = os::env_var("TERM");
  state.glyphs = main::locale_is_utf8() && !(term && *term == "dumb");
  const bool utf8 = take_locale(main::locale_is_utf8());
  // The log writes to standard output, which is the screen from here on.
  log::init(*log::Filter::parse("off"), false);

  // 4. Connect before taking the terminal: a slow daemon delays the first frame.
  std::optional<model_control::DaemonLink> link = connect();
  if (link) refresh(*link, state);

  // 5. SIGINT and SIGTERM end the loop like "q" while the screen is up.
  std::stop_source stop;
  std::optional<runtime::StopOnSignal> stop_on_signal;
  if (runtime::stop_signals_installed()) stop_on_signal.emplace(stop);
  Screen screen(Screen::Options{state.colour, utf8});

  // 6-7. The loop.
  auto last_refresh = Clock::now();
  auto ending = [&] { return stop.stop_requested() || Screen::hung_up(); };
  while (!ending()) {
    const Rect size = screen.size();
    Frame frame(size.w, size.h);
    render(frame, state);
    screen.paint(frame);
    state.message_boxed = state.message && !state.pending_confirm && boxed_text(state, size).has_value();

    const std::optional<KeyEvent> key = screen.next_key(kKeyWait);
    if (ending()) break;
    if (key) {
      if (is_quit_key(state, *key)) break;
      if (std::optional<OpRequest> request = handle_key(state, *key)) {
        if (!link) {
          state.message = "Not connected";
        } else {
          ask_or_post(*link, *request, state);
        }
      }
    }

    if (Clock::now() - last_refresh >= kRefresh) {
      last_refresh = Clock::now();
      if (link && state.snapshot.connected) {
        refresh(*link, state);
      } else {
        link = connect();
        if (link) {
          refresh(*link, state);
        } else {
          state.snapshot.connected = false;
        }
      }
    }
  }
  // 8. The terminal back before the result goes to the dispatcher.
  screen.restore();
}

}  // namespace quillfen::tui
