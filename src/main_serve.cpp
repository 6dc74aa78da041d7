// The serve arm, its lock on the data directory, and the device-presence
// task.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <memory>
#include <mutex>
#include <thread>

#include "api.h"
#include "build_trust.h"
#include "companion_commands.h"
#include "device.h"
#include "heartbeat.h"
#include "main_app.h"
#include "main_serve.h"
#include "main_update.h"
#include "metrics.h"
#include "proxy.h"
#include "proxy/tasks.h"
#include "speakers/api.h"
#include "stats.h"
#include "transcribe/shellout.h"
#include "update.h"
#include "watch.h"

#include "worker.h"
#include "platform/detached.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "processing.h"

namespace quillfen::main {

namespace {

constexpr std::string_view kTarget = "quillfen";

// Every open event stream holds one server thread for as long as its tab is
// open; leave room for them beside the ordinary requests. (Connections
// between requests hold none.)
constexpr std::size_t kServerThreads = 128;

std::once_flag g_start_once;
std::optional<StartTime> g_start_time;  // written once under g_start_once

void remove_orphaned_folders(const config::Config& config) {
  auto removed = transcribe::remove_orphaned_scratch_dirs();
  auto decodes = transcribe::remove_orphaned_scratch_dirs(config.work_dir() / "proxy", {transcribe::kDecodeScratch});
  removed.insert(removed.end(), decodes.begin(), decodes.end());
  auto jobs = worker::remove_orphaned_job_folders(config.work_dir());
  removed.insert(removed.end(), jobs.begin(), jobs.end());
  for (const auto& path : removed)
    log::info(kTarget, "removed a folder left by a daemon that is gone", {{"path", path.string()}});
}

using Clock = std::chrono::steady_clock;

// How long requests in progress get from the stop signal: the engine and
// every transfer watch a stop flag and end within a fraction of this, and
// so do the handlers that wait on a peer. Past it their connections are
// cut, and the process ends a moment later without whatever still runs, as
// the stop must not wait for work in flight (a client that never finishes
// its request included); what is left behind (a working job, a part file)
// is what a killed daemon leaves, and the next start recovers it.
constexpr auto kStopGrace = std::chrono::milliseconds(700);
// After the cut: for the cut requests and the tasks to notice.
constexpr auto kEndAfterCut = std::chrono::milliseconds(150);
// A restart gives the tasks this long from the signal to end (a heartbeat
// in flight is dropped) before the installed file replaces the process.
constexpr auto kRestartGrace = std::chrono::seconds(8);

// Runs `end` at `when` on a thread of its own, whatever holds the stop. A
// process out of threads goes on without it: the bounded server stop and
// the tasks' own stop flags still end it.
void end_at(Clock::time_point when, std::function<void()> end) {
  try {
    std::thread([when, end = std::move(end)] {
      std::this_thread::sleep_until(when);
      end();
    }).detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, "the stop goes on without its time limit", {{"err", e.what()}});
  }
}

// The installed file replaces this process, keeping its pid: once the
// tasks have ended, or at `latest`, whichever comes first. Nothing that
// holds the stop keeps the restart from happening.
class Restart {
 public:
  explicit Restart(Clock::time_point latest) {
    const auto& exe = os::executable_path();
    if (!exe) {
      log::error(kTarget, "cannot restart: the running binary's path is unknown");
      std::fflush(nullptr);
      std::_Exit(1);
    }
    exe_ = *exe;
    log::info(kTarget, "restarting", {{"path", exe_.string()}});
    end_at(latest, [exe = exe_] { exec_once(exe); });
  }

  [[noreturn]] void after(runtime::Runtime& rt) const {
    rt.join();
    exec_once(exe_);
    std::_Exit(1);
  }

 private:
  static void exec_once(const std::filesystem::path& exe) {
    static std::once_flag once;
    std::call_once(once, [&] { process::exec_in_place(exe, process::start_arguments()); });
  }

