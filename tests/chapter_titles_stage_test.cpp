// The chapter titles stage against a stand-in provider on loopback: the
// request and its guards, the retries, the reading and cleaning of the reply
// and the merge into the local titles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chapter_titles.h"
#include "platform/log.h"
#include "processing/requests.h"
#include "support/provider_stand_in.h"
#include "support/temp_dir.h"
#include "support/log_capture.h"

using namespace quillfen;
using namespace quillfen::chapter_titles;
using test::ScriptedReply;

namespace {

Cue cue(double start, double end, std::string text) { return Cue{start, end, std::move(text), {}, {}}; }

// Plain talk from 0 to 1400 s whose local titles are the fallbacks.
std::vector<Cue> plain_cues() {
  // The cues start 40 s apart and last 4 s each, so the last one, k = 35, runs from 1400 to 1404.
  // Tests rely on that end: a chapter starting at 400 lasts (1404 - 400) / 60 = 16.7 minutes. The
  // sentence gives no usable topic phrase, so other wording could bring titles that are not the
  // fallbacks.
  std::vector<Cue> out;
  for (int k = 0; k < 36; ++k) out.push_back(cue(k * 40.0, k * 40.0 + 4, "yeah I think so."));
  return out;
}

// The extra brace level around message makes choices an array with one object in it. content may
// be any JSON value, so a test can send a number where the stage expects a string.
std::string answer_with(const nlohmann::json& content) {
  return nlohmann::json{{"choices", {{{"message", {{"content", content}}}}}},
                        {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}}}}
      .dump();
}

// The titles object is dumped to text first, because the model's answer travels as a string inside
// the outer reply and is therefore encoded twice.
std::string titles_answer(const nlohmann::json& titles) { return answer_with(nlohmann::json{{"titles", titles}}.dump()); }

// Fixes the filter to the stage's own target at debug level, so tests can match its events by
// text. A capture has to exist before run() is called.
struct LogCapture : test::LogCapture {
  LogCapture() : test::LogCapture("quillfen::chapter_titles=debug") {}
};

// Holds what one call of title_chapters needs. Tests change settings or context after construction
// and then call run(), which may be repeated on the same object. context.cues refers to the cues
// member and does not own a copy, so a copied Stage would still look at the first one's cues.
struct Stage {
  test::TempDir tmp;
  processing::Processing settings = processing::bundled_presets();
  std::vector<Cue> cues = plain_cues();
  // Filled by the callback in run() with the delays the stage asks for, so retries are checked
  // without real waiting.
  std::vector<std::chrono::milliseconds> waits;
  TitleContext context;

  // Replaces the preset providers and title stage with a single provider p1 and a model name that
  // has no price. A test about costs has to add the price itself.
  explicit Stage(const std::string& base_url) {
    settings.providers = {processing::Provider{"p1", base_url, false, {}}};
    settings.chapter_titles = processing::Stage{"p1", "title-model", {}};
    context.cues = cues;
    context.min_confidence = 0.8;
    context.show = "Show A";
  }
  // Chapter i gets incoming[i] as its title, or "opening words i" once incoming runs out. spent is
  // held against the provider's budget, and keep asks for sponsor labels among the incoming titles
  // to be preserved.
  TitledChapters run(const std::vector<double>& starts, double spent = 0, bool keep = false,
                     const std::vector<std::string>& incoming = {}) {
    std::vector<Chapter> chapters;
    for (std::size_t i = 0; i < starts.size(); ++i)
      chapters.push_back({starts[i], i < incoming.size() ? incoming[i] : "opening words " + std::to_string(i)});
    // The callback takes the place of sleeping. It returns true and the stage goes on to its next
    // attempt, which is how one run can send three requests.
    return title_chapters(settings, tmp.path(), chapters, spent, context, keep, [this](std::chrono::milliseconds d) {
      waits.push_back(d);
      return true;
    });
  }
};

std::vector<std::string> titles_of(const TitledChapters& t) {
  std::vector<std::string> out;
  for (const auto& c : t.chapters) out.push_back(c.title);
  return out;
}

