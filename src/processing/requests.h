// What every provider request shares: the stage's provider and price, the
// endpoint, the client, the retries and the status check.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/http_client.h"
#include "processing.h"

namespace quillfen::processing {

// Waits between attempts; false when the job was stopped meanwhile.
using Sleeper = std::function<bool(std::chrono::milliseconds)>;

// The sleeper of a job: runtime::sleep_for on its stop token.
Sleeper interruptible_sleep(std::stop_token stop);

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
// failure; a stopped wait throws JobCancelled. Nothing is logged.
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
