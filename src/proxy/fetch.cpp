// The publisher's side of the audio route: the phone's extra headers, the
// client, one attempt on the plain or the login road, and the relayed
// answer.
#include <algorithm>
#include <cctype>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "audio.h"
#include "build_info.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "proxy/internal.h"

namespace quillfen::proxy {

namespace {

constexpr std::size_t kPublisherHeadersLimit = 16384;

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool dropped_name(std::string_view lower) {
  // The phone's accept-encoding goes too: the proxy asks for the audio's
  // own bytes, which it stores and serves from any offset.
  static constexpr std::string_view kDropped[] = {"host",           "range",             "connection",
                                                  "user-agent",     "content-length",    "transfer-encoding",
                                                  "accept-encoding"};
  return std::find(std::begin(kDropped), std::end(kDropped), lower) != std::end(kDropped) ||
         lower.starts_with("x-tavro-");
}

PublisherHeaders refuse(std::string_view message) { return PublisherHeaders{{}, error_response(400, message)}; }

}  // namespace

const std::string& PUBLISHER_USER_AGENT() {
  static const std::string agent = std::string("Quillfen Tavro/0.3 (+") + build::kHomepage + ")";
  return agent;
}

PublisherHeaders publisher_headers(const http::Request& req) {
  // 1-2. The first value, as text of a bounded length.
  const auto value = req.header(kPublisherHeadersField);
  if (!value) return {};
  if (!value->empty()) {
    for (unsigned char c : *value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return refuse("invalid publisher headers");
    }
    if (value->size() > kPublisherHeadersLimit) return refuse("publisher headers too large");
  }
  // 3-4. Canonical base64 of one JSON object of strings.
  const auto decoded = crypto::base64_decode_strict(*value);
  if (!decoded || decoded->empty()) return refuse("invalid publisher headers");
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(*decoded);
  } catch (const std::exception&) {
    return refuse("invalid publisher headers");
  }
  if (!object.is_object()) return refuse("invalid publisher headers");
  for (const auto& [key, member] : object.items()) {
    if (!member.is_string()) return refuse("invalid publisher headers");
  }
  // 5. Names and values, each checked; connection-level names dropped.
  PublisherHeaders out;
  for (const auto& [key, member] : object.items()) {
    if (!ascii::is_token(key)) return refuse("invalid publisher header name");
    const std::string name = ascii::lowered(key);
    if (dropped_name(name)) continue;
    const auto& text = member.get_ref<const std::string&>();
    if (!is_header_value(text)) return refuse("invalid publisher header value");
    auto it = std::find_if(out.headers.begin(), out.headers.end(), [&](const auto& h) { return h.first == name; });
    if (it != out.headers.end()) {
      it->second = text;
    } else {
      out.headers.emplace_back(name, text);
    }
  }
  return out;
}

http::Client publisher_client(const Settings& policy, bool manual_redirects) {
  http::ClientBuilder builder;
  builder.user_agent(PUBLISHER_USER_AGENT())
      .default_header("accept", "*/*")
      .connect_timeout(std::chrono::milliseconds(policy.connect_timeout_ms))
      .follow_redirects(manual_redirects ? 0 : 10);
  return builder.build();
}

std::chrono::milliseconds attempt_bound(const Settings& policy) {
  return std::chrono::milliseconds(policy.connect_timeout_ms) + std::chrono::milliseconds(policy.read_idle_timeout_ms);
}

http::ClientStream publisher_attempt(const http::Client& client, const std::string& url,
                                     const std::optional<private_feeds::FeedLoginScope>& login,
                                     const http::Headers& extra, const std::optional<std::string>& range,
                                     Deadlines& deadlines, std::chrono::milliseconds within,
                                     const std::stop_token& stop) {
  // One flag ends the attempt at the daemon's stop or at its bound; the
  // body that follows the head has its own idle time-out, so the bound
  // goes once the head is in.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  std::stop_callback on_stop(stop, [stopped] { stopped->store(true); });
  const Deadlines::Guard bound = deadlines.raise_at(Deadlines::Clock::now() + within, stopped);
  // The client asks for the audio as it is (accept-encoding: identity);
  // the phone's own accept-encoding was dropped from `extra`.
  http::Headers headers = extra;
  if (range) headers.emplace_back("range", *range);
  if (!login) {
    http::ClientRequest request = http::ClientRequest::get(url);
    for (const auto& [name, value] : headers) request.header(name, value);
    request.stop(stopped);
    return client.open(request);
  }
  // The login road follows redirects itself, one opened answer per hop; the
  // last one opened is the answer.
  std::optional<http::ClientStream> last;
  const private_feeds::HopSend send = [&](const http::ClientRequest& hop) {
    http::ClientRequest request = hop;
    request.stop(stopped);
    last.reset();
    last.emplace(client.open(request));
    return last->head();
  };
  private_feeds::http_get_with_login(url, headers, login, send);
  return std::move(*last);
}

http::Response relayed_head(const http::ClientResponse& head) {
  http::Response res;
  res.status = head.status;
  for (std::string_view name : {"content-range", "accept-ranges", "etag"}) {
    if (auto v = head.header(name)) res.headers.emplace_back(std::string(name), *v);
  }
  if (auto type = head.header("content-type")) res.content_type = *type;
  return res;
}

// ---------------------------------------------------------------------------
// Deadlines

Deadlines::Guard::~Guard() {
  if (owner_) owner_->forget(id_);
}

Deadlines::Guard Deadlines::raise_at(Clock::time_point when, std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(m_);
  if (stopping_) {
    flag->store(true);
    return {};
  }
  if (!thread_.joinable()) thread_ = threads::SizedThread(threads::kWorkStack, [this] { run(); });
  const std::uint64_t id = ++next_id_;
  pending_.emplace(id, Pending{when, std::move(flag)});
  cv_.notify_all();
  return Guard(this, id);
}

void Deadlines::forget(std::uint64_t id) {
  std::lock_guard lock(m_);
  pending_.erase(id);
}

void Deadlines::run() {
  std::unique_lock lock(m_);
  while (!stopping_) {
    // Few requests wait at once: a look over all of them is cheap.
    auto next = Clock::time_point::max();
    const auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.when <= now) {
        if (auto flag = it->second.flag.lock()) flag->store(true);
        it = pending_.erase(it);
      } else {
        next = std::min(next, it->second.when);
        ++it;
      }
    }
    if (next == Clock::time_point::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, next);
    }
  }
}

void Deadlines::stop() {
  threads::SizedThread thread;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    for (auto& [id, pending] : pending_) {
      if (auto flag = pending.flag.lock()) flag->store(true);
    }
    pending_.clear();
    thread = std::move(thread_);
  }
  cv_.notify_all();
  if (thread.joinable()) thread.join();
}

std::uint64_t fill_cap(const Settings& policy) {
  return std::min(clamped(policy).disk_budget_bytes, audio::DownloadLimits{}.max_bytes);
}

}  // namespace quillfen::proxy
