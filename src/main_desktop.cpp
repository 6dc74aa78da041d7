// `dashboard`: the desktop launch of the daemon and its dashboard.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "config.h"
#include "desktop.h"
#include "main_app.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/runtime.h"

namespace quillfen::main {

namespace {

// Starts `{this program} --listen {listen} serve` in a session of its own,
// writing into desktop-launch.log of the data directory.
process::SessionChild start_daemon(const std::string& listen) {
  const std::filesystem::path data_dir = config::data_dir();
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) throw Error(fmt::format("creating {}", data_dir.string()), os::io_error(ec));
  const std::filesystem::path log = data_dir / desktop::kLaunchLogName;
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(fmt::format("opening {}", log.string()), os::io_error(errno));
  try {
    const auto& exe = os::executable_path();
    if (!exe) throw Error("the path of this program is unknown");
    auto child = with_context("starting Tavro", [&] {
      return process::spawn_session({*exe, {"--listen", listen, "serve"}, fd});
    });
    ::close(fd);
    return child;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace

int desktop_launch(const std::string& listen, bool no_start) {
  // 1-3. The address, the URL and the probe.
  const std::string url = desktop::dashboard_url(listen);
  const http::Client client = desktop::probe_client();

  // 4. A daemon already answering: nothing is started or logged.
  if (!desktop::fetch_launch_status(client, url)) {
    // From here Ctrl-C ends the wait, and a daemon started here goes too.
    std::stop_source stop;
    std::optional<runtime::StopOnSignal> on_signal;
    if (runtime::stop_signals_installed()) on_signal.emplace(stop);

    // 5. Start one, unless something else is to start it.
    std::optional<process::SessionChild> started;
    if (!no_start) started.emplace(start_daemon(listen));

    // 6. Wait for it.
    bool ready = false;
    for (int probe = 0; probe < desktop::kPolls && !ready && !stop.stop_requested(); ++probe) {
      ready = desktop::fetch_launch_status(client, url);
      if (!ready && probe + 1 < desktop::kPolls) runtime::sleep_for(stop.get_token(), desktop::kPollPause);
    }
    if (!ready) {
      if (started) started->kill_and_wait();
      if (on_signal && on_signal->fired() != 0) return 128 + on_signal->fired();
      throw Error(std::string(desktop::kNotStarted));
    }
    // 7. It answers: it runs on after this command.
    if (started) started->release();
  }

  // 8. The browser.
  if (!os::open_url(url)) throw Error(fmt::format("Could not open your browser; visit {}", url));
  return 0;
}

}  // namespace quillfen::main
