// The chapterTitles stage's provider request: one chat-completions call that
// proposes a title for every chapter of an episode.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chapter_titles.h"
#include "errors.h"
#include "processing/requests.h"

namespace quillfen::processing {

namespace {

constexpr std::string_view kLabel = "chapter-title";

// Models like to wrap the object in prose or code fences: keep the first
// "{" through the last "}" when there is such a pair.
std::string_view object_text(std::string_view content) {
  // Turns "Sure: {"titles":["A"]} done" into the object alone. The result is a view into content,
  // which must outlive it.
  const auto open = content.find('{');
  if (open == std::string_view::npos) return content;
  const auto close = content.rfind('}');
  // Text such as "} {" has no usable pair and goes back whole, leaving the JSON parser to refuse
  // it.
  if (close == std::string_view::npos || close < open) return content;
  return content.substr(open, close - open + 1);
}

}  // namespace

// Checks price, key and cost cap before anything is sent, so a refused request costs nothing.
// Failures throw; a returned list has exactly chapter_count entries, with nullopt where no title
// came back.
std::pair<std::vector<std::optional<std::string>>, Usage> request_chapter_titles(
    const Processing& processing, const std::filesystem::path& data_dir, std::string_view default_prompt,
    const nlohmann::json& user_message, std::size_t chapter_count, const Sleeper& sleep) {
  const Stage& stage = processing.chapter_titles;
  const Params& params = stage.params;
  const Provider& provider = find_stage_provider(processing, stage);
  // A loopback provider may go without a stored key, and without a price even under a cost cap.
  const bool loopback = is_loopback_base_url(provider.base_url);

  // Stays at zero when no price is known and no cap or budget demands one, so an estimate made
  // from it is zero too.
  Price price;
  if (auto known = price_for_model(processing, stage.model)) {
    price = *known;
  } else if ((provider.budget_usd || params.max_cost_usd) && !loopback) {
    throw Error("set a JSON price for this chapter-title model before using a cost cap");
  }

  const std::string url = provider_url(provider.base_url, "chat/completions");
  std::string key;
  if (provider_key_exists(data_dir, provider.id)) {
    // Bound to the origin it was stored for; refused for any other.
    key = provider_key_for(data_dir, provider, url);
  } else if (!loopback) {
    throw Error(fmt::format("no key stored for provider {}", provider.id));
  }

  const std::string user_text = json::dump(user_message);
  const std::string_view prompt = params.prompt ? std::string_view(*params.prompt) : default_prompt;
  if (params.max_cost_usd) {
    // The longer prompt counts, so a short replacement cannot slip a long
    // request past the cap.
    const std::size_t prompt_bytes = std::max(default_prompt.size(), prompt.size());
    // Estimates four bytes per token, rounded up: 8000 prompt bytes and 2001 user bytes give 2501
    // tokens. At 0.50 dollars per million that is about 0.00125 dollars, which a cap of 0.001
    // refuses; a cost equal to the cap passes.
    const double tokens = std::ceil(static_cast<double>(prompt_bytes + user_text.size()) / 4.0);
    if (tokens * price.input_per_million / 1'000'000 > *params.max_cost_usd) {
      throw Error("chapter-title stage cost limit reached before request");
    }
  }

  nlohmann::json body = {
      {"messages", nlohmann::json::array({{{"content", std::string(prompt)}, {"role", "system"}},
                                          {{"content", user_text}, {"role", "user"}}})},
      {"model", stage.model},
      {"response_format", {{"type", "json_object"}}},
      {"temperature", params.temperature ? nlohmann::json(*params.temperature) : nlohmann::json(0.0)},
  };
  // Left out of the body when unset, not sent as null.
  if (params.seed) body["seed"] = *params.seed;
  // Serialized once, so every attempt sends the same bytes.
  const std::string body_text = json::dump(body);

  const http::Client client = provider_client();
  // Taken before the first attempt, so the reported latency includes retries and the waits between
  // them.
  const auto start = std::chrono::steady_clock::now();
  const http::ClientResponse reply = send_with_retries(
      client,
      [&] {
        auto request = http::ClientRequest::post(url);
        // An empty key means no authorization header at all.
        if (!key.empty()) request.bearer(key);
        request.json(body_text);
        return request;
      },
      sleep);
  check_provider_status(reply, kLabel);
  const nlohmann::json answer = json::parse(reply.body);
  const std::string content = chat_reply_content(answer, "chapter-title");
  nlohmann::json parsed;
  try {
    // The second of two parses: the reply is JSON, and the message text inside it must hold a JSON
    // object of its own.
    parsed = json::parse(object_text(content));
  } catch (const std::exception& e) {
    throw Error("chapter-title provider returned invalid JSON", e);
  }
  const auto* titles = json_member(parsed, "titles");
  if (!titles || !titles->is_array()) throw Error("chapter-title provider returned no titles array");
  auto list = chapter_titles::provider_titles(*titles);
  // With 5 chapters, 3 titles are padded with two nullopt entries, and 7 titles lose their last
  // two.
  list.resize(chapter_count);
  return {std::move(list), usage_from_response(answer, 0, start, price)};
}

}  // namespace quillfen::processing
