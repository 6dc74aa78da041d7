// Chapter titles made on this machine: the word layer shared with chapter
// boundaries (tokens, stop words, small word tests), the verb set and phrase
// table, topic phrases, chapter text windows, the title checks with Title
// Case, and the local topic titles.
//
// Everything here is a pure function of its inputs. The word sets are built
// once on first use (function-local statics, safe for concurrent first
// callers) and only read afterwards.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "processing.h"
#include "processing/requests.h"
#include "transcript.h"

namespace quillfen::chapter_titles {

// ---------------------------------------------------------------------------
// Word tokens and stop words

struct WordToken {
  std::string text;   // as written, trimmed of surrounding punctuation
  std::string lower;  // lower case, without a final "'s"
  bool sentence_start = false;
  bool break_after = false;
  bool in_prompt = false;
  bool operator==(const WordToken&) const = default;
};

struct TokenizedText {
  std::vector<WordToken> tokens;
  bool next_sentence_start = false;
};

// Looked up by string_view without building a string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using WordSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

TokenizedText tokenize(std::string_view text, bool starts_sentence);
bool is_dotted_initialism(std::string_view word);
// The 767 English stop words.
const std::unordered_set<std::string_view>& stop_words();
bool is_stop_word(std::string_view lower);
bool is_content_word(const WordToken& token);
bool is_name_like(const WordToken& token, const WordSet& capitalised_words);
std::string normalize_word(std::string_view word);
std::string singular(std::string_view word);
// Whether a title would read as an intro, outro, sponsor or ad label.
bool is_segment_label(std::string_view title);

// ---------------------------------------------------------------------------
// Verb set and phrase table

// The 940 verb forms.
const std::unordered_set<std::string_view>& verb_words();
bool is_plain_verb_form(std::string_view word);

struct PhraseStats {
  std::string key;
  std::map<std::string, std::uint64_t> forms;  // display form -> occurrences
  std::uint64_t count = 0;
  std::uint64_t words = 0;
  std::uint64_t after_function_word = 0;
  std::uint64_t after_naming_word = 0;
  std::uint64_t after_place_word = 0;
  std::uint64_t prompted = 0;
  bool name_run = false;
  bool early = false;
  bool clause_like = false;
};

using PhraseTable = std::unordered_map<std::string, PhraseStats>;

// Adds one occurrence of tokens [start, end) to the table.
void count_phrase(const std::vector<WordToken>& tokens, PhraseTable& table, std::size_t early_limit,
                  std::size_t start, std::size_t end, bool name_run);

// ---------------------------------------------------------------------------
// Chapter text windows and promotion phrases

// One classified span of the episode as the titling sees it.
struct TitleSpan {
  std::string kind;  // the segment kind's camelCase name
  double start = 0;
  double end = 0;
  double confidence = 0;
};

// The per-episode material chapter titling reads, lent for one call.
struct TitleContext {
  std::span<const Cue> cues;
  std::vector<TitleSpan> spans;
  double min_confidence = 0;
  std::optional<std::string> episode;
  std::optional<std::string> show;
};

struct ChapterWindow {
  std::vector<const Cue*> content_cues;
  std::vector<const Cue*> all_cues;
  double start = 0;
  double end = 0;
};

std::vector<ChapterWindow> chapter_windows(const TitleContext& context, const std::vector<double>& starts);
bool is_promo_cue(const Cue& cue);
std::vector<double> promo_cue_starts(const std::vector<const Cue*>& cues);

// ---------------------------------------------------------------------------
// Topic phrases

struct TopicPhrase {
  std::string text;
  std::string key;
  double score = 0;
  std::uint64_t words = 0;
  std::uint64_t count = 0;
  bool name_run = false;
  bool after_naming = false;
  bool unseen_lowercase = false;
};

// The inputs that scoring reads beside one phrase's statistics.
struct PhraseScoring {
  const std::unordered_map<std::string, std::uint64_t>* chapter_frequency = nullptr;
  double chapters = 1;
  const WordSet* show_words = nullptr;
  std::span<const std::string_view> excluded_parts;
  const WordSet* lowercase_words = nullptr;
};

std::vector<PhraseTable> collect_phrases(const std::vector<ChapterWindow>& windows, const WordSet& capitalised_words);
std::vector<std::vector<TopicPhrase>> rank_phrases(const std::vector<PhraseTable>& tables,
                                                   const std::vector<ChapterWindow>& windows,
                                                   const PhraseScoring& scoring);
std::optional<TopicPhrase> score_phrase(const PhraseStats& stats, std::uint64_t chapter_words,
                                        const PhraseScoring& scoring);
bool phrase_contains(std::string_view a, std::string_view b);
std::string most_common_form(const PhraseStats& stats);
std::vector<const TopicPhrase*> usable_phrases(const std::vector<TopicPhrase>& ranked, const WordSet& used_keys);
// The 12 texts that disqualify a phrase key.
std::span<const std::string_view> excluded_topic_parts();

// ---------------------------------------------------------------------------
// Title checks and title case

// The first reason a title is unacceptable, or nothing.
std::optional<std::string> title_problems(std::string_view title);
bool is_sponsor_label(std::string_view title);
bool reads_as_speech(const std::vector<std::string_view>& words);
bool has_inner_capital(std::string_view word);
std::string title_case(std::string_view text);

// ---------------------------------------------------------------------------
// Local topic titles

enum class TitleSource : std::uint8_t { Model = 0, Topic = 1, Structural = 2, Kept = 3, OpeningWords = 4 };
// "model", "topic", "structural", "kept", "openingWords".
std::string_view title_source_json(TitleSource s);
// "Model", "Topic", "Structural", "Kept", "OpeningWords".
std::string_view title_source_name(TitleSource s);

struct LocalTitle {
  std::string text;
  TitleSource source = TitleSource::Topic;
  bool operator==(const LocalTitle&) const = default;
};

// One title per start, in chapter order; never fails.
std::vector<LocalTitle> local_topic_titles(const TitleContext& context, const std::vector<double>& starts);

WordSet show_title_words(const std::optional<std::string>& show);
bool is_person_name(const TopicPhrase& phrase);
std::vector<const TopicPhrase*> lead_candidates(const std::vector<const TopicPhrase*>& phrases);
std::vector<std::size_t> untitled_chapters(const std::vector<std::optional<LocalTitle>>& slots);
const TopicPhrase* companion_topic(const std::vector<const TopicPhrase*>& topics, const TopicPhrase& lead,
                                   double min_ratio, std::size_t max_words, bool multiword_only);
// The sponsor named after a lead-in in the chapter text, up to three words.
std::optional<std::string> sponsor_name(std::string_view chapter_text);


// ---------------------------------------------------------------------------
// Provider titles and the titles stage

// The built-in system prompt of the chapter-title request.
std::string_view title_system_prompt();
// The text words of the window's content cues, split at white space.
std::vector<std::string> chapter_words(const ChapterWindow& window);
// {"index", "minutes", "start", "text"}: the whole text up to 900 words,
// else the first 400, the 400 around the middle and the last 200 words
// joined by " […] ".
nlohmann::json chapter_excerpt(const ChapterWindow& window, std::size_t index);
// {"chapters", "episode", "show"}: the request's user message.
nlohmann::json provider_user_message(const TitleContext& context, const std::vector<double>& starts);
// One optional title per entry of the reply's "titles" array: a string, or
// an object's string "title".
std::vector<std::optional<std::string>> provider_titles(const nlohmann::json& titles);
// A model title without quotes, "Chapter N:" labels, end punctuation and
// filler words, in Title Case; possibly empty.
std::string clean_provider_title(std::string_view text);

struct TitledChapters {
  std::vector<Chapter> chapters;
  std::vector<TitleSource> sources;
  std::optional<processing::Usage> usage;  // only when a provider reply was read
};

// Waits between provider attempts; false ends the wait as a cancel.
using RetryWait = processing::Sleeper;
// A wait that really sleeps and is never cancelled.
RetryWait plain_wait();

// Every chapter's final title by the chapterTitles stage: opening words
// kept, local topic titles, or a provider's titles where they pass the
// checks. Never fails: budget, key, price, cap and reply failures fall back to
// the local titles with one log event. A cancelled wait (JobCancelled) is
// the only error that leaves.
TitledChapters title_chapters(const processing::Processing& processing, const std::filesystem::path& data_dir,
                              const std::vector<Chapter>& chapters, double provider_spent_usd,
                              const TitleContext& context, bool keep_sponsor_labels, const RetryWait& wait);

}  // namespace quillfen::chapter_titles