using Sources = std::vector<TitleSource>;

}  // namespace

TEST(ChapterTitleRequest, BodyKeyAndRetries) {
  test::ProviderStandIn provider({ScriptedReply(503, "busy"), ScriptedReply(503, "busy"),
                                  ScriptedReply(200, titles_answer({"Why Turnout Shifted", "Senate Budget Fight"}))});
  // The trailing slashes have to go before the endpoint is appended; otherwise the path checked
  // below would be /v1///chat/completions.
  Stage s(provider.url() + "/v1//");
  s.settings.chapter_titles.params.seed = 7;
  s.context.episode = "Ep One";
  auto got = s.run({0, 400});
  EXPECT_EQ(titles_of(got), (std::vector<std::string>{"Why Turnout Shifted", "Senate Budget Fight"}));
  EXPECT_EQ(got.sources, (Sources{TitleSource::Model, TitleSource::Model}));
  ASSERT_TRUE(got.usage);
  // Three requests reach the provider, but usage counts the one that brought a result; the two 503
  // replies add nothing.
  EXPECT_EQ(got.usage->requests, 1u);
  EXPECT_EQ(got.usage->input_tokens, 100u);
  // One wait comes before each repeat, doubling from 2 s to 4 s, and none follows the success.
  EXPECT_EQ(s.waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));

  const auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].authorization, "");  // loopback without a stored key
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[0].user_agent, "");
  const auto body = nlohmann::json::parse(requests[0].body);
  // nlohmann::json writes keys in sorted order by default, so messages comes ahead of model. The
  // raw text is compared because parsing would hide the order.
  EXPECT_EQ(requests[0].body.substr(0, 12), "{\"messages\":");
  EXPECT_EQ(body["model"], "title-model");
  EXPECT_EQ(body["seed"], 7);
  // No temperature is set in this test, so 0.0 is what the stage sends by default. An unset seed
  // is treated differently and left out of the body.
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["response_format"], (nlohmann::json{{"type", "json_object"}}));
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], std::string(title_system_prompt()));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  const std::string user = body["messages"][1]["content"];
  // The user message is JSON text inside a string, so it is parsed a second time below. Its first
  // 50 characters fix the key order and the number format: 400 s is 6.67 minutes, rounded to 6.7,
  // and a start of zero is written 0.0.
  EXPECT_EQ(user.substr(0, 50), "{\"chapters\":[{\"index\":0,\"minutes\":6.7,\"start\":0.0,");
  const auto message = nlohmann::json::parse(user);
  EXPECT_EQ(message["episode"], "Ep One");
  EXPECT_EQ(message["show"], "Show A");
  EXPECT_EQ(message["chapters"][1]["start"], 400.0);
  EXPECT_EQ(message["chapters"][1]["minutes"], 16.7);  // to the transcript's end at 1404 s
}

TEST(ChapterTitleRequest, StoredKeyAndPrompt) {
  test::ProviderStandIn provider({ScriptedReply(200, titles_answer({"Why Turnout Shifted"}))});
  Stage s(provider.url());
  // The settings are saved before the key is stored because the key is tied to the address p1 has
  // in the saved settings. The second half of the test depends on the same order.
  processing::save_settings(s.tmp.path(), s.settings);
  processing::store_provider_key(s.tmp.path(), "p1", "sk-test");
  // Changed in memory after the save. run() hands this object to the stage, so the request follows
  // it and not what is on disk.
  s.settings.chapter_titles.params.prompt = "Short prompt.";
  s.settings.chapter_titles.params.temperature = 0.5;
  s.run({0});
  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authorization, "Bearer sk-test");
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["messages"][0]["content"], "Short prompt.");
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_FALSE(body.contains("seed"));

  // A key stored for another address is never sent there.
  Stage moved("http://127.0.0.1:1");
  processing::save_settings(moved.tmp.path(), moved.settings);
  processing::store_provider_key(moved.tmp.path(), "p1", "sk-test");
  // The saved settings still hold the old address, so the key no longer matches the provider in
  // use. The stage then sends nothing at all, although a loopback provider with no stored key is
  // called without authorization. The count of 1 below comes from the first run.
  moved.settings.providers[0].base_url = provider.url();
  LogCapture log;
  auto got = moved.run({0});
  EXPECT_FALSE(got.usage);
  EXPECT_EQ(provider.requests().size(), 1u);
  EXPECT_NE(log.text().find("stored for another address"), std::string::npos) << log.text();
}

