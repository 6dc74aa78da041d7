// Topic phrases and the local topic titles.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "chapter_titles.h"
#include "text_unicode.h"
#include "word_tables.inc"
#include "platform/os.h"

namespace quillfen::chapter_titles {

namespace wt = word_tables;

namespace {

template <std::size_t N>
bool in_list(std::string_view w, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Splits at single spaces, so two spaces in a row give an empty piece and an empty string gives
// one empty piece. The result therefore has at least one entry, which score_phrase needs when it
// calls words.back(). The pieces are views into the argument and last only as long as its storage.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (;;) {
    auto p = s.find(' ', from);
    out.push_back(s.substr(from, p == std::string_view::npos ? std::string_view::npos : p - from));
    if (p == std::string_view::npos) break;
    from = p + 1;
  }
  return out;
}

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// The limit counts cues, not words. Its default is the largest size_t, which means all cues.
std::string join_texts(const std::vector<const Cue*>& cues, std::size_t limit = static_cast<std::size_t>(-1)) {
  std::string out;
  for (std::size_t i = 0; i < cues.size() && i < limit; ++i) {
    if (i) out += ' ';
    out += cues[i]->text;
  }
  return out;
}

bool passes(const std::string& title) { return !title_problems(title).has_value(); }

}  // namespace

// ---------------------------------------------------------------------------
// Topic phrases

std::span<const std::string_view> excluded_topic_parts() { return wt::kExcludedTopicParts; }

