// What every provider request shares: the stage's provider and price, the
// endpoint, the client, the retries and the status check.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/http_client.h"
#include "platform/process.h"
#include "processing.h"

namespace quillfen::processing {

// The wait between two attempts of one provider request: true once the
// time has passed, false when the job was cancelled or the daemon stopped
// meanwhile (the request then ends as a cancel). A Sleeper always holds a
// wait: there is no default one, and one made from an empty function is
// refused when it is made, not at the first retry.
class Sleeper {
 public:
  using Wait = std::function<bool(std::chrono::milliseconds)>;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Sleeper> && std::is_invocable_r_v<bool, F&, std::chrono::milliseconds>)
  Sleeper(F&& wait)  // NOLINT(google-explicit-constructor): lambdas pass as they are
      : wait_(std::forward<F>(wait)) {
    if (!wait_) throw std::invalid_argument("a provider request needs a wait between its attempts");
  }
  Sleeper(std::nullptr_t) = delete;

  bool operator()(std::chrono::milliseconds d) const { return wait_(d); }

 private:
  Wait wait_;  // never empty
};

// Sleeps the whole time and is never cancelled: for commands that run in
// the foreground and end with their process.
Sleeper plain_sleep();

// Ends early once `stop` is requested.
Sleeper interruptible_sleep(std::stop_token stop);

// The sleeper of a job: ends early once `cancel` is raised, which the
// owner's cancel and the worker's stop both do. The flag is looked at every
// kCancelPoll, as the job's external programs are.
inline constexpr std::chrono::milliseconds kCancelPoll{100};
Sleeper cancellable_sleep(process::StopFlag cancel);

inline constexpr std::chrono::milliseconds kProviderTimeout = std::chrono::seconds(180);
// The most reply bytes a provider request reads.
inline constexpr std::size_t kProviderBodyLimit = 16u << 20;

// The provider the stage names, or "provider missing".
const Provider& find_stage_provider(const Processing& settings, const Stage& stage);

// The stage's price for its estimates (owner's prices, then the built-in
// table). A budget on the provider or a maxCostUsd on the stage makes a known
// price mandatory: "set a JSON price for this {label} model before using a
// cost cap"; otherwise an unknown model is priced at zero.
Price stage_price(const Processing& settings, const Stage& stage, const Provider& provider, std::string_view label);

// `base_url` without its trailing slashes, "/", then `path`.
std::string provider_url(std::string_view base_url, std::string_view path);

// A client with none of the daemon's default headers, `timeout` per attempt
// (connection to the last reply byte), no redirects followed and replies
// capped at kProviderBodyLimit.
http::Client provider_client(std::chrono::milliseconds timeout = kProviderTimeout);

// Sends build() up to three times: after a 5xx reply or a time-out,
// connection or sending failure it waits 2 s, then 4 s, and tries again.
// Returns the last reply whatever its status, or throws the last transport
// failure; a wait that ends early throws JobCancelled. Nothing is logged.
http::ClientResponse send_with_retries(const http::Client& client, const std::function<http::ClientRequest()>& build,
                                       const Sleeper& sleep);

// The member `key` of an object; null for a missing key or another value.
const nlohmann::json* json_member(const nlohmann::json& v, const char* key);

// choices[0].message.content of a chat answer, or the error "{label}
// provider returned no content".
std::string chat_reply_content(const nlohmann::json& answer, std::string_view label);

// The reply when its status is 2xx; else "{label} provider returned {status}
// {reason}" (the body is not read).
const http::ClientResponse& check_provider_status(const http::ClientResponse& reply, std::string_view label);

}  // namespace quillfen::processing

namespace quillfen::processing {

// The chapterTitles stage's one request for every chapter of an episode:
// exactly `chapter_count` optional titles (cut or padded) with the request's
// usage, or the first failing guard or reply check as an error. The stored
// key goes only to the origin it was stored for; a loopback provider may go
// without one. The cost cap counts the longer of `default_prompt` and the
// prompt actually sent.
std::pair<std::vector<std::optional<std::string>>, Usage> request_chapter_titles(
    const Processing& processing, const std::filesystem::path& data_dir, std::string_view default_prompt,
    const nlohmann::json& user_message, std::size_t chapter_count, const Sleeper& sleep);

}  // namespace quillfen::processing