TEST(ChapterTitleRequest, GuardsBeforeSending) {
  // Every case falls back to the local titles with the warn event naming
  // the error, and sends nothing.
  struct Case {
    std::string name;
    std::function<void(Stage&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown provider", [](Stage& s) { s.settings.chapter_titles.provider = "nope"; }, "provider missing"},
      {"cap without a price, remote",
       [](Stage& s) {
         // This remote provider has no stored key either, yet the price error is the one expected,
         // so the price check has to come before the key check.
         s.settings.providers[0].base_url = "http://192.0.2.1:9";
         s.settings.chapter_titles.params.max_cost_usd = 1;
       },
       "set a JSON price for this chapter-title model before using a cost cap"},
      {"remote without a key", [](Stage& s) { s.settings.providers[0].base_url = "http://192.0.2.1:9"; },
       "no key stored for provider p1"},
      {"cap below the estimate",
       [](Stage& s) {
         // The price is so high that even this short request is estimated above the cap of 10.
         s.settings.prices["title-model"] = processing::Price{1'000'000, 0, 0};
         s.settings.chapter_titles.params.max_cost_usd = 10;
       },
       "chapter-title stage cost limit reached before request"},
      {"a short prompt still counts the built-in one",
       [](Stage& s) {
         s.settings.prices["title-model"] = processing::Price{1'000'000, 0, 0};
         s.settings.chapter_titles.params.prompt = "x";
         // The cap is a quarter of the built-in prompt's size while the prompt in use is one
         // character long. The refusal therefore depends on the estimate counting the built-in
         // prompt, with the chapters taking it past the cap.
         s.settings.chapter_titles.params.max_cost_usd = static_cast<double>(title_system_prompt().size()) / 4.0;
       },
       "chapter-title stage cost limit reached before request"},
  };
  for (const auto& c : cases) {
    test::ProviderStandIn provider({ScriptedReply(200, titles_answer({"Why Turnout Shifted"}))});
    Stage s(provider.url());
    c.setup(s);
    LogCapture log;
    auto got = s.run({0, 400});
    EXPECT_EQ(titles_of(got), (std::vector<std::string>{"Getting Started", "Final Thoughts"})) << c.name;
    EXPECT_EQ(got.sources, (Sources{TitleSource::Topic, TitleSource::Topic})) << c.name;
    EXPECT_FALSE(got.usage) << c.name;
    EXPECT_TRUE(provider.requests().empty()) << c.name;
    EXPECT_NE(log.text().find("chapter-title model unavailable; using local topic titles"), std::string::npos)
        << c.name << log.text();
    EXPECT_NE(log.text().find(c.error), std::string::npos) << c.name << log.text();
  }

  // A cap on a loopback provider whose model has no price estimates 0.
  test::ProviderStandIn provider({ScriptedReply(200, titles_answer({"Why Turnout Shifted"}))});
  Stage s(provider.url());
  // An estimate of 0 equals this cap and the request still goes out, so a cap refuses what is
  // above it, not what is equal to it.
  s.settings.chapter_titles.params.max_cost_usd = 0;
  EXPECT_TRUE(s.run({0}).usage);
}

TEST(ChapterTitleRequest, BudgetIsCheckedByTheStage) {
  test::ProviderStandIn provider({ScriptedReply(200, titles_answer({"Why Turnout Shifted"}))});
  Stage s(provider.url());
  s.settings.providers[0].budget_usd = 2.0;
  {
    LogCapture log;
    // Spending equal to the budget already counts as reached, unlike an estimate equal to a cap:
    // 2.0 is refused here and 1.99 is let through below. The log carries a budget event of its own
    // that names the provider.
    auto got = s.run({0}, 2.0);
    EXPECT_FALSE(got.usage);
    EXPECT_TRUE(provider.requests().empty());
    EXPECT_NE(log.text().find("chapter-title provider budget reached; using local topic titles"), std::string::npos);
    EXPECT_NE(log.text().find("p1"), std::string::npos);
  }
  EXPECT_TRUE(s.run({0}, 1.99).usage);
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST(ChapterTitleRequest, FailedRepliesFallBack) {
  struct Case {
    std::vector<ScriptedReply> script;
    std::string error;
    std::size_t requests;
  };
  // A 503 is tried three times in all, while a 404 or a broken body with status 200 gets one
  // request. The 200 cases fail at successive steps: a body that is not JSON, no choices, content
  // that is not a string, text whose braces enclose no object, and JSON without a titles array. A
  // bare array of titles is refused too.
  const std::vector<Case> cases = {
      {{ScriptedReply(503, "x")}, "chapter-title provider returned 503 Service Unavailable", 3},
      {{ScriptedReply(404, "x")}, "chapter-title provider returned 404 Not Found", 1},
      {{ScriptedReply(200, "not json")}, "", 1},
      {{ScriptedReply(200, R"({"choices":[]})")}, "chapter-title provider returned no content", 1},
      {{ScriptedReply(200, answer_with(5))}, "chapter-title provider returned no content", 1},
      {{ScriptedReply(200, answer_with("}{"))}, "chapter-title provider returned invalid JSON", 1},
      {{ScriptedReply(200, answer_with(R"(["Why Turnout Shifted"])"))}, "chapter-title provider returned no titles array", 1},
      {{ScriptedReply(200, answer_with(R"({"titles":"Why Turnout Shifted"})"))},
       "chapter-title provider returned no titles array", 1},
  };
  for (const auto& c : cases) {
    test::ProviderStandIn provider(c.script);
    Stage s(provider.url());
    LogCapture log;
    auto got = s.run({0, 400});
    EXPECT_EQ(titles_of(got), (std::vector<std::string>{"Getting Started", "Final Thoughts"})) << c.error;
    // Replies built by answer_with carry token counts, yet usage stays empty when their content is
    // refused.
    EXPECT_FALSE(got.usage) << c.error;
    EXPECT_EQ(provider.requests().size(), c.requests) << c.error;
    EXPECT_NE(log.text().find("chapter-title model unavailable"), std::string::npos) << c.error;
    EXPECT_NE(log.text().find(c.error), std::string::npos) << log.text();
  }
}

TEST(ChapterTitleStage, MergesModelTitlesIntoLocalOnes) {
  struct Case {
    std::string name;
    nlohmann::json content;  // the reply's message content
    std::vector<std::string> titles;
    Sources sources;
  };
  using enum TitleSource;
  // The local titles for the three chapters are Getting Started, Part 2 and Final Thoughts, and
  // each refused or missing entry falls back to the one at its own position. Labels such as Intro
  // and Outro are refused, a repeat is found regardless of case and loses to the earlier title,
  // and a fourth entry is ignored. Cleaning runs before the checks, so the quoted "Chapter 3: The
  // Senate Vote." is accepted as The Senate Vote.
  const std::vector<Case> cases = {
      {"prose around the object", "Here: {\"titles\":[\"Why Turnout Shifted\",\"Intro\"]} Enjoy",
       {"Why Turnout Shifted", "Part 2", "Final Thoughts"}, {Model, Topic, Topic}},
      {"object entries, wrong types and a short list",
       R"({"titles":[{"title":"Why Turnout Shifted"},{"title":5}]})",
       {"Why Turnout Shifted", "Part 2", "Final Thoughts"}, {Model, Topic, Topic}},
      {"numbers, null and arrays give nothing", R"({"titles":[1,null,["A B"]]})",
       {"Getting Started", "Part 2", "Final Thoughts"}, {Topic, Topic, Topic}},
      {"repeats in another case and extra titles",
       R"({"titles":["Senate Budget Fight","senate budget fight","Outro","Extra Title Here"]})",
       {"Senate Budget Fight", "Part 2", "Final Thoughts"}, {Model, Topic, Topic}},
      {"sponsor labels and bad titles are refused",
       R"({"titles":["Sponsor: Acme","So I said that we should go","\"Chapter 3: The Senate Vote.\""]})",
       {"Getting Started", "Part 2", "The Senate Vote"}, {Topic, Topic, Model}},
      {"a model title equal to a later local one numbers the later",
       R"({"titles":["Final Thoughts"]})",
       {"Final Thoughts", "Part 2", "Final Thoughts (2)"}, {Model, Topic, Topic}},
  };
  for (const auto& c : cases) {
    test::ProviderStandIn provider({ScriptedReply(200, answer_with(c.content))});
    Stage s(provider.url());
    auto got = s.run({0, 400, 800});
    EXPECT_EQ(titles_of(got), c.titles) << c.name;
    EXPECT_EQ(got.sources, c.sources) << c.name;
    // Holds even where all three entries give nothing: once a titles array has been read, the
    // request counts as answered and its usage is kept.
    EXPECT_TRUE(got.usage) << c.name;
    // Stops on a wrong size because the next line reads index 1. The merge changes titles and
    // leaves the start times alone.
    ASSERT_EQ(got.chapters.size(), 3u);
    EXPECT_EQ(got.chapters[1].start_time, 400);
  }
}

