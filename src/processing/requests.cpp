/*
 * Holds the steps that provider requests share, from finding the provider and price to checking
 * the reply. A stage builds its URL and client here, sends through the retry loop with a Sleeper
 * that decides whether waiting may go on, then checks the status before reading the chat content.
 * Failures leave as exceptions, so a caller that gets a value back can go on to the next step.
 */
#include "processing/requests.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "errors.h"
#include "platform/http_status.h"
#include "platform/runtime.h"

namespace quillfen::processing {

Sleeper plain_sleep() {
  return [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
}

Sleeper interruptible_sleep(std::stop_token stop) {
  return [stop = std::move(stop)](std::chrono::milliseconds d) { return runtime::sleep_for(stop, d); };
}

Sleeper cancellable_sleep(process::StopFlag cancel) {
  // A null flag is replaced by a fresh one that nobody raises, so the loop can read it without a
  // check.
  if (!cancel) cancel = process::make_stop_flag();
  return [cancel = std::move(cancel)](std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      // The flag is read before the deadline, so a raised flag ends even a wait of zero as
      // cancelled.
      if (cancel->load()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kCancelPoll, until - now));
    }
  };
}

const Provider& find_stage_provider(const Processing& settings, const Stage& stage) {
  for (const auto& provider : settings.providers) {
    // Returns a reference into settings, which must outlive its use.
    if (provider.id == stage.provider) return provider;
  }
  throw Error("provider missing");
}

Price stage_price(const Processing& settings, const Stage& stage, const Provider& provider, std::string_view label) {
  if (auto price = price_for_model(settings, stage.model)) return *price;
  if (provider.budget_usd || stage.params.max_cost_usd) {
    throw Error(fmt::format("set a JSON price for this {} model before using a cost cap", label));
  }
  return Price{};
}

std::string provider_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Joins with exactly one slash, however many the base URL ended with.
  return fmt::format("{}/{}", base_url, path);
}

http::Client provider_client(std::chrono::milliseconds timeout) {
  // Without redirects a 3xx reply comes back as it is, and check_provider_status then turns it
  // into an error.
  return http::ClientBuilder().timeout(timeout).no_redirects().max_body_bytes(kProviderBodyLimit).build();
}

http::ClientResponse send_with_retries(const http::Client& client, const std::function<http::ClientRequest()>& build,
                                       const Sleeper& sleep) {
  for (int retries = 0;; ++retries) {
    const bool last = retries >= 2;
    try {
      // The request is built anew for each attempt.
      http::ClientResponse reply = client.send(build());
      // A 4xx reply returns at once, since only 5xx is retried.
      if (reply.status < 500 || reply.status > 599 || last) return reply;
    } catch (const http::TransportError& e) {
      const bool retryable = e.is_timeout() || e.is_connect() || e.kind() == http::TransportKind::Send;
      if (!retryable || last) throw;
    }
    // Reached after a 5xx reply or a retryable failure: retries 0 waits 2 s, retries 1 waits 4 s,
    // and retries 2 has already returned or thrown above.
    if (!sleep(std::chrono::seconds(2 << retries))) throw JobCancelled();
  }
}

const nlohmann::json* json_member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  // The pointer refers into v and is valid only while v lives unchanged.
  return it == v.end() ? nullptr : &*it;
}

std::string chat_reply_content(const nlohmann::json& answer, std::string_view label) {
  const auto* choices = json_member(answer, "choices");
  const nlohmann::json* content = nullptr;
  // The empty check matters because indexing a const array out of range is undefined.
  if (choices && choices->is_array() && !choices->empty()) {
    const auto* message = json_member((*choices)[0], "message");
    content = message ? json_member(*message, "content") : nullptr;
  }
  if (!content || !content->is_string()) throw Error(fmt::format("{} provider returned no content", label));
  return content->get<std::string>();
}

const http::ClientResponse& check_provider_status(const http::ClientResponse& reply, std::string_view label) {
  if (reply.success()) return reply;
  throw Error(fmt::format("{} provider returned {}", label, http::status_text(reply.status)));
}

}  // namespace quillfen::processing
