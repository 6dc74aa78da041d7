// The desktop shortcut to the dashboard (`dashboard`): find a daemon of this
// product on the loopback dashboard address, start one in the background
// when none answers, wait for it, and open the dashboard in the owner's
// browser.
//
// The launcher talks to the daemon only through GET /api/status. A daemon it
// starts runs in a session of its own, with its output appended to
// desktop-launch.log in the data directory; it stays the launcher's unreaped
// child until it answers (then it is let go) or until the wait runs out or
// is interrupted (then it is killed with its process group and reaped).
// The dashboard URL is the address alone: no path, no query, no token, so
// nothing secret reaches the browser's history.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

namespace quillfen::http {
class Client;
}

namespace quillfen::desktop {

inline constexpr std::string_view kLaunchLogName = "desktop-launch.log";
// Probes after the first one, and the pause after each that finds no daemon.
inline constexpr int kPolls = 100;
inline constexpr std::chrono::milliseconds kPollPause{100};
inline constexpr std::chrono::milliseconds kProbeTimeout{1000};

inline constexpr std::string_view kNotStarted =
    "Tavro did not start. See desktop-launch.log in your Tavro data directory, or run `quillfen serve` in a terminal "
    "for details.";

// Whether a daemon of this product answers GET {base}/api/status through
// `client`: a 2xx JSON object whose `product` is exactly "Tavro by
// Quillfen", or whose `mode` is "phone" or "account" with an array
// `compiled` and a boolean `backendReady`. Every failure (transport, status,
// body) answers false; never throws.
bool fetch_launch_status(const http::Client& client, std::string_view base);

// The probe's client: the common builder, 1 s per request, no redirects.
http::Client probe_client();

// The dashboard URL of a `--listen` text: "http://" and the address in its
// canonical form ("[0:0:0:0:0:0:0:1]:7788" gives "http://[::1]:7788").
// Throws "invalid dashboard listen address" over the reason for a text that
// is no numeric address with a port, or names port 0 (a daemon on a random
// port could never be found again), and "Desktop launch requires a loopback
// --listen address" for one off 127.0.0.0/8 and ::1.
std::string dashboard_url(std::string_view listen);

}  // namespace quillfen::desktop
