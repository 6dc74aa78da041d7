// Titles a provider's language model proposes, and the titles stage that
// merges them into the local titles.
#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "chapter_titles.h"
#include "errors.h"
#include "platform/log.h"
#include "processing/requests.h"
#include "text_unicode.h"

namespace quillfen::chapter_titles {

namespace {

constexpr std::string_view kTarget = "quillfen::chapter_titles";

// Asks for one title per chapter, in order, because title_chapters matches replies to chapters by
// position alone. The style rules here are requests, not guarantees: clean_provider_title and the
// checks in title_chapters still run on each reply. A sponsor label is among the titles refused
// there, so the local title stays.
constexpr std::string_view kSystemPrompt =
    "You write chapter titles for a podcast episode. You get the show, the episode title and, for each chapter in "
    "order, the words spoken in it (excerpted). Return a JSON object {\"titles\": [..]} with exactly one title per "
    "chapter, in order. Each title: 2 to 6 words, Title Case, a topic heading that says what that chapter is ABOUT "
    "(for example \"Why Turnout Shifted in Suburbs\", \"Maren Holloway and the Michigan Race\") \u2014 never its "
    "opening sentence, never a quote, no first-person words, no ending punctuation, no ellipsis. Do not start with "
    "So, And, But, I, You, Well, Okay, Welcome or Hello. Every title in the episode must be different; use the other "
    "chapters to make each one specific. Do not use the words intro, introduction, opening, outro, closing, credits, "
    "sponsor, promo or advertisement unless the chapter really is only an ad read, in which case return \"Sponsor "
    "\u2014 <Brand>\". Name the concrete subject (the people, places, bills, companies or ideas actually discussed) "
    "rather than a generic frame: avoid filler words such as Insights, Explained, Revealed, Understanding, Exploring, "
    "Navigating, Dynamics, Discussion, Overview, Deep Dive, Journey. Names of people, places and organisations should "
    "be spelled as in the text.";

// Entries are strings rather than chars because the curly quotes take several bytes in UTF-8.
constexpr std::array<std::string_view, 5> kWrapChars = {"\"", "'", "*", "\u201c", "\u201d"};
// A question mark is not in the set, so a title phrased as a question keeps it.
constexpr std::array<std::string_view, 6> kEndChars = {"!", ",", ".", ":", ";", "\u2026"};
// Both filler lists are matched exactly against lowercased words, so an entry must be in lower
// case to match.
constexpr std::array<std::string_view, 6> kLeadingFiller = {"exploring",  "examining", "unpacking",
                                                            "navigating", "discussing", "understanding"};
constexpr std::array<std::string_view, 6> kTrailingFiller = {"explained", "revealed", "insights",
                                                             "unpacked",  "explored", "overview"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Removes any of `set` from the front (when `front`) and the back, as often
// as they occur.
template <std::size_t N>
std::string_view strip(std::string_view s, const std::array<std::string_view, N>& set, bool front) {
  // Repeats until a whole pass removes nothing, since marks can nest in another order than the
  // set's. For *"Title"* the first pass finds no outer quote and takes the asterisks, and the
  // second takes the quotes.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto c : set) {
      if (front && s.starts_with(c)) {
        s.remove_prefix(c.size());
        changed = true;
      }
      if (s.ends_with(c)) {
        s.remove_suffix(c.size());
        changed = true;
      }
    }
  }
  return s;
}

// Joins the half-open range [from, to), with `to` clamped to the word count, so too large an end
// is harmless.
std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

std::string_view title_system_prompt() { return kSystemPrompt; }

std::vector<std::string> chapter_words(const ChapterWindow& window) {
  std::vector<std::string> out;
  for (const Cue* c : window.content_cues)
    for (auto w : text::split_white_space(c->text)) out.emplace_back(w);
  return out;
}

// Builds one chapter's entry for the request. Up to 900 words go in whole. Beyond that it sends
// the first 400, 400 around the middle and the last 200, which bounds the message size however
// long the chapter is.
nlohmann::json chapter_excerpt(const ChapterWindow& window, std::size_t index) {
  const auto words = chapter_words(window);
  const std::size_t n = words.size();
  std::string excerpt;
  if (n <= 900) {
    excerpt = join(words, 0, n);
  } else {
    // With 2000 words, h is 1000, so the excerpt holds words 0 to 399, 800 to 1199 and 1800 to
    // 1999, with a bracketed ellipsis between the pieces to show the cuts.
    const std::size_t h = n / 2;
    excerpt = join(words, 0, 400) + " [\u2026] " + join(words, h - 200, h + 200) + " [\u2026] " + join(words, n - 200, n);
  }
  // Minutes are rounded to one decimal and the start to whole seconds: a 754 second chapter gives
  // 12.6.
  return nlohmann::json{{"index", index},
                        {"minutes", std::round((window.end - window.start) / 60.0 * 10.0) / 10.0},
                        {"start", std::round(window.start)},
                        {"text", std::move(excerpt)}};
}

nlohmann::json provider_user_message(const TitleContext& context, const std::vector<double>& starts) {
  auto chapters = nlohmann::json::array();
  const auto windows = chapter_windows(context, starts);
  for (std::size_t i = 0; i < windows.size(); ++i) chapters.push_back(chapter_excerpt(windows[i], i));
  // A missing show or episode title is sent as an explicit null, so the keys are present either
  // way.
  return nlohmann::json{{"chapters", std::move(chapters)},
                        {"episode", context.episode ? nlohmann::json(*context.episode) : nlohmann::json(nullptr)},
                        {"show", context.show ? nlohmann::json(*context.show) : nlohmann::json(nullptr)}};
}

// Accepts plain strings and objects with a string "title", even mixed in one array. Any other
// entry becomes an empty optional instead of being skipped, because dropping it would shift later
// titles onto the wrong chapters: ["A", 5, {"title": "B"}] gives A, nothing, B. A value that is
// not an array gives an empty list.
std::vector<std::optional<std::string>> provider_titles(const nlohmann::json& titles) {
  std::vector<std::optional<std::string>> out;
  if (!titles.is_array()) return out;
  for (const auto& entry : titles) {
    if (entry.is_string()) {
      out.emplace_back(entry.get<std::string>());
    } else if (entry.is_object() && entry.contains("title") && entry["title"].is_string()) {
      out.emplace_back(entry["title"].get<std::string>());
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

// Normalises a proposed title in a fixed order: wrapping marks, a numbered "Chapter" prefix, end
// punctuation, filler words, then title case. The wrapping goes first because a leading quote
// would hide the prefix. The result can be empty, so the caller must still check it.
std::string clean_provider_title(std::string_view text) {
  std::string_view s = text::trim_unicode(text);
  s = text::trim_unicode(strip(s, kWrapChars, true));
  std::string title(s);
  if (s.starts_with("Chapter")) {
    std::string_view rest = s.substr(7);
    std::size_t lead = 0;
    while (lead < rest.size()) {
      std::size_t pos = lead;
      if (!text::is_white_space(text::next_char(rest, pos))) break;
      lead = pos;
    }
    rest = rest.substr(lead);
    std::size_t sep = std::string_view::npos, sep_len = 0;
    for (std::string_view mark : {std::string_view("-"), std::string_view(":"), std::string_view("\u2014")}) {
      auto at = rest.find(mark);
      if (at != std::string_view::npos && at < sep) {
        sep = at;
        sep_len = mark.size();
      }
    }
    if (sep != std::string_view::npos) {
      auto before = text::trim_unicode(rest.substr(0, sep));
      // Only digits, or nothing, may stand between "Chapter" and the separator. "Chapter 3: The
      // Vote" becomes "The Vote", while "Chapter Eleven: The Vote" is left whole because the word
      // may belong to the title.
      if (std::all_of(before.begin(), before.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        title = std::string(text::trim_unicode(rest.substr(sep + sep_len)));
      }
    }
  }
  std::string_view t = title;
  for (bool changed = true; changed;) {
    changed = false;
    for (auto c : kEndChars) {
      if (t.ends_with(c)) {
        t.remove_suffix(c.size());
        changed = true;
      }
    }
  }
  std::vector<std::string> words;
  for (auto w : text::split_white_space(text::trim_unicode(t))) words.emplace_back(w);
  const std::size_t before = words.size();
  bool check_trailing = true;
  // Filler is dropped only from titles of three or more words, so at least two remain. "Exploring
  // Michigan Race Insights" loses both ends and becomes "Michigan Race".
  if (words.size() >= 3 && in(kLeadingFiller, text::to_lower_unicode(words.front()))) {
    words.erase(words.begin());
    check_trailing = before != 3;
  }
  if (check_trailing && words.size() >= 3 && in(kTrailingFiller, text::to_lower_unicode(words.back()))) {
    words.pop_back();
  }
  return title_case(join(words, 0, words.size()));
}

RetryWait plain_wait() { return processing::plain_sleep(); }

// Returns one title and one source per input chapter, with start times unchanged. Local titles are
// computed first and serve as the fallback for each chapter, so a spent budget, a failed request
// or a refused proposal costs only the model's wording.
TitledChapters title_chapters(const processing::Processing& processing, const std::filesystem::path& data_dir,
                              const std::vector<Chapter>& chapters, double provider_spent_usd,
                              const TitleContext& context, bool keep_sponsor_labels, const RetryWait& wait) {
  TitledChapters out;
  if (chapters.empty()) return out;
  const processing::Stage& stage = processing.chapter_titles;
  // These two local models keep the incoming titles as they are, so the function returns before
  // any topic titles are computed.
  if (stage.provider == "local" && (stage.model == "opening-words" || stage.model == "legacy")) {
    out.chapters = chapters;
    out.sources.assign(chapters.size(), TitleSource::OpeningWords);
    return out;
  }

  std::vector<double> starts;
  for (const auto& c : chapters) starts.push_back(c.start_time);
  const std::vector<LocalTitle> local = local_topic_titles(context, starts);
  // The merge writes to a copy because the untouched local text is needed again when duplicates
  // are numbered. Indexing below relies on one local title per chapter, in the same order.
  std::vector<LocalTitle> finals = local;

  if (stage.provider != "local") {
    bool over_budget = false;
    for (const auto& p : processing.providers) {
      // Reaching the budget exactly counts as spent, and a provider without a budget is not
      // limited here.
      if (p.id == stage.provider && p.budget_usd && provider_spent_usd >= *p.budget_usd) over_budget = true;
    }
    std::optional<std::vector<std::optional<std::string>>> proposed;
    if (over_budget) {
      log::info(kTarget, "chapter-title provider budget reached; using local topic titles",
                {{"provider", stage.provider}});
    } else {
      try {
        auto [titles, usage] = processing::request_chapter_titles(processing, data_dir, kSystemPrompt,
                                                                  provider_user_message(context, starts),
                                                                  chapters.size(), wait);
        proposed = std::move(titles);
        out.usage = usage;
      } catch (const JobCancelled&) {
        throw;
      } catch (const std::exception& e) {
        log::warn(kTarget, "chapter-title model unavailable; using local topic titles", {{"err", e.what()}});
      }
    }
    if (proposed) {
      std::unordered_set<std::string> seen;
      for (std::size_t i = 0; i < finals.size(); ++i) {
        const LocalTitle& l = local[i];
        // Structural titles are not replaced by the model. Their text is still recorded so that a
        // later proposal cannot repeat it.
        if (l.source == TitleSource::Structural) {
          seen.insert(text::to_lower_unicode(l.text));
          continue;
        }
        const auto& m = (*proposed)[i];
        if (!m) continue;
        const std::string c = clean_provider_title(*m);
        const auto problem = title_problems(c);
        const std::string lower = text::to_lower_unicode(c);
        // Comparison is on lowercased text, so titles differing only in case count as repeats. A
        // refused proposal is not added to `seen`, which leaves that wording open to a later
        // chapter.
        if (problem || c == "Intro" || c == "Outro" || is_sponsor_label(c) || seen.contains(lower)) {
          log::debug(kTarget, "model chapter title refused; using the local one",
                     {{"raw", *m}, {"reason", problem.value_or("none")}});
          continue;
        }
        seen.insert(lower);
        finals[i] = LocalTitle{c, TitleSource::Model};
      }
      // A second pass is needed because `seen` does not include local titles that stayed after a
      // refusal, so a model title may still equal one of them.
      std::unordered_set<std::string> numbered;
      for (std::size_t i = 0; i < finals.size(); ++i) {
        if (numbered.insert(text::to_lower_unicode(finals[i].text)).second) continue;
        // Numbering starts at 2 and goes on until the result is free: if "Michigan Race" is taken,
        // the next tries are "Michigan Race (2)" and "Michigan Race (3)". The suffix goes on the
        // local text, hence the Topic source.
        for (std::size_t n = 2;; ++n) {
          std::string candidate = fmt::format("{} ({})", local[i].text, n);
          if (numbered.insert(text::to_lower_unicode(candidate)).second) {
            finals[i] = LocalTitle{std::move(candidate), TitleSource::Topic};
            break;
          }
        }
      }
    }
  }

  for (std::size_t i = 0; i < chapters.size(); ++i) {
    // With the flag set, an incoming sponsor label wins over both local and model titles, so this
    // check comes last.
    if (keep_sponsor_labels && is_sponsor_label(chapters[i].title)) {
      out.chapters.push_back({chapters[i].start_time, chapters[i].title});
      out.sources.push_back(TitleSource::Kept);
    } else {
      out.chapters.push_back({chapters[i].start_time, finals[i].text});
      out.sources.push_back(finals[i].source);
    }
  }
  return out;
}

}  // namespace quillfen::chapter_titles
