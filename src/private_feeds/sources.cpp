// Episode sources: what an episode id names and where its audio comes from.
#include <fmt/format.h>

#include "app_state.h"
#include "device.h"
#include "errors.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/os.h"
#include "platform/text_utf8.h"
#include "private_feeds.h"
#include "spool/private_episodes.h"

namespace quillfen::private_feeds {

namespace {

// Five minutes, handed to list_private_feeds together with the caller's cache when an episode's
// login has to be looked up.
constexpr auto kLoginListAge = std::chrono::seconds(300);
// Measured on the trimmed value including its scheme, so a token after "Basic " can have at most
// 4090 bytes.
constexpr std::size_t kMaxLoginBytes = 4096;

bool has_control_bytes(std::string_view s) {
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control bytes. As written, UTF-8 text and tabs pass, while CR, LF and DEL are caught.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

device::Episode resolve_episode_source(const AppState& state, std::string_view episode_id) {
  // The private lookup goes first and gets no explicit login, so a login can come only from the
  // feed listing. The paired device is asked when the lookup gives nullopt, which includes a
  // failed spool read.
  if (auto episode = resolve_private_episode(state, episode_id, std::nullopt)) return std::move(*episode);
  return device::client_for_pairing(*state.config).episode(episode_id);
}

std::optional<device::Episode> resolve_private_episode(const AppState& state, std::string_view episode_id,
                                                       const std::optional<std::string>& explicit_login,
                                                       PrivateFeedCache& cache) {
  // Ids without this prefix return before the spool or the feed listing is touched.
  if (!episode_id.starts_with("feed.")) return std::nullopt;
  std::optional<spool::PrivateEpisode> row;
  try {
    row = state.spool.with([&](Spool& s) { return spool::private_episode(s, episode_id); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!row) return std::nullopt;
  // An explicit login that does not normalize counts as none given, so the lookup below still
  // runs.
  std::optional<std::string> login = explicit_login ? normalize_basic_login(*explicit_login) : std::nullopt;
  if (!login) {
    try {
      for (const auto& feed : list_private_feeds(state, kLoginListAge, cache)) {
        if (feed.subscription_id == row->subscription_id) {
          login = feed.authorization;
          break;
        }
      }
    } catch (const std::exception&) {
      // A listing that fails leaves the episode without a login.
    }
  }
  // A missing login does not fail the lookup: the episode is returned with an empty authorization.
  return episode_from_private_row(std::move(*row), std::move(login));
}

// Returns the login in one canonical spelling, or nullopt: " BASIC  YTpi " becomes "Basic YTpi",
// whose token decodes to "a:b".
std::optional<std::string> normalize_basic_login(std::string_view value) {
  const std::string_view text = utf8::trim(value);
  if (text.empty() || text.size() > kMaxLoginBytes) return std::nullopt;
  const auto space = text.find(' ');
  // The first space must be at index 5, which also rules out text without a space and keeps
  // substr(6) in range.
  if (space != 5 || !ascii::iequals(text.substr(0, 5), "basic")) return std::nullopt;
  const std::string_view token = utf8::trim(text.substr(6));
  const auto decoded = crypto::base64_decode_strict(token);
  // The decoded text serves only this check; the token itself is passed on as it was written.
  if (!decoded || !os::is_valid_utf8(*decoded) || decoded->find(':') == std::string::npos) return std::nullopt;
  return "Basic " + std::string(token);
}

device::Episode episode_from_private_row(spool::PrivateEpisode row, std::optional<std::string> authorization) {
  device::Episode e;
  // Must run before the next line moves episode_id away. An id that does not parse leaves show_id
  // at its default.
  if (auto halves = parse_private_episode_id(row.episode_id)) e.show_id = "feed." + halves->first;
  e.id = std::move(row.episode_id);
  e.title = std::move(row.title);
  e.duration = row.duration;
  e.language = std::move(row.language);
  e.guid = std::move(row.guid);
  e.show = std::move(row.show_title);
  e.audio_url = std::move(row.enclosure_url);
  e.has_transcript = false;
  // Set even without an authorization, because fetch_episode_audio picks the private download by
  // the presence of this scope.
  e.feed_login = FeedLoginScope{std::move(row.subscription_id), ascii::lowered(row.feed_host), std::move(authorization),
                                row.feed_https, row.feed_port};
  return e;
}

audio::DownloadedAudio fetch_episode_audio(const device::Episode& episode, std::string_view audio_url,
                                           const std::filesystem::path& folder, const audio::DownloadLimits& limits) {
  if (!episode.feed_login) {
    return audio::download(audio_url, folder, "episode.audio", PUBLISHER_USER_AGENT(), limits);
  }
  try {
    return download_private_audio(audio_url, folder, "episode.audio", PUBLISHER_USER_AGENT(), *episode.feed_login,
                                  limits);
  } catch (const JobCancelled&) {
    // Rethrown ahead of the general handler, so callers still see a cancellation as JobCancelled
    // and not as an audio error.
    throw;
  } catch (const std::exception& e) {
    throw audio_error(e);
  }
}

audio::DownloadedAudio download_private_audio(std::string_view url, const std::filesystem::path& folder,
                                              std::string_view file_name, std::string_view user_agent,
                                              const FeedLoginScope& scope, const audio::DownloadLimits& limits) {
  const http::Client client = feed_http_client(limits.connect_timeout, limits.idle_timeout);
  const http::Headers headers = {
      {"user-agent", has_control_bytes(user_agent) ? PUBLISHER_USER_AGENT() : std::string(user_agent)}};
  return audio::transfer_to_file(folder, file_name, limits, [&](const std::filesystem::path& part,
                                                                const http::DownloadOptions& options) {
    // http_get_with_login hands back just a response, so the callback keeps the latest Download
    // here for the return value.
    http::Download last;
    const HopSend send = [&](const http::ClientRequest& request) {
      try {
        last = client.download(request, part, options);
      } catch (const http::TransportError&) {
        // Passed on unchanged, because the outer handler reads the status from this type.
        throw;
      } catch (const std::exception& e) {
        // Only the file can fail outside the transport.
        throw Error("writing the downloaded audio", e);
      }
      return last.response;
    };
    http::ClientResponse response;
    try {
      response = http_get_with_login(url, headers, scope, send);
    } catch (const http::TransportError& e) {
      const int status = e.status().value_or(0);
      if (status < 200 || status > 299) throw Error(fmt::format("the server answered HTTP {}", status));
      throw Error(fmt::format("download failed: {}", e.what()));
    }
    // A transfer that finished without a transport error can still carry a failure status, whose
    // body must not be returned as audio.
    if (!response.success()) throw Error(fmt::format("the server answered HTTP {}", response.status));
    return last;
  });
}

// Keeps the message text only, as in "private feed audio: the server answered HTTP 404".
Error audio_error(const std::exception& e) { return Error(fmt::format("private feed audio: {}", e.what())); }

}  // namespace quillfen::private_feeds
