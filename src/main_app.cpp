#include "main_app.h"
#include "retitle.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assets.h"
#include "bench_stt.h"
#include "build_info.h"
#include "build_trust.h"
#include "catalog.h"
#include "cli.h"
#include "config.h"
#include "device_cli.h"
#include "platform/detached.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/runtime.h"
#include "main_chapters.h"
#include "main_client.h"
#include "main_dashboard_token.h"
#include "main_doctor.h"
#include "main_jobs.h"
#include "main_listings.h"
#include "main_models.h"
#include "model_control.h"
#include "main_serve.h"
#include "main_update.h"
#include "main_segments.h"
#include "priority_command.h"
#include "proxy_command.h"
#include "processing_command.h"
#include "run_priority_in_force.h"
#include "run_priority_store.h"
#include "setup.h"
#include "speakers/debug.h"
#include "tui.h"
#include "update.h"

namespace quillfen::main {

namespace {

std::string colour_line(const std::string& line, bool first) {
  // The first ten characters (blank and mark) are coloured; the mark may be
  // multi-byte, so count code points, not bytes.
  size_t bytes = 0;
  int chars = 0;
  while (bytes < line.size() && chars < 10) {
    unsigned char c = static_cast<unsigned char>(line[bytes]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
    bytes += len;
    ++chars;
  }
  return fmt::format("\x1b[38;2;204;241;63m{}\x1b[0m\x1b[{}m{}\x1b[0m\n", line.substr(0, bytes), first ? 1 : 2,
                     line.substr(bytes));
}

}  // namespace

std::string home_host() {
  std::string h = build::kHomepage;
  const std::string prefix = "https://";
  while (h.rfind(prefix, 0) == 0) h.erase(0, prefix.size());
  return h;
}

std::vector<std::string> banner_lines(bool glyphs) {
  const char* sep = glyphs ? "·" : "-";
  return {
      fmt::format(" {}   Tavro", glyphs ? "█ ▄   ▄ █" : "| .   . |"),
      fmt::format(" {}   by Quillfen", glyphs ? "█ █ █ █ █" : "| | | | |"),
      fmt::format(" {}   {} {} {}", glyphs ? "█ ▀   ▀ █" : "| '   ' |", build::version(), sep, home_host()),
  };
}

bool locale_is_utf8() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    auto v = os::env_var(name);  // nullopt also when not valid UTF-8
    if (!v || v->empty()) continue;
    std::string lower;
    for (char c : *v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
  }
  return true;
}

std::string banner_text_for(bool stdout_is_tty, const char* no_color, const char* term, bool utf8) {
  if (!stdout_is_tty) return "";
  // Unlike the log colours, any non-empty NO_COLOR counts here, UTF-8 or not.
  if (no_color && *no_color) return "";
  if (term && std::string_view(term) == "dumb") return "";
  std::string out;
  auto lines = banner_lines(utf8);
  for (size_t i = 0; i < lines.size(); ++i) out += colour_line(lines[i], i == 0);
  return out;
}

std::string banner_text() {
  return banner_text_for(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"), locale_is_utf8());
}

std::string version_text() { return cli::version_text(); }

std::string version_json() {
  nlohmann::json j = {
      {"built", build::kDate},       {"commit", build::kCommit},   {"copyright", build::kCopyright},
      {"homepage", build::kHomepage}, {"name", "quillfen"},         {"product", "Tavro by Quillfen"},
      {"target", build::kTarget},     {"version", build::version()},
  };
  return j.dump();
}

std::string migration_report_json(const migrate::Report& report) { return json::write_pretty(report); }

std::function<migrate::Report()> app_identity_migration = migrate::run_app_identity_migration;

std::string_view licence_notices() {
  auto text = assets::find("assets/licenses.txt");
  if (!text) throw InternalFailure("the licence notices were not compiled in");
  return *text;
}

void write_stdout(std::string_view text) {
  errno = 0;
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cout.flush();
  if (!std::cout) {
    int err = errno;
    std::cout.clear();
    if (err != 0) throw os_error("writing to standard output", err);
    throw Error("writing to standard output");
  }
}

namespace {

// All of standard input up to its end.
std::string read_standard_input() {
  std::string text;
  char buf[4096];
  while (std::cin.read(buf, sizeof buf) || std::cin.gcount() > 0) text.append(buf, static_cast<std::size_t>(std::cin.gcount()));
  if (std::cin.bad()) throw Error("reading standard input");
  return text;
}

[[noreturn]] void answered_before_migration(std::string_view name) {
  throw InternalFailure(fmt::format("`{}` reached the dispatch after the migration", name));
}

// One arm per command that runs after the app-identity migration. Road B
// arms need no stored configuration; road C (serve) and road D (client
// commands) run after the start sequence has loaded it. Road A commands were
// answered before the migration and never get here.
struct Arms {
  const cli::Cli& cli;

  // Road A.
  int operator()(const cli::Version&) const { answered_before_migration("version"); }
  int operator()(const cli::Tui&) const { answered_before_migration("tui"); }
  int operator()(const cli::Commands&) const { answered_before_migration("commands"); }
  int operator()(const cli::Dashboard&) const { answered_before_migration("dashboard"); }
  int operator()(const cli::MigrateAppId&) const { answered_before_migration("migrate-app-id"); }

  // Road B.
  int operator()(const cli::Diarize& d) const {
    if (std::string text = speakers::debug::diarize_bench(d); !text.empty()) write_stdout(text);
    return 0;
  }
  int operator()(const cli::BenchStt& b) const {
    write_stdout(bench_stt(b));
    return 0;
  }
  int operator()(const cli::Models& m) const {
    if (m.command) {
      if (const auto* op = std::get_if<cli::ModelsCommand::Op>(&m.command->value))
        model_control::run_op_command(op->op, op->params, m.json, cli.listen, cli.listen_given);
    }
    run_models(m);
    return 0;
  }
  int operator()(const cli::Priority& p) const {
    write_stdout(priority_command(config::data_dir(), p.action, p.value));
    return 0;
  }
  int operator()(const cli::Proxy& p) const {
    write_stdout(proxy_command(config::data_dir(), p.command));
    return 0;
  }
  int operator()(const cli::Processing& p) const {
    write_stdout(processing_command(config::data_dir(), p.command, read_standard_input));
    return 0;
  }
  int operator()(const cli::Pair& p) const {
    pair_command(p);
    return 0;
  }
  int operator()(const cli::DashboardToken&) const {
    write_stdout(dashboard_token(config::data_dir()) + "\n");
    return 0;
  }
  int operator()(const cli::DashboardSecure&) const {
    write_stdout(std::string(kDashboardSecureLine) + "\n");
    return 0;
  }
  int operator()(const cli::Segments& s) const {
    segments_command(s);
    return 0;
  }
  int operator()(const cli::Chapters& c) const {
    chapters_command(c);
    return 0;
  }
  int operator()(const cli::UpdateHelpers&) const { answered_before_migration("update-helpers"); }
  int operator()(const cli::UpdateWatchdog&) const { answered_before_migration("update-watchdog"); }

  // Road C: the setup gate, the start sequence, then the serve arm.
  int operator()(const cli::Serve&) const {
    raise_descriptor_limit();
    // The stored run priority before any further thread starts, so that
    // every thread and child takes it from its creator; the setup page's
    // threads run at it too.
    run_priority::keeper().start(run_priority::load(config::data_dir()));
    // Until something is paired, the setup page on the loopback address.
    setup::run_if_unpaired(cli.listen, cli.device.has_value());
    // Until the daemon serves, a restart is simply the new image at once.
    update::set_service_restart([] {
      if (const auto& exe = os::executable_path()) process::exec_in_place(*exe, process::start_arguments());
      return false;
    });
    serve(build_app_state(cli));
    return 0;
  }

  // Road D: the start sequence, then the client command.
  int operator()(const cli::Doctor&) const {
    doctor_report(build_app_state(cli));
    return 0;
  }
  int operator()(const cli::Status&) const { return (*this)(cli::Doctor{}); }
  int operator()(const cli::Add& a) const {
    add_command(a, build_app_state(cli));
    return 0;
  }
  int operator()(const cli::Transcribe& t) const {
    transcribe_command(t, build_app_state(cli));
    return 0;
  }
  int operator()(const cli::Devices& d) const {
    write_stdout(devices_command(build_app_state(cli), d.json));
    return 0;
  }
  // The runner's exit code goes back to main, so the runtime still shuts
  // down in order after the outcome is printed.
  int operator()(const cli::Run& r) const {
    AppState state = build_app_state(cli);
    device::CliOutcome outcome = device::run_cli_command(*state.config, r);
    write_stdout(outcome.output);
    return outcome.exit_code;
  }
  int operator()(const cli::Now& c) const { return (*this)(cli::as_run(c)); }
  int operator()(const cli::Play& c) const { return (*this)(cli::as_run(c)); }
  int operator()(const cli::Pause& c) const { return (*this)(cli::as_run(c)); }
  int operator()(const cli::Skip& c) const { return (*this)(cli::as_run(c)); }
  int operator()(const cli::Seek& c) const { return (*this)(cli::as_run(c)); }
  int operator()(const cli::Retitle& r) const {
    retitle::run(r, build_app_state(cli));
    return 0;
  }
  int operator()(const cli::Jobs& j) const {
    write_stdout(jobs_command(build_app_state(cli), j.json));
    return 0;
  }
  int operator()(const cli::Update& u) const { return update_command(build_app_state(cli), u); }
};

// Commands whose standard output is their result (a listing, a JSON
// document, a value a script reads): their log lines, the migration's
// included, go to standard error, so that the result parses on its own.
// `serve` keeps its log on standard output; `update` and `migrate-app-id`
// print their own lines there.
bool result_on_stdout(const cli::Command& cmd) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (requires { c.json; }) {
          if (c.json) return true;
        }
        return std::is_same_v<T, cli::Models> || std::is_same_v<T, cli::Doctor> || std::is_same_v<T, cli::Status> ||
               std::is_same_v<T, cli::Jobs> || std::is_same_v<T, cli::Devices> || std::is_same_v<T, cli::Commands> ||
               std::is_same_v<T, cli::Version> || std::is_same_v<T, cli::Add> || std::is_same_v<T, cli::Pair> ||
               std::is_same_v<T, cli::Priority> || std::is_same_v<T, cli::Diarize> ||
               std::is_same_v<T, cli::Processing> || std::is_same_v<T, cli::Proxy> ||
               std::is_same_v<T, cli::DashboardToken> || std::is_same_v<T, cli::Chapters>;
      },
      cmd);
}

