/*
 * Prints the doctor report from the top down, one finding after another, out of the shared
 * AppState. Checks of the pairing, the devices and the engine hand over their failures as
 * exception pointers, which finding_message shortens to one line, so a failed check doesn't stop
 * the later ones. The spool queries have no such handling, and their errors leave doctor_report at
 * once.
 */
#include "main_doctor.h"

#include <fmt/format.h>

#include "errors.h"
#include "main_app.h"
#include "main_jobs.h"
#include "main_listings.h"
#include "platform/text_utf8.h"
#include "quiet_hours.h"
#include "remote_config_store.h"
#include "spool.h"
#include "transcribe/engine.h"
#include "watch.h"

namespace quillfen::main {

namespace {

// Continuation lines sit under the findings, past the nine-character label.
constexpr std::string_view kIndent = "         ";

// The clean-up covers the whole line, so callers may put in raw text. write_stdout flushes, so
// each finding is visible before the next, possibly slow, check begins.
void print_line(std::string_view line) { write_stdout(utf8::printable(line) + "\n"); }

// Reads the first two entries without a test; callers must make sure that the chain has them.
std::string labelled(const std::vector<std::string>& chain) { return chain[0] + ": " + chain[1]; }

bool has(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& x : list) {
    if (x == item) return true;
  }
  return false;
}

void print_devices(const AppState& state) {
  std::vector<device::AccountDevice> devices;
  try {
    // Only the request is inside the try, so a failed write further down still ends the command
    // and isn't reported as a listing failure.
    devices = device::client_for_pairing(*state.config).devices();
  } catch (...) {
    print_line(fmt::format("devices  could not list — {}", finding_message(std::current_exception())));
    return;
  }
  if (devices.empty()) {
    print_line("devices  none registered");
    return;
  }
  print_line(fmt::format("devices  {} registered", devices.size()));
  for (const auto& d : devices) {
    const bool transcripts = has(d.capabilities, "transcripts");
    // Downloads are only of use where the transcripts can go too.
    const bool downloads = transcripts && has(d.capabilities, "downloads");
    // Name and connection are cleaned before they are padded: cleaning in print_line comes after
    // the columns are laid out and could shift them.
    print_line(fmt::format("{}{} {} transcripts:{} downloads:{}", kIndent, column(utf8::printable(d.name), 24),
                           column(utf8::printable(d.connection), 8), transcripts, downloads));
  }
}

void print_watch(const AppState& state) {
  const auto& data_dir = state.config->data_dir;
  // The two queries take the spool separately, so the baseline and the count may belong to
  // slightly different moments. A missing baseline prints as "not yet".
  const auto baseline = state.spool.with([](Spool& s) { return spool::watch_baseline(s); });
  const auto seen = state.spool.with([](Spool& s) { return spool::count_seen_downloads(s); });
  print_line(fmt::format("watch    {} interval={}s baseline={} seen={}",
                         watch::watch_enabled(data_dir) ? "on" : "off (ZADODIZEV_WATCH=0 or a remote override)",
                         watch::watch_interval_secs(data_dir), format_age(baseline), seen));
}

void print_remote_config(const AppState& state) {
  const auto& data_dir = state.config->data_dir;
  const auto stored = remote_config::load(data_dir);
  // With no stored remote configuration the report has no config line at all.
  if (!stored) return;
  print_line(fmt::format("config   remote, revision {} (quiet hours {})", stored->revision,
                         remote_config::quiet_hours_active(data_dir) ? "ACTIVE now" : "not active now"));
}

void print_engine(const AppState& state, const heartbeat::EngineFactory& make_engine) {
  print_line(fmt::format("backend  {} (compiled: {})", state.config->effective_backend(),
                         transcribe::compiled_engines_text()));
  const heartbeat::EngineReadiness engine = heartbeat::check_engine(*state.config, make_engine);
  // A build failure is shown ahead of a check failure. The detail text is asked for only when
  // neither is set.
  if (const auto& failure = engine.build_failure ? engine.build_failure : engine.check_failure) {
    print_line(fmt::format("{}NOT READY — {}", kIndent, finding_message(failure)));
  } else {
    print_line(fmt::format("{}ready — {}", kIndent, engine.detail()));
  }
}

}  // namespace

// The failure must not be null, since it is rethrown to find its type. The specific handlers stand
// before std::exception because the first matching handler wins.
std::string finding_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PhoneUnreachable& e) {
    const auto& chain = e.chain();
    // The cause is added only when it is exactly kText, giving for example "GET /capabilities: the
    // phone did not answer". With any other second entry the top message stands alone.
    if (chain.size() >= 2 && chain[1] == PhoneUnreachable::kText) return labelled(chain);
    return e.top();
  } catch (const http::TransportError& e) {
    // A client failure under its request's label; deeper context means the
    // top is no bare label any more.
    if (e.chain().size() == 2) return labelled(e.chain());
    return e.top();
  } catch (const std::exception& e) {
    return top_message(e);
  } catch (...) {
    return "an unknown failure";
  }
}

void doctor_report(const AppState& state, const heartbeat::EngineFactory& make_engine) {
  const config::Config& config = *state.config;
  const bool account = config.mode == config::Mode::account;

  // 1. The target.
  if (account) {
    // A pairing without a recorded address still gets its line, with "unknown" in its place.
    print_line(fmt::format("account  {}", config.account_email.value_or("unknown")));
    print_line(fmt::format("api      {}", config.api_base));
  } else {
    print_line(fmt::format("device   {}", config.device_url));
  }

  // 2. Where the token comes from.
  print_line(fmt::format("token    from {}", config.token_path ? config.token_path->string()
                                                                  : std::string(heartbeat::token_source_text(
                                                                        config.token_source))));

  // 3. The pre-flight check of the pairing.
  if (auto failure = heartbeat::check_pairing(config)) {
    // The report goes on after a failed pairing check, so the engine and spool lines appear even
    // when the target can't be reached.
    print_line(fmt::format("{}   NOT READY — {}", account ? "account" : "phone", finding_message(failure)));
  } else if (account) {
    print_line("account  token verified, at least one device is ready");
  } else {
    print_line("phone    reachable, `derive` granted");
  }

  // 4-7. The account's devices, the watcher and the remote configuration.
  if (account) {
    print_devices(state);
    print_watch(state);
    print_remote_config(state);
  }

  // 8, 9. The engine.
  print_engine(state, make_engine);

  // 10. The spool: the rows of the recent-jobs query, at most five.
  const auto recent = state.spool.with([](Spool& s) { return spool::recent_jobs(s, 5); });
  // This counts the rows fetched: with 3 jobs it prints 3, with 12 it prints 5.
  print_line(fmt::format("spool    {} at {}", recent.size(), spool::spool_path(config.data_dir).string()));

  // 11. The webhooks.
  const bool hooks = state.webhooks && !state.webhooks->hooks.empty();
  // A missing webhook set and one with an empty hook list are reported alike.
  print_line(fmt::format("webhooks {}", hooks ? "configured" : "none (ZADODIZEV_WEBHOOKS)"));
}

}  // namespace quillfen::main