  std::filesystem::path exe_;
};

// Waits until `stop` is requested.
void wait_for(const std::stop_token& stop) {
  while (runtime::sleep_for(stop, std::chrono::hours(1))) {
  }
}

// Asks the pairing target once whether it is ready, and warns when it is
// not. A phone that is asleep holds the request for its whole time-out, and
// the stop must not wait for it: the check runs on a thread of its own, the
// wait for it ends at the stop, and its request, told to stop, ends by
// itself a moment later (the exit gives it a short while, then goes on
// without it). False when the stop came first.
bool check_target(const config::Config& config, const std::stop_token& stop) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable_any ended;
    bool done = false;             // guarded by mutex
    std::exception_ptr failure;    // guarded by mutex
  };
  const auto outcome = std::make_shared<Outcome>();
  const process::StopFlag stopped = process::make_stop_flag();
  device::DeviceClient client = device::client_for_pairing(config);
  client.stop_on(stopped);
  detached::spawn([client = std::move(client), outcome] {
    std::exception_ptr failure;
    try {
      device::check_capabilities(client);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(outcome->mutex);
    outcome->failure = failure;
    outcome->done = true;
    outcome->ended.notify_all();
  });
  std::exception_ptr failure;
  {
    std::unique_lock lock(outcome->mutex);
    if (!outcome->ended.wait(lock, stop, [&] { return outcome->done; })) {
      stopped->store(true);
      return false;
    }
    failure = outcome->failure;
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::warn(kTarget, "not ready yet — the dashboard will say so", {{"err", top_message(e)}});
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- start time

void record_start_time() {
  std::call_once(g_start_once, [] {
    g_start_time = StartTime{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  });
}

std::optional<StartTime> start_time() {
  // The cell is written once, before any task that reads it is spawned.
  return g_start_time;
}

// ---------------------------------------------------------------- serve lock

ServeLock ServeLock::acquire(const std::filesystem::path& data_dir, const std::string& listen) {
  const auto path = data_dir / kServeLockName;
  const std::string context = fmt::format("locking {}", path.string());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(context, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) throw os_error(context, err);
    auto info = read_serve_lock(data_dir);
    std::string holder = info ? fmt::format(" (pid {}, listening on {})", info->pid, info->listen) : std::string();
    throw Error(std::vector<std::string>{context, "another quillfen serve uses this data directory" + holder});
  }
  ServeLock lock(fd);
  const std::string text = fmt::format("{}\n{}\n", static_cast<long>(::getpid()), listen);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    throw os_error(fmt::format("writing {}", path.string()), errno);
  return lock;
}

ServeLock::ServeLock(ServeLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ServeLock::~ServeLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

std::optional<ServeLockInfo> read_serve_lock(const std::filesystem::path& data_dir) {
  auto text = os::read_file_if_readable(data_dir / kServeLockName);
  if (!text) return std::nullopt;
  auto nl = text->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  ServeLockInfo info;
  const char* begin = text->data();
  auto [end, ec] = std::from_chars(begin, begin + nl, info.pid);
  if (ec != std::errc() || end != begin + nl || info.pid <= 0) return std::nullopt;
  auto rest = std::string_view(*text).substr(nl + 1);
  auto nl2 = rest.find('\n');
  if (nl2 == std::string_view::npos || nl2 == 0) return std::nullopt;
  info.listen = std::string(rest.substr(0, nl2));
  return info;
}

// ---------------------------------------------------------------- presence

bool device_presence_cycle(const AppState& state, std::chrono::milliseconds limit) {
  try {
    const auto pairing = device::client_for_pairing(*state.config);
    const auto client = device::DeviceClient::make(pairing.kind(), pairing.base_url(), pairing.token(), limit);
    const bool any = !client.devices().empty();
    state.has_device->store(any);
    return true;
  } catch (const std::exception&) {
    // Silent by design: the next cycle asks again.
    return false;
  }
}

void device_presence_task(AppState state, std::stop_token stop, std::chrono::milliseconds period,
                          std::chrono::milliseconds limit) {
  do {
    device_presence_cycle(state, limit);
  } while (runtime::sleep_for(stop, period));
}

// ---------------------------------------------------------------- serve

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::warn(kTarget, "could not read the open-descriptor limit", {{"err", os::io_error(errno).what()}});
    return;
  }
  const rlim_t was = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      log::warn(kTarget, "could not raise the open-descriptor limit",
                {{"soft", was}, {"hard", limit.rlim_max}, {"err", os::io_error(errno).what()}});
      return;
    }
  }
  if (was != limit.rlim_cur) log::info(kTarget, "open-descriptor limit", {{"soft", limit.rlim_cur}, {"was", was}});
}