int dispatch(const cli::Cli& cli, const std::string& banner) {
  const cli::Command* cmd = cli.command ? &*cli.command : nullptr;
  if (cmd && result_on_stdout(*cmd)) log::to_stderr();

  // Road A: answered without the migration or any stored configuration.
  if (!cmd) {
    write_stdout(banner);
  } else if (const auto* v = std::get_if<cli::Version>(cmd)) {
    write_stdout((v->json ? version_json() : "quillfen " + version_text()) + "\n");
    return 0;
  } else if (std::holds_alternative<cli::Tui>(*cmd)) {
    tui::run(cli.listen, cli.listen_given);
    return 0;
  } else if (const auto* c = std::get_if<cli::Commands>(cmd)) {
    catalog::print_commands(c->filter, c->json);
    return 0;
  }
  if (cli.licenses) {
    write_stdout(licence_notices());
    return 0;
  }
  if (const auto* d = cmd ? std::get_if<cli::Dashboard>(cmd) : nullptr)
    return desktop_launch(daemon_listen(cli.listen, cli.listen_given, client_data_dir()), d->no_start);
  // The updater's own helpers run from files an install has just put in
  // place (or from the backup of the old release): they touch nothing the
  // migration would move.
  if (const auto* h = cmd ? std::get_if<cli::UpdateHelpers>(cmd) : nullptr) {
    update_helpers_command(h->data_dir);
    return 0;
  }
  if (const auto* w = cmd ? std::get_if<cli::UpdateWatchdog>(cmd) : nullptr) {
    update_watchdog_command(*w);
    return 0;
  }

  // The app-identity migration, once per process.
  std::optional<migrate::Report> report;
  std::optional<std::string> failure;
  try {
    report = app_identity_migration();
  } catch (const std::exception& e) {
    failure = top_message(e);
  }
  if (cmd && std::holds_alternative<cli::MigrateAppId>(*cmd)) {
    if (failure) {
      write_stdout(fmt::format("migration failed: {}\n", *failure));
      return 1;
    }
    write_stdout(migration_report_json(*report) + "\n");
    return 0;
  }
  if (failure) log::warn("quillfen", kMigrationWarning, {{"err", *failure}});

  // Roads B, C and D; a bare `quillfen` is `serve`.
  return std::visit(Arms{cli}, cmd ? *cmd : cli::Command{cli::Serve{}});
}

}  // namespace

