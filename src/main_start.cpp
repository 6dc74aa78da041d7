// The start sequence of every configured command, and the one-time engine
// move that serve runs in it.
#include <sys/statvfs.h>

#include <chrono>

#include "activity.h"
#include "api.h"
#include "cli.h"
#include "config.h"
#include "config_runtime.h"
#include "heartbeat.h"
#include "main_dashboard_token.h"
#include "main_serve.h"
#include "update.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/text_utf8.h"
#include "transcribe/engine.h"

namespace quillfen::main {

namespace {

constexpr std::string_view kTarget = "quillfen";

std::int64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::max<std::int64_t>(0, secs.count());
}

// Below this much room on the data directory's disk a daemon refuses to
// start: whether SQLite could open the spool there depended on files an
// earlier run left (after a kill, its log had room; after a clean stop,
// none), so the same full disk served once and refused the next time.
constexpr std::uint64_t kServeFloorBytes = 1u << 20;

void check_room_to_serve(const std::filesystem::path& data_dir) {
  struct statvfs fs {};
  if (::statvfs(data_dir.c_str(), &fs) != 0) return;  // the open that follows says why
  const std::uint64_t room = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  if (room < kServeFloorBytes) {
    throw Error(std::vector<std::string>{fmt::format("writing {}", spool::spool_path(data_dir).string()),
                                         fmt::format("the disk is full ({} bytes free)", room)});
  }
}

// Opens the spool; a file the failed open itself made, still empty, goes
// again, so that a first start on a full disk leaves no spool behind.
Spool open_spool(const std::filesystem::path& path) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec) || ec;
  try {
    return spool::open(path);
  } catch (...) {
    if (!existed && std::filesystem::file_size(path, ec) == 0 && !ec) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::remove(path.string() + suffix, ec);
      }
    }
    throw;
  }
}

// A data directory that cannot be read would load as one where nothing is
// paired, and be reported as that ("no device address"): it is reported as
// what it is. One that does not exist yet is a first start.
void check_data_dir_readable(const std::filesystem::path& dir) {
  const std::string context = fmt::format("the data directory {} cannot be read", dir.string());
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw Error(context, os::io_error(ec));
  if (!std::filesystem::exists(status)) return;
  if (!std::filesystem::is_directory(status))
    throw Error(std::vector<std::string>{context, "it is a file, not a folder (set ZADODIZEV_DATA_DIR to a folder)"});
  std::filesystem::directory_iterator listing(dir, ec);
  if (ec) throw Error(context, os::io_error(ec));
}

// The move, run before the configuration loads; a failure never stops the
// start.
std::optional<migrate::Record> run_engine_move() {
  try {
    return apply_engine_move(config::data_dir(), transcribe::default_engine() == "routed", unix_now());
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not apply the 0.7.4 engine move", {{"err", top_message(e)}});
    return std::nullopt;
  }
}

void record_engine_move(Spool& spool) {
  try {
    activity::record(spool.db(), ActivityKind::Settings, std::nullopt, std::string(kEngineMoveTitle),
                     std::string(kEngineMoveDetail));
  } catch (const std::exception& e) {
    log::warn(kTarget, "could not record the engine move in Activity", {{"err", top_message(e)}});
  }
  log::info(kTarget, "moved the transcription engine from whisper to routed (one time, 0.7.4)");
}

}  // namespace

bool require_token_decision(bool flag, const std::optional<std::string>& env) {
  if (flag) return true;
  return env && *env == "1";
}

std::optional<migrate::Record> apply_engine_move(const std::filesystem::path& data_dir, bool default_is_routed,
                                                 std::int64_t now_unix) {
  config::Settings settings;
  try {
    settings = config::load_settings(data_dir);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (settings.engine_migration || !default_is_routed) return std::nullopt;
  if (!settings.backend || utf8::trim(*settings.backend) != "whisper") return std::nullopt;
  migrate::Record record{std::string(kEngineMoveId), "whisper", "routed", now_unix, false};
  settings.backend = "routed";
  settings.engine_migration = record;
  settings.save(data_dir);
  return record;
}

AppState build_app_state(const cli::Cli& cli) {
  const bool serving = !cli.command || std::holds_alternative<cli::Serve>(*cli.command);

  // 1. Whether the dashboard asks for its token.
  const bool require_token = require_token_decision(
      cli.require_token, cli.require_token ? std::nullopt : os::env_var("ZADODIZEV_DASHBOARD_REQUIRE_TOKEN"));

  // 2. The one-time engine move (serve only).
  std::optional<migrate::Record> moved;
  if (serving) moved = run_engine_move();

  // 3. The runtime configuration.
  check_data_dir_readable(config::data_dir());
  config::LoadOptions load;
  load.device = cli.device;
  load.backend = cli.backend;
  load.listen = cli.listen;
  load.require_token = require_token;
  if (cli.work_dir) load.work_dir = std::filesystem::path(*cli.work_dir);
  std::shared_ptr<config::Config> config = config::Config::load(load);

  // 4. (serve only) An update waiting for its health confirmation: the
  // watchdog while its deadline is ahead, the rollback once it has passed.
  if (serving) update::check_pending_health(config->data_dir);

  // 5. The job spool.
  // A first start with --device may find no data directory yet.
  Spool spool = with_context(heartbeat::spool_error_context(config->data_dir), [&] {
    std::error_code ec;
    std::filesystem::create_directories(config->data_dir, ec);
    if (ec) throw Error(fmt::format("creating {}", config->data_dir.string()), os::io_error(ec));
    if (serving) check_room_to_serve(config->data_dir);
    return open_spool(spool::spool_path(config->data_dir));
  });

  // 6. The engine move's Activity entry, on the spool no one else holds yet.
  if (moved) record_engine_move(spool);

  // 7. The dashboard token (may store a new one, whatever the command).
  auto token = std::make_shared<const std::string>(dashboard_token(config->data_dir));

  // The last lock of the dashboard's sessions (serve only). A settings file
  // that cannot be read stops the start here: serving without it would
  // take back every lock.
  const std::int64_t revoked_at =
      serving ? config::load_settings(config->data_dir).dashboard.sessions_revoked_at.value_or(0) : 0;

  // 8. The host and work-storage samplers.
  auto [host, storage] = stats::start_host_sampler(config);

  // 9, 10, 13, 14, 16. The remaining handles, assembled, with 11 (the
  // webhooks), 12 (the live job table), the sign-in table and 15 (the
  // status-report table).
  return AppState{
      .current_job_id = std::nullopt,
      .config = std::move(config),
      .host = std::move(host),
      .storage = std::move(storage),
      .lanes = {},
      .has_device = std::make_shared<std::atomic<bool>>(false),
      .spool = SharedSpool(std::move(spool)),
      .webhooks = webhook::load_webhooks(),
      .live_jobs = LiveJobTable(),
      .events = events::new_bus(),
      .csrf_token = std::make_shared<const std::string>(api::new_csrf_token()),
      .dashboard_token = std::move(token),
      .unlock_attempts = {},
      .sessions_revoked_at = std::make_shared<std::atomic<std::int64_t>>(revoked_at),
      .status_reports = tavro_status::StatusMemory(),
  };
}

}  // namespace quillfen::main