TEST(ChapterTitleStage, StructuralTitlesAndSponsorLabels) {
  // Chapters 1 and 3 are ad breaks: two structural "Sponsor Break" titles
  // that the model cannot replace, numbered apart after the reply.
  test::ProviderStandIn provider(
      {ScriptedReply(200, titles_answer({"Why Turnout Shifted", "Acme Deals Today", "Senate Budget Fight", "X Y"}))});
  Stage s(provider.url());
  // Both confidences are above the limit of 0.8, and each span covers its chapter from start to
  // end, the second up to the transcript's end at 1404.
  s.context.spans = {{"adMidRoll", 400, 600, 0.9}, {"adPostRoll", 1200, 1404, 0.9}};
  using enum TitleSource;
  auto got = s.run({0, 400, 600, 1200});
  EXPECT_EQ(titles_of(got),
            (std::vector<std::string>{"Why Turnout Shifted", "Sponsor Break", "Senate Budget Fight", "Sponsor Break (2)"}));
  // The second break is reported as Topic, not Structural, once its title has been numbered.
  EXPECT_EQ(got.sources, (Sources{Model, Structural, Model, Topic}));

  // Kept sponsor labels survive even an accepted model title.
  Stage keep(provider.url());
  auto kept = keep.run({0, 400}, 0, true, {"Sponsor Break", "whatever they said"});
  EXPECT_EQ(titles_of(kept), (std::vector<std::string>{"Sponsor Break", "Acme Deals Today"}));
  EXPECT_EQ(kept.sources, (Sources{Kept, Model}));
}