int async_main(const std::vector<std::string>& args) {
  log::init_from_env();
  const std::string banner = banner_text();
  auto parsed = cli::parse(args, cli::ParseSettings{banner, config::DEFAULT_API_BASE()});
  if (const auto* exit = std::get_if<cli::Exit>(&parsed)) {
    // --help and --version answer here; a failed write of the answer is a
    // failure like any other command's (exit 1 with the report).
    if (!exit->out.empty()) write_stdout(exit->out);
    std::cerr << exit->err << std::flush;
    return exit->status;
  }
  return dispatch(std::get<cli::Cli>(parsed), banner);
}

namespace {
runtime::Runtime* g_runtime = nullptr;
constexpr std::chrono::milliseconds kDetachedExitWait{250};
}

runtime::Runtime& current_runtime() { return *g_runtime; }
runtime::Runtime* running_runtime() { return g_runtime; }

int main(int argc, char** argv) {
  // A closed pipe on standard output (`quillfen --licenses | head`) must be
  // a failed write that the command reports, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  // Before any thread starts, so that every thread inherits the blocked
  // mask and only the watcher takes the signals. A failure is reported by
  // the commands that need the watch (serve) and leaves the default action
  // to every other command.
  try {
    runtime::install_stop_signals();
  } catch (const std::exception&) {
  }
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  g_runtime = rt.get();
  int status = 0;
  std::string report;
  try {
    std::cout.flush();
    status = async_main(args);
  } catch (const InternalFailure& e) {
    report = fmt::format("internal failure: {}\n", e.what());
    status = 101;
  } catch (const std::exception& e) {
    report = error_report(e);
    status = 1;
  }
  // The detached threads that run until told (model downloads, the host
  // samplers, the update health watchdog) are told now, so that they end
  // while the runtime's tasks do; the runtime may have started more of
  // them on its way down, which are told after it.
  detached::stop_all();
  // Background tasks finish their last log lines before the report, so the
  // report is the last thing the owner reads.
  g_runtime = nullptr;
  rt.reset();
  detached::stop_all();
  std::cout.flush();
  std::cerr << report;
  // A detached thread still running (a status report, a webhook post, a
  // download) would wake into the statics' destruction and crash the exit:
  // it gets a moment to end, and past it the process ends without the
  // destructors.
  if (!detached::wait_idle(kDetachedExitWait)) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace quillfen::main