// Builds one table per window, at the same index. All tokens of a chapter go into one list first,
// so a phrase can run from one cue into the next. The list is then walked twice: once for runs of
// content words, once for names.
std::vector<PhraseTable> collect_phrases(const std::vector<ChapterWindow>& windows, const WordSet& capitalised_words) {
  std::vector<PhraseTable> out;
  out.reserve(windows.size());
  for (const auto& w : windows) {
    std::vector<WordToken> tokens;
    bool state = true;
    for (const Cue* c : w.content_cues) {
      auto tt = tokenize(c->text, state);
      state = tt.next_sentence_start;
      // tokenize sees one cue at a time, so the break between two cues has to be set here. Without
      // it, the last word of one sentence and the first of the next could join into a phrase.
      if (!tokens.empty() && !tt.tokens.empty() && tt.tokens.front().sentence_start) tokens.back().break_after = true;
      auto opening = text::to_lower_unicode(text::trim_unicode(c->text));
      // Only the opening of the cue is compared with the prompts, but the flag then goes on every
      // token of that cue.
      bool prompt = false;
      for (auto p : wt::kTopicPrompts)
        if (opening.rfind(p, 0) == 0) prompt = true;
      for (auto& t : tt.tokens) {
        t.in_prompt = prompt;
        tokens.push_back(std::move(t));
      }
    }
    PhraseTable table;
    // The first fifth of the chapter's tokens, rounded down: 1000 tokens give 200, and fewer than
    // 5 give 0.
    const std::size_t n = tokens.size(), early = n / 5;
    for (std::size_t i = 0; i < n;) {
      if (!is_content_word(tokens[i])) {
        ++i;
        continue;
      }
      // The run [i, j) stops at the first word that is not a content word, or just after a token
      // marked break_after. Every stretch of one to three words inside it is counted, so a run of
      // four words gives 4 singles, 3 pairs and 2 triples.
      std::size_t j = i;
      while (j < n && is_content_word(tokens[j])) {
        ++j;
        if (tokens[j - 1].break_after) break;
      }
      for (std::size_t len = 1; len <= std::min<std::size_t>(j - i, 3); ++len)
        for (std::size_t s = i; s + len <= j; ++s) count_phrase(tokens, table, early, s, s + len, false);
      i = j;
    }
    // This pass walks the same tokens again, so a name made of content words reaches count_phrase
    // in both passes, here with name_run set.
    for (std::size_t i = 0; i < n;) {
      if (!is_name_like(tokens[i], capitalised_words)) {
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      // A single "of" or "the" may link two name-like words, as in "University of Vienna", but is
      // never left at the end of a name. The length is tested before each step, so a three-token
      // name that takes a link and one more word ends at five tokens, the longest possible.
      while (end - i < 4 && !tokens[end - 1].break_after) {
        if (end < n && is_name_like(tokens[end], capitalised_words)) {
          ++end;
        } else if (end + 1 < n && (tokens[end].lower == "of" || tokens[end].lower == "the") &&
                   !tokens[end].break_after && is_name_like(tokens[end + 1], capitalised_words)) {
          end += 2;
        } else {
          break;
        }
      }
      count_phrase(tokens, table, early, i, end, true);
      i = end;
    }
    out.push_back(std::move(table));
  }
  return out;
}

// Compares whole words in sequence: "solar panel cost" contains "panel cost", but not "solar cost"
// or "pan". A phrase also contains itself.
bool phrase_contains(std::string_view a, std::string_view b) {
  auto aw = split_blanks(a), bw = split_blanks(b);
  if (bw.size() > aw.size()) return false;
  for (std::size_t i = 0; i + bw.size() <= aw.size(); ++i)
    if (std::equal(bw.begin(), bw.end(), aw.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

std::string most_common_form(const PhraseStats& stats) {
  const std::string* best = nullptr;
  std::uint64_t count = 0;
  for (const auto& [form, n] : stats.forms) {  // byte order: the first of equal counts is the smallest
    if (!best || n > count) {
      best = &form;
      count = n;
    }
  }
  return best ? *best : std::string();
}

// Returns nothing for a phrase that must not become a topic. Otherwise the score is a frequency
// base multiplied by independent factors, so a new factor shifts every threshold in topic_title
// that compares two scores only if it treats the two phrases differently.
std::optional<TopicPhrase> score_phrase(const PhraseStats& s, std::uint64_t chapter_words, const PhraseScoring& in) {
  const auto words = split_blanks(s.key);
  const std::size_t n = words.size();
  bool all_show = true, some_show = false;
  for (auto w : words) {
    bool show = in.show_words && in.show_words->contains(w);
    all_show = all_show && show;
    some_show = some_show || show;
  }
  // A phrase made up wholly of words from the show's title is dropped, since it would suit any
  // chapter. One that shares only some of them stays and is halved at the end.
  if (all_show) return std::nullopt;
  // The parts are matched as plain substrings of the key, so they also hit inside a longer word.
  for (auto part : in.excluded_parts)
    if (s.key.find(part) != std::string::npos) return std::nullopt;
  if (s.clause_like) return std::nullopt;

  const double W = static_cast<double>(chapter_words);
  const double count = static_cast<double>(s.count);
  // The power of 0.8 makes repeats count for less: twice the mentions give about 1.74 times the
  // score. Ten mentions in 400 words give 6.31 * 1000 / 20, about 315. The divisor stays at 10 for
  // chapters under 100 words, so very short ones don't inflate their scores.
  double score = std::pow(count, 0.8) * 1000.0 / std::max(std::sqrt(W), 10.0);
  // Phrases found in many chapters say little about one of them. With 10 chapters, a phrase in a
  // single chapter gets ln(11 / 1.5), about 1.99, while one in all ten would get ln(11 / 10.5),
  // about 0.047, and is raised to the minimum of 0.05.
  if (in.chapters > 1) {
    double df = 1;
    if (in.chapter_frequency) {
      auto it = in.chapter_frequency->find(s.key);
      if (it != in.chapter_frequency->end()) df = static_cast<double>(it->second);
    }
    score *= std::max(std::log((in.chapters + 1) / (df + 0.5)), 0.05);
  }
  score *= n == 1 ? 1.0 : n == 2 ? 1.9 : n == 3 ? 2.2 : 2.0;
  if (s.name_run) score *= s.count < 6 ? 0.6 : 1.1;
  auto form = most_common_form(s);
  bool unseen = false;
  // A one-word name may just be an ordinary word that was capitalised. Words of two or more
  // letters without a lower-case one, such as "NASA", skip this test. For the rest, a word never
  // seen in lower case is marked, which keeps it out of lead_candidates, and it also loses 70
  // percent of its score unless it followed a place word.
  if (s.name_run && n == 1) {
    std::size_t letters = 0;
    bool lower_letter = false;
    for (std::size_t pos = 0; pos < form.size();) {
      char32_t c = text::next_char(form, pos);
      if (text::is_alphabetic(c)) ++letters;
      if (text::is_lowercase(c)) lower_letter = true;
    }
    if (!(letters >= 2 && !lower_letter)) {
      bool seen = in.lowercase_words && in.lowercase_words->contains(text::to_lower_unicode(form));
      unseen = !seen;
      if (!seen && s.after_place_word == 0) score *= 0.3;
    }
  }
  // One occurrence after a function word gives a factor of 1.3, two or more give 1.6.
  score *= 1.0 + 0.3 * static_cast<double>(std::min<std::uint64_t>(s.after_function_word, 2));
  if (n >= 2 && s.after_naming_word > 0) score *= s.name_run ? 1.0 : 4.0;
  if (s.early) score *= 1.3;
  if (n >= 2 && s.prompted > 0) score *= 1.5;
  // The ending of the last word stands in for its part of speech: adverbs, verb forms and
  // adjectives make poor topics. Longer phrases lose less than single words; "digital" alone is
  // cut to 0.45, while a pair ending in it keeps 0.8. Names are exempt, because their endings say
  // nothing about grammar.
  if (!s.name_run) {
    auto w = words.back();
    if (ends_with(w, "ly")) {
      score *= 0.2;
    } else if ((ends_with(w, "ed") || ends_with(w, "ing")) && w.size() >= 5) {
      score *= n == 1 ? 0.3 : 0.5;
    } else if (w.size() >= 5) {
      for (std::string_view e : {"al", "ic", "ous", "ive", "able", "ible", "ful", "ent", "ant"}) {
        if (ends_with(w, e)) {
          score *= n == 1 ? 0.45 : 0.8;
          break;
        }
      }
    }
  }
  // Too few mentions cost three quarters of the score, but only in chapters of 151 words or more,
  // as shorter ones leave little room for repeats. A phrase of several words that followed a
  // naming word is spared, since one introduction is enough evidence.
  std::uint64_t floor = s.name_run ? 3 : n == 1 ? 4 : 2;
  if (s.count < floor && chapter_words >= 151 && !(n >= 2 && s.after_naming_word > 0)) score *= 0.25;
  if (some_show) score *= 0.5;

  TopicPhrase t;
  t.text = std::move(form);
  t.key = s.key;
  t.score = score;
  t.words = n;
  t.count = s.count;
  t.name_run = s.name_run;
  t.after_naming = s.after_naming_word > 0;
  t.unseen_lowercase = unseen;
  return t;
}

std::vector<std::vector<TopicPhrase>> rank_phrases(const std::vector<PhraseTable>& tables,
                                                   const std::vector<ChapterWindow>& windows,
                                                   const PhraseScoring& scoring) {
  std::vector<std::vector<TopicPhrase>> out;
  for (std::size_t i = 0; i < tables.size(); ++i) {
    std::uint64_t W = 0;
    if (i < windows.size())
      for (const Cue* c : windows[i].content_cues) W += text::split_white_space(c->text).size();
    // Keeps the word count at one or more for a window without content text.
    W = std::max<std::uint64_t>(W, 1);
    std::vector<TopicPhrase> scored;
    for (const auto& [key, stats] : tables[i])
      if (auto t = score_phrase(stats, W, scoring)) scored.push_back(std::move(*t));
    // The table is an unordered_map, so its iteration order can't be relied on. Breaking ties by
    // key, which is unique within a table, gives the same ranking on every run.
    std::sort(scored.begin(), scored.end(), [](const TopicPhrase& a, const TopicPhrase& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.key < b.key;
    });
    // Picks greedily from the top and skips anything that contains, or is contained in, a phrase
    // already picked. Once "solar panel" is in, both "solar" and "solar panel cost" are left out.
    // At most 12 remain.
    std::vector<TopicPhrase> picked;
    for (auto& t : scored) {
      if (picked.size() >= 12) break;
      bool overlaps = false;
      for (const auto& p : picked)
        if (phrase_contains(t.key, p.key) || phrase_contains(p.key, t.key)) overlaps = true;
      if (!overlaps) picked.push_back(std::move(t));
    }
    out.push_back(std::move(picked));
  }
  return out;
}

// The pointers lead into ranked, which must stay alive and unchanged while they are used. Rank
// order is kept, so the front is still the strongest phrase.
std::vector<const TopicPhrase*> usable_phrases(const std::vector<TopicPhrase>& ranked, const WordSet& used_keys) {
  std::vector<const TopicPhrase*> out;
  for (const auto& t : ranked)
    if (!used_keys.contains(t.key) && !is_segment_label(t.text)) out.push_back(&t);
  return out;
}

// ---------------------------------------------------------------------------
// Local topic titles

std::string_view title_source_json(TitleSource s) {
  // Indexed by the enumerator's value, so the entries must stay in the order of TitleSource. A new
  // enumerator needs its entry at the same position here and in title_source_name.
  static constexpr std::string_view kNames[] = {"model", "topic", "structural", "kept", "openingWords"};
  return kNames[static_cast<int>(s)];
}

std::string_view title_source_name(TitleSource s) {
  static constexpr std::string_view kNames[] = {"Model", "Topic", "Structural", "Kept", "OpeningWords"};
  return kNames[static_cast<int>(s)];
}

// Without a show the set is empty, and score_phrase then treats no word as part of the show's
// title.
WordSet show_title_words(const std::optional<std::string>& show) {
  WordSet out;
  if (!show) return out;
  for (auto w : text::split_white_space(*show)) {
    auto s = singular(normalize_word(w));
    if (!s.empty()) out.insert(std::move(s));
  }
  return out;
}

// Judges by shape alone: a name run of two words, each a capital followed by lower-case letters,
// hyphens or apostrophes. "Marie Curie" passes, and so does a place such as "New York". "Mary
// O'Neill" does not, because of the second capital.
bool is_person_name(const TopicPhrase& p) {
  if (!p.name_run || p.words != 2) return false;
  for (auto piece : split_blanks(p.text)) {
    if (piece.empty()) return false;
    std::size_t pos = 0;
    if (!text::is_uppercase(text::next_char(piece, pos))) return false;
    while (pos < piece.size()) {
      char32_t c = text::next_char(piece, pos);
      if (!(text::is_lowercase(c) || c == '-' || c == '\'')) return false;
    }
  }
  return true;
}

// Drops people and one-word names never seen in lower case, so neither can be the main topic.
// topic_title picks people separately, under stricter conditions.
std::vector<const TopicPhrase*> lead_candidates(const std::vector<const TopicPhrase*>& phrases) {
  std::vector<const TopicPhrase*> out;
  for (const auto* p : phrases)
    if (!is_person_name(*p) && !p->unseen_lowercase) out.push_back(p);
  return out;
}

std::vector<std::size_t> untitled_chapters(const std::vector<std::optional<LocalTitle>>& slots) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (!slots[i]) out.push_back(i);
  return out;
}

// Expects the lead at the front of topics, which is why the search starts at index 1. It returns
// the highest-ranked phrase that shares no word with the lead, reaches min_ratio of its score and
// fits the word limit. max_words covers both phrases but not the "and" between them.
const TopicPhrase* companion_topic(const std::vector<const TopicPhrase*>& topics, const TopicPhrase& lead,
                                   double min_ratio, std::size_t max_words, bool multiword_only) {
  if (topics.size() < 2) return nullptr;
  auto lead_words = split_blanks(lead.key);
  for (std::size_t i = 1; i < topics.size(); ++i) {
    const TopicPhrase* c = topics[i];
    bool shares = false;
    for (auto w : split_blanks(c->key))
      if (std::find(lead_words.begin(), lead_words.end(), w) != lead_words.end()) shares = true;
    if (shares) continue;
    if (!(c->score >= lead.score * min_ratio)) continue;
    if (c->words + lead.words > max_words) continue;
    if (multiword_only && c->words < 2) continue;
    return c;
  }
  return nullptr;
}

// Lead-ins are compared on normalised words, while the name is taken from the words as written,
// because capitals and punctuation decide where it ends. The two lists share their indexes. The
// earliest position that yields a name wins; a lead-in with no name after it doesn't stop the
// search.
std::optional<std::string> sponsor_name(std::string_view chapter_text) {
  auto words = text::split_white_space(chapter_text);
  std::vector<std::string> norm;
  norm.reserve(words.size());
  for (auto w : words) norm.push_back(normalize_word(w));
  for (std::size_t p = 0; p < words.size(); ++p) {
    for (auto lead_in : wt::kSponsorLeadIns) {
      auto lead = split_blanks(lead_in);
      if (p + lead.size() > words.size()) continue;
      bool match = true;
      for (std::size_t k = 0; k < lead.size() && match; ++k) match = norm[p + k] == lead[k];
      if (!match) continue;
      std::vector<std::string_view> taken;
      for (std::size_t q = p + lead.size(); q < words.size(); ++q) {
        std::string_view written = words[q];
        std::string_view s = written;
        {
          // Strip everything but letters, digits, "&" and "." from both ends.
          std::size_t first = std::string_view::npos, last_end = 0;
          for (std::size_t pos = 0; pos < s.size();) {
            std::size_t at = pos;
            char32_t c = text::next_char(s, pos);
            if (text::is_alphanumeric(c) || c == '&' || c == '.') {
              if (first == std::string_view::npos) first = at;
              last_end = pos;
            }
          }
          if (first == std::string_view::npos) break;
          s = s.substr(first, last_end - first);
        }
        // A dotted initialism keeps its final dot and doesn't end the name there. Any other word
        // loses its trailing dots.
        bool whole = is_dotted_initialism(s);
        if (!whole) {
          while (!s.empty() && s.back() == '.') s.remove_suffix(1);
          if (s.empty()) break;
        }
        char32_t first = text::first_char(s);
        if (!(text::is_uppercase(first) || (first >= '0' && first <= '9'))) break;
        // These capitalised words often open the next phrase and are no sponsor, but they are
        // refused only as the first word of the name.
        if (taken.empty() && (s == "Today" || s == "This" || s == "Our" || s == "The")) break;
        taken.push_back(s);
        if (taken.size() == 3) break;
        // Punctuation was stripped from s, so the end of the name is read from the word as
        // written. In "Acme Tools, the" the comma after "Tools" ends the name at "Acme Tools".
        char last = written.back();
        if (last == '!' || last == ',' || last == '?') break;
        if (last == '.' && !whole) break;
      }
      if (!taken.empty()) return join(taken);
    }
  }
  return std::nullopt;
}

namespace {

// Holds references to the caller's windows and rankings, which must outlive it. Its methods only
// read the two used sets; local_topic_titles fills them after each chapter, so a chapter's title
// depends on those settled before it.
struct Titler {
  const std::vector<ChapterWindow>& windows;
  const std::vector<std::vector<TopicPhrase>>& ranked;
  WordSet used_titles;
  WordSet used_keys;

  // Looks for a speaker announcing the subject and makes a title from the words that follow. Table
  // order decides before position in the text: within a cue, an earlier verb wins even if it is
  // spoken later.
  std::optional<std::string> intent_title(std::size_t i) const {
    const auto& K = windows[i].content_cues;
    std::size_t W = 0;
    for (const Cue* c : K) W += text::split_white_space(c->text).size();
    // Announcements are expected early, so only the first quarter of the chapter is searched, or
    // 200 words if that is more. The budget is tested before each cue, so the cue that crosses it
    // is still read in full.
    const std::size_t budget = std::max<std::size_t>(W / 4, 200);
    std::size_t walked = 0;
    for (std::size_t k = 0; k < K.size() && walked <= budget; ++k) {
      const std::string& written = K[k]->text;
      walked += text::split_white_space(written).size();
      auto lower = text::to_lower_unicode(written);
      // Offsets in `lower` map to `written` one to one when lower-casing kept
      // the length; otherwise lower-case character by character to map them.
      std::vector<std::size_t> to_written;
      if (lower.size() != written.size()) {
        lower.clear();
        for (std::size_t pos = 0; pos < written.size();) {
          std::size_t at = pos;
          char32_t c = text::next_char(written, pos);
          auto piece = text::to_lower_unicode(text::encode(c));
          for (std::size_t b = 0; b < piece.size(); ++b) to_written.push_back(at);
          lower += piece;
        }
        // A pattern can end on the last byte of the cue, so the map needs one entry past the end.
        to_written.push_back(written.size());
      }
      for (auto verb : wt::kIntentVerbs) {
        for (auto subject : wt::kIntentSubjects) {
          std::string pattern = fmt::format("{}{} ", subject, verb);
          auto at = lower.find(pattern);
          if (at == std::string::npos) continue;
          std::size_t end = at + pattern.size();
          std::size_t from = to_written.empty() ? end : to_written[end];
          std::string_view rest = std::string_view(written).substr(from);
          auto cut = rest.find_first_of("!,.;?");
          if (cut != std::string_view::npos) rest = rest.substr(0, cut);
          rest = text::trim_unicode(rest);
          auto ws = text::split_white_space(rest);
          // A long remainder is shortened by dropping everything up to and including the first cut
          // word. Remainders of up to six words stay whole.
          if (ws.size() >= 7) {
            for (std::size_t q = 0; q < ws.size(); ++q) {
              if (in_list(text::to_lower_unicode(ws[q]), wt::kIntentCutWords)) {
                ws.erase(ws.begin(), ws.begin() + static_cast<std::ptrdiff_t>(q + 1));
                break;
              }
            }
          }
          while (!ws.empty() && in_list(text::to_lower_unicode(ws.front()), wt::kIntentFillers)) ws.erase(ws.begin());
          auto candidate = title_case(join(ws));
          if (passes(candidate)) return candidate;
        }
      }
    }
    return std::nullopt;
  }

  // Gathers candidates from best to worst and returns the first that passes the title checks once
  // in Title Case, so the order of the push_back calls is the order of preference.
  std::optional<std::string> topic_title(std::size_t i) const {
    auto usable = usable_phrases(ranked[i], used_keys);
    auto choices = lead_candidates(usable);
    const TopicPhrase* best = choices.empty() ? nullptr : choices.front();
    const TopicPhrase* person = nullptr;
    for (const auto* q : usable) {
      if (!is_person_name(*q)) continue;
      // A person must clearly outweigh the best topic. Against a topic scoring 100, a person at
      // 170 needs 8 mentions, while one at 210 needs 5. With no topic at all, 5 mentions are
      // enough.
      bool ok = best ? ((q->count >= 8 && q->score >= 1.6 * best->score) ||
                        (q->count >= 5 && q->score >= 2 * best->score))
                     : q->count >= 5;
      if (ok) {
        person = q;
        break;
      }
    }
    std::vector<std::string> candidates;
    if (person && best && (best->words >= 2 || best->count >= 5))
      candidates.push_back(fmt::format("{} and {}", person->text, best->text));
    if (person) candidates.push_back(person->text);
    if (best && best->words >= 2) {
      // A partner of two or more words needs 60 percent of the lead's score, with five words for
      // both. Only if none fits may a single word join, and then it needs 75 percent and the pair
      // is held to four words.
      const TopicPhrase* partner = companion_topic(choices, *best, 0.6, 5, true);
      if (!partner) partner = companion_topic(choices, *best, 0.75, 4, false);
      if (partner) candidates.push_back(fmt::format("{} and {}", best->text, partner->text));
      candidates.push_back(best->text);
    } else if (best) {
      // A single word makes a thin title, so a longer phrase with at least 30 percent of its score
      // is kept as support. It goes ahead of the pair when the lead has fewer than 4 mentions and
      // after it otherwise.
      const TopicPhrase* support = nullptr;
      for (const auto* q : choices) {
        if (q->words >= 2 && q->score >= 0.3 * best->score) {
          support = q;
          break;
        }
      }
      if (support && best->count < 4) candidates.push_back(support->text);
      if (const auto* partner = companion_topic(choices, *best, 0.35, 4, false))
        candidates.push_back(fmt::format("{} and {}", best->text, partner->text));
      if (support && best->count >= 4) candidates.push_back(support->text);
      if (best->count >= 5 && !best->name_run) candidates.push_back(fmt::format("The {}", best->text));
    }
    for (const auto& c : candidates) {
      auto t = title_case(c);
      if (passes(t)) return t;
    }
    // When no candidate passes, any other phrase of two or more words is tried alone, in rank
    // order.
    for (const auto* q : choices) {
      if (q->words < 2) continue;
      auto t = title_case(q->text);
      if (passes(t)) return t;
    }
    return std::nullopt;
  }

  // Searches the first 60 content cues for a short plain statement that can serve as a title. Text
  // after the last full stop, exclamation or question mark is ignored.
  std::optional<std::string> opening_sentence_title(std::size_t i) const {
    const std::string all = join_texts(windows[i].content_cues, 60);
    std::string_view rest = all;
    for (;;) {
      auto end = rest.find_first_of(".!?");
      if (end == std::string_view::npos) break;
      // The closing mark is kept in the sentence so that the next test can tell statements from
      // questions and exclamations.
      std::string_view sentence = text::trim_unicode(rest.substr(0, end + 1));
      rest = rest.substr(end + 1);
      if (sentence.empty() || sentence.back() == '!' || sentence.back() == '?') continue;
      while (!sentence.empty() && sentence.back() == '.') sentence.remove_suffix(1);
      auto ws = text::split_white_space(sentence);
      if (ws.size() < 3 || ws.size() > 6) continue;
      bool personal = false;
      std::size_t content = 0;
      for (auto w : ws) {
        auto n = normalize_word(w);
        if (in_list(n, wt::kPersonalWords)) personal = true;
        if (!is_stop_word(n)) ++content;
      }
      if (personal || content < 2) continue;
      if (sentence.find(',') != std::string_view::npos) continue;
      if (std::any_of(sentence.begin(), sentence.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      auto candidate = title_case(sentence);
      if (!passes(candidate)) continue;
      // A sentence whose title is already taken ends the search at once; later sentences are not
      // tried, and the caller goes on to fallback_title.
      if (used_titles.contains(text::to_lower_unicode(candidate))) return std::nullopt;
      return candidate;
    }
    return std::nullopt;
  }

  // Titles by position: the third of five chapters becomes "Part 3". If "Getting Started" or
  // "Final Thoughts" is taken, the numbered form replaces it.
  std::string fallback_title(std::size_t i, std::size_t n) const {
    std::string t = i == 0 ? "Getting Started" : i + 1 == n ? "Final Thoughts" : fmt::format("Part {}", i + 1);
    if (used_titles.contains(text::to_lower_unicode(t))) t = fmt::format("Part {}", i + 1);
    return t;
  }
};

// Gives the part of the window covered by spans of the chosen kinds. For a window from 100 to 200,
// a span from 80 to 150 adds 50 seconds, a share of 0.5. Spans outside the window add zero rather
// than a negative amount, overlapping spans count twice and so need the cap at 1, and the lower
// bound on D prevents division by zero.
double share_of(const std::vector<TitleSpan>& spans, const ChapterWindow& w, double D,
                bool (*kind_in)(std::string_view)) {
  double sum = 0;
  for (const auto& s : spans)
    if (kind_in(s.kind)) sum += std::max(std::min(w.end, s.end) - std::max(w.start, s.start), 0.0);
  return std::min(sum / std::max(D, 0.01), 1.0);
}

// Recognises sponsor breaks, intros and outros, and returns nothing for an ordinary chapter. The
// order matters: a first chapter that is mostly advertising becomes a sponsor break before the
// intro test is reached.
std::optional<LocalTitle> segment_title(const TitleContext& context, const ChapterWindow& w, std::size_t i,
                                        std::size_t n) {
  const double D = w.end - w.start;
  const std::string chapter_text = join_texts(w.all_cues);
  std::size_t promo = 0;
  for (const Cue* c : w.all_cues)
    if (is_promo_cue(*c)) ++promo;
  const bool promo_half = !w.all_cues.empty() && static_cast<double>(promo) / static_cast<double>(w.all_cues.size()) >= 0.5;
  const double ad = share_of(context.spans, w, D, [](std::string_view k) { return in_list(k, wt::kAdKinds); });
  const double intro = share_of(context.spans, w, D, [](std::string_view k) { return in_list(k, wt::kIntroKinds); });
  const double outro = share_of(context.spans, w, D, [](std::string_view k) { return in_list(k, wt::kOutroKinds); });
  // Seconds of content speech outside promotion cues. With 45 or more, the chapter has enough
  // substance to need a topic title, whatever its spans say.
  double clean = 0;
  for (const Cue* c : w.content_cues)
    if (!is_promo_cue(*c)) clean += std::max(c->end - c->start, 0.0);
  const bool short_speech = clean < 45.0 || w.content_cues.empty();

  if (D <= 240 && short_speech && (promo_half || ad >= 0.6 || (promo >= 1 && w.content_cues.size() < 3))) {
    if (auto name = sponsor_name(chapter_text)) return LocalTitle{fmt::format("Sponsor \u2014 {}", *name), TitleSource::Structural};
    return LocalTitle{"Sponsor Break", TitleSource::Structural};
  }
  if (i == 0 && short_speech && intro >= 0.6) return LocalTitle{"Intro", TitleSource::Structural};
  // Requiring i > 0 keeps the only chapter of an episode from being labelled as its outro.
  if (i + 1 == n && i > 0 && short_speech && outro >= 0.6) return LocalTitle{"Outro", TitleSource::Structural};
  // A closing chapter without outro spans can still be known by its credits. The first content cue
  // that mentions theme music or a credit phrase marks where they begin.
  if (i + 1 == n && i > 0 && D <= 300) {
    const Cue* credit = nullptr;
    for (const Cue* c : w.content_cues) {
      auto lower = text::to_lower_unicode(c->text);
      bool hit = lower.find("theme music") != std::string::npos;
      for (auto p : wt::kCreditPhrases) hit = hit || lower.find(p) != std::string::npos;
      if (hit) {
        credit = c;
        break;
      }
    }
    if (credit) {
      auto promo_starts = promo_cue_starts(w.all_cues);
      // Adds up the speech before the credits, leaving out cues that start within 40 seconds of a
      // promotion cue. Real talk of 45 seconds or more there means the chapter is not just an
      // outro.
      double pre = 0;
      for (const Cue* c : w.content_cues) {
        if (!(c->start < credit->start)) continue;
        bool near_promo = std::any_of(promo_starts.begin(), promo_starts.end(),
                                      [&](double p) { return std::abs(p - c->start) <= 40.0; });
        if (!near_promo) pre += std::max(c->end - c->start, 0.0);
      }
      // The joined text of all cues is searched here, so a phrase split between two cues is found
      // too. Each credit phrase counts once however often it is said, and two different ones are
      // needed unless theme music is mentioned.
      auto lower = text::to_lower_unicode(chapter_text);
      std::size_t phrases = 0;
      for (auto p : wt::kCreditPhrases)
        if (lower.find(p) != std::string::npos) ++phrases;
      if (pre < 45.0 && (lower.find("theme music") != std::string::npos || phrases >= 2))
        return LocalTitle{"Outro", TitleSource::Structural};
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<LocalTitle> local_topic_titles(const TitleContext& context, const std::vector<double>& starts) {
  const auto windows = chapter_windows(context, starts);
  const std::size_t n = windows.size();
  if (n == 0) return {};

  // Both sets come from the whole episode, so a word's use in one chapter helps to judge it in
  // another. "I" and its contractions are left out because they are capitalised everywhere and
  // would pass for names.
  WordSet capitalised, lowercase;
  for (const auto& c : context.cues) {
    for (const auto& t : tokenize(c.text, false).tokens) {
      char32_t first = text::first_char(t.text);
      if (text::is_uppercase(first) && !t.sentence_start && t.lower != "i" && t.lower.rfind("i'", 0) != 0)
        capitalised.insert(t.lower);
      if (text::is_lowercase(first)) lowercase.insert(t.lower);
    }
  }
  const auto tables = collect_phrases(windows, capitalised);
  // Each table holds a key once, so this counts the chapters that contain a phrase, not how often
  // it is said.
  std::unordered_map<std::string, std::uint64_t> frequency;
  for (const auto& table : tables)
    for (const auto& [key, stats] : table) ++frequency[key];
  const auto show_words = show_title_words(context.show);
  // Holds pointers to the local frequency table and word sets, which must stay alive until
  // rank_phrases returns.
  PhraseScoring scoring{&frequency, static_cast<double>(n), &show_words, excluded_topic_parts(), &lowercase};
  const auto ranked = rank_phrases(tables, windows, scoring);

  // Prints up to eight ranked phrases per chapter to stderr, each with its score and count; an "E"
  // marks a name run.
  if (os::env_bytes("CHAPTER_TITLES_DEBUG")) {
    for (std::size_t i = 0; i < n; ++i) {
      std::string list;
      for (std::size_t k = 0; k < ranked[i].size() && k < 8; ++k) {
        const auto& p = ranked[i][k];
        if (k) list += " | ";
        list += fmt::format("{}({:.1f},{}{})", p.text, p.score, p.count, p.name_run ? "E" : "");
      }
      std::fputs(fmt::format("  #{} {}\n", i, list).c_str(), stderr);
    }
  }

  std::vector<std::optional<LocalTitle>> slots(n);
  // Structural titles are settled first, so that their texts are already in used_titles when topic
  // titles are chosen.
  for (std::size_t i = 0; i < n; ++i) slots[i] = segment_title(context, windows[i], i, n);

  Titler titler{windows, ranked, {}, {}};
  for (const auto& s : slots)
    if (s) titler.used_titles.insert(text::to_lower_unicode(s->text));
  auto order = untitled_chapters(slots);
  auto lead_score = [&](std::size_t i) { return ranked[i].empty() ? 0.0 : ranked[i].front().score; };
  // The chapter with the strongest leading phrase chooses first, so a shared topic goes to the
  // chapter where it weighs most. The stable sort keeps chapter order between equal scores.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return lead_score(a) > lead_score(b); });
  for (std::size_t i : order) {
    auto T = titler.intent_title(i);
    if (!T) T = titler.topic_title(i);
    // A title already in use is discarded, and the chapter moves on to its opening sentence rather
    // than to its next topic candidate.
    if (T && titler.used_titles.contains(text::to_lower_unicode(*T))) T.reset();
    if (!T) T = titler.opening_sentence_title(i);
    if (!T) T = titler.fallback_title(i, n);
    auto lower = text::to_lower_unicode(*T);
    // A key is reserved only if one of the top two phrases really appears in the chosen title.
    // usable_phrases then withholds it from later chapters, while phrases that were not used stay
    // available to them.
    for (std::size_t k = 0; k < ranked[i].size() && k < 2; ++k)
      if (lower.find(text::to_lower_unicode(ranked[i][k].text)) != std::string::npos) titler.used_keys.insert(ranked[i][k].key);
    titler.used_titles.insert(lower);
    slots[i] = LocalTitle{*T, TitleSource::Topic};
  }
  std::vector<LocalTitle> out;
  out.reserve(n);
  // Every slot is filled by now, either by segment_title or by the loop above, where
  // fallback_title always supplies a text. Dereferencing each one relies on that.
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace quillfen::chapter_titles