TEST(ChapterTitleStage, LocalModes) {
  Stage s("http://127.0.0.1:1");
  EXPECT_TRUE(s.run({}).chapters.empty());
  using enum TitleSource;
  for (const char* model : {"opening-words", "legacy"}) {
    s.settings.chapter_titles = processing::Stage{"local", model, {}};
    // Both model names hand the incoming titles back untouched. The source is OpeningWords even
    // for the sponsor label, which the model path reports as Kept.
    auto got = s.run({0, 400}, 0, true, {"Sponsor Break", "so we began"});
    EXPECT_EQ(titles_of(got), (std::vector<std::string>{"Sponsor Break", "so we began"})) << model;
    EXPECT_EQ(got.sources, (Sources{OpeningWords, OpeningWords})) << model;
  }
  // A local model name other than the two above is handled as topic, so an unknown name gives
  // topic titles and not an error.
  for (const char* model : {"topic", "anything"}) {
    s.settings.chapter_titles = processing::Stage{"local", model, {}};
    auto got = s.run({0, 400});
    EXPECT_EQ(titles_of(got), (std::vector<std::string>{"Getting Started", "Final Thoughts"})) << model;
    EXPECT_FALSE(got.usage);
  }
}

TEST(ChapterTitleText, CleaningTable) {
  // A leading "Exploring" or trailing "Explained" is dropped if at least two words remain.
  // "Exploring Tax Explained" loses the first and then keeps the second, since just "Tax" would be
  // left. A chapter prefix goes when its number is in digits or absent, so "Chapter Two:" stays. A
  // question mark is kept, and a title made of marks alone becomes empty.
  const std::pair<std::string, std::string> cases[] = {
      {"\"Chapter 3: The Senate Vote.\"", "The Senate Vote"},
      {"Chapter 2 \u2014 Budget Talks", "Budget Talks"},
      {"Chapter: Budget Talks", "Budget Talks"},
      {"Chapter Two: Budget", "Chapter Two: Budget"},
      {"Exploring the Michigan Race", "The Michigan Race"},
      {"Tax Policy Explained", "Tax Policy"},
      {"Exploring Tax Explained", "Tax Explained"},
      {"Exploring Tax Policy Explained", "Tax Policy"},
      {"Exploring Taxes", "Exploring Taxes"},
      {"**Wait...**", "Wait"},
      {"Why Now?", "Why Now?"},
      {"  \u201cSenate vote\u201d!;  ", "Senate Vote\u201d"},  // quotes go before the end marks
      {"\u2026", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_provider_title(in), want) << in;
}

TEST(ChapterTitleText, ExcerptsAndEntries) {
  // Joins w1, w2 and so on with both ends included, so the place of a cut can be read from the
  // numbers.
  auto words = [](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i <= to; ++i) out += (out.empty() ? "" : " ") + ("w" + std::to_string(i));
    return out;
  };
  // 900 words is the longest text sent whole. One more and the excerpt is the first 400 words, 400
  // around the middle and the last 200. With 901 words the first two pieces share words 251 to
  // 400, and the expected text repeats them.
  for (std::size_t n : {900u, 901u}) {
    // The words are split over two cues with a tab and a newline at the edges, which must turn
    // into the single spaces of the expected text.
    std::vector<Cue> cues = {cue(0, 10, words(1, n / 2)), cue(10, 20, "\t" + words(n / 2 + 1, n) + "\n")};
    TitleContext ctx;
    ctx.cues = cues;
    auto windows = chapter_windows(ctx, {0});
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(chapter_words(windows[0]).size(), n);
    auto entry = chapter_excerpt(windows[0], 3);
    // The index is the argument passed in, not a position worked out from the window. The chapter
    // lasts 20 s, and 20 / 60 = 0.33 is rounded to 0.3 minutes.
    EXPECT_EQ(entry["index"], 3);
    EXPECT_EQ(entry["start"], 0.0);
    EXPECT_EQ(entry["minutes"], 0.3);
    const std::string text = entry["text"];
    if (n == 900) {
      EXPECT_EQ(text, words(1, 900));
    } else {
      // h = 450: words 251..650 in the middle (counting from 1).
      EXPECT_EQ(text, words(1, 400) + " [\u2026] " + words(251, 650) + " [\u2026] " + words(702, 901));
    }
  }
  // A chapter whose cues are all ads has an empty text; no show or episode
  // gives nulls.
  std::vector<Cue> cues = {cue(0, 10, "brought to you by acme")};
  TitleContext ctx;
  ctx.cues = cues;
  ctx.spans = {{"sponsorRead", 0, 10, 1.0}};
  ctx.min_confidence = 0.8;
  auto message = provider_user_message(ctx, {0});
  EXPECT_EQ(message["chapters"][0]["text"], "");
  EXPECT_TRUE(message["episode"].is_null());
  EXPECT_TRUE(message["show"].is_null());

  // An unusable entry becomes an empty optional and is not skipped, since skipping it would move
  // the later titles to the wrong chapters. Seven entries go in and seven come out.
  auto titles = provider_titles(nlohmann::json::parse(R"(["A", {"title":"B"}, {"name":"C"}, 1, null, [], {"title":null}])"));
  EXPECT_EQ(titles, (std::vector<std::optional<std::string>>{"A", "B", {}, {}, {}, {}, {}}));
}