void serve(AppState state) {
  record_start_time();
  const std::shared_ptr<config::Config> config = state.config;

  // One daemon per data directory: a second one must fail before it binds,
  // asks its target or starts a worker that would put the first one's jobs
  // back in the queue.
  ServeLock lock = ServeLock::acquire(config->data_dir, config->listen);

  // A daemon that was killed outright left its scratch and job folders
  // behind (its children died with it); with the lock held, no live daemon
  // of this data directory owns them.
  remove_orphaned_folders(*config);
  speakers::api::prepare_library(state);

  // A daemon that no signal could stop must not start serving.
  std::stop_source serving;
  runtime::StopOnSignal stop_on_signal(serving);
  // A restart (an install, a rollback, SIGHUP) stops serving like SIGTERM
  // and then runs the installed file in this same process.
  auto restart = std::make_shared<std::atomic<bool>>(false);
  update::set_service_restart([restart, serving]() mutable {
    restart->store(true);
    serving.request_stop();
    return true;
  });
  runtime::on_hangup([] { update::request_service_restart(); });
  struct ClearHooks {
    ~ClearHooks() {
      runtime::on_hangup({});
      update::set_service_restart({});
    }
  } clear_hooks;

  http::ServerOptions options;
  options.threads = kServerThreads;
  options.long_header_fields = {std::string(proxy::kPublisherHeadersField)};
  http::Server server(http::Router{}, options);
  server.bind(config->listen);
  // A new release confirms it came up; past its deadline it must not serve.
  update::confirm_health(config->data_dir);

  // A key that travels in the clear should be seen at every start.
  processing::warn_plain_http_keys(config->data_dir, processing::load_settings(config->data_dir));

  runtime::Runtime& rt = current_runtime();
  if (!check_target(*config, serving.get_token())) {
    // Stopped while the target was asked: nothing runs or serves yet, so
    // there is nothing to wait for.
    if (restart->load()) Restart(Clock::now() + kRestartGrace).after(rt);
    return;
  }

  // The background tasks, each with its own copy of the state. In both
  // modes, in this order: the job worker, the proxy's prefetch task, the
  // statistics task and the metrics sampler. In account mode then: the feed
  // watcher, the device-presence task, the heartbeat loop and the
  // remote-command poller. Each lands at its place as it is built.
  rt.spawn("worker", [copy = state](std::stop_token stop) { worker::run_worker(copy, stop); });
  rt.spawn("proxy-prefetch", [copy = state](std::stop_token stop) { proxy::run_prefetch_task(copy, stop); });
  rt.spawn("stats", [copy = state](std::stop_token stop) { stats::stats_task(copy, stop); });
  rt.spawn("metrics", [copy = state](std::stop_token stop) { metrics::sampling_task(copy, stop); });
  if (config->mode == config::Mode::account) {
    rt.spawn("watcher", [copy = state](std::stop_token stop) { watch::run_watcher(copy, stop); });
    rt.spawn("device-presence", [copy = state](std::stop_token stop) { device_presence_task(copy, stop); });
    rt.spawn("heartbeat", [copy = state](std::stop_token stop) { heartbeat::run_heartbeat_loop(copy, stop); });
    rt.spawn("command-poller",
             [copy = state](std::stop_token stop) { companion_commands::run_command_poller(copy, stop); });
  }

  // Then, once the listener is bound: the update health confirmation, the
  // helper-files task and the self-update loop.
  rt.spawn("helper-files", [dir = config->data_dir](std::stop_token) { helper_files_task(dir); });
  rt.spawn("update-loop", [config](std::stop_token stop) {
    update::LoopHooks hooks;
    hooks.wait = [stop](std::chrono::seconds d) { return runtime::sleep_for(stop, d); };
    const auto stopped = std::make_shared<std::atomic<bool>>(false);
    const std::stop_callback end_check(stop, [stopped] { stopped->store(true); });
    hooks.stop = stopped;
    update::run_update_loop(*config, hooks);
  });

  const bool loopback = api::is_loopback_listen(config->listen) && api::is_loopback_ip(server.bound_host());
  // The one start-up line says what is running and on what: no secret.
  log::info(kTarget, "dashboard",
            {{"address", config->listen},
             {"version", build::version()},
             {"mode", config->mode == config::Mode::account ? "account" : "phone"},
             {"data_dir", config->data_dir.string()},
             {"work_dir", config->work_dir().string()},
             {"engine", config->effective_backend()}});
  if (!loopback) {
    log::info(kTarget, "dashboard requires an access token on the network");
    // Where the token comes from, never the token itself.
    log::info(kTarget, "run `quillfen dashboard-token` on this computer to print the dashboard's access token");
  }

  const std::shared_ptr<proxy::State> proxy = state.proxy;
  server.set_router(api::build_router(std::move(state), server.bound_host()));
  server.start();
  wait_for(serving.get_token());

  // Every bound of the stop counts from the signal. The proxy's fills drop
  // their transfers and part files and its retry waits end; open event
  // streams end at once and handlers give up on their peers; requests in
  // progress finish within the grace or are cut; then the tasks are asked
  // to stop (the process joins them on its way out, or ends without them).
  const auto cut_at = Clock::now() + kStopGrace;
  std::optional<Restart> restarting;
  if (restart->load()) {
    restarting.emplace(cut_at - kStopGrace + kRestartGrace);
  } else {
    end_at(cut_at + kEndAfterCut, [] {
      std::fflush(nullptr);
      std::_Exit(0);
    });
  }
  proxy->stop();
  server.stop(cut_at);
  rt.request_stop();
  if (restarting) restarting->after(rt);
}

}  // namespace quillfen::main
