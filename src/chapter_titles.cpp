// The word layer, the verb set and phrase table, chapter text windows and the
// title checks of the local chapter titles.
#include "chapter_titles.h"

#include <algorithm>

#include <fmt/format.h>

#include "text_unicode.h"
#include "word_tables.inc"

namespace quillfen::chapter_titles {

namespace wt = word_tables;

namespace {

constexpr char32_t kTypographicApostrophe = 0x2019;

// `s` without the characters at both ends for which `drop` holds.
template <class Pred>
std::string_view trim_chars(std::string_view s, Pred drop) {
  // `first` is the byte offset of the first kept character and `last_end` the offset just past the
  // last one. Characters to drop that stand between kept ones therefore stay, and npos in `first`
  // means nothing was kept.
  std::size_t first = std::string_view::npos, last_end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t at = pos;
    char32_t c = text::next_char(s, pos);
    if (!drop(c)) {
      if (first == std::string_view::npos) first = at;
      last_end = pos;
    }
  }
  if (first == std::string_view::npos) return s.substr(0, 0);
  return s.substr(first, last_end - first);
}

char32_t last_char(std::string_view s) {
  if (s.empty()) return 0;
  // Steps back over at most three continuation bytes to the lead byte, as a UTF-8 character has at
  // most four bytes.
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && s.size() - start < 4) --start;
  std::size_t pos = start;
  return text::next_char(s, pos);
}

std::string replace_curly(std::string_view s) {
  std::string out(s);
  static const std::string curly = text::encode(kTypographicApostrophe);
  // The search resumes one byte on, just past the straight apostrophe that replaced the three-byte
  // curly one.
  for (auto p = out.find(curly); p != std::string::npos; p = out.find(curly, p + 1)) out.replace(p, curly.size(), "'");
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

template <std::size_t N>
bool in_list(std::string_view w, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool has_letter(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (text::is_alphabetic(text::next_char(s, pos))) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Word tokens

bool is_dotted_initialism(std::string_view word) {
  while (!word.empty() && (word.back() == ',' || word.back() == '.')) word.remove_suffix(1);
  // "U.S." has become "U.S" by now and passes, as no piece between points is longer than one byte.
  // "Mr." has become "Mr" and fails on its second letter. The final test wants a point left
  // inside, so "A." fails too.
  if (word.size() > 4) return false;
  std::size_t piece = 0;
  for (char c : word) {
    if (c == '.') {
      piece = 0;
    } else if (++piece >= 2) {
      return false;
    }
  }
  return !word.empty() && word.find('.') != std::string_view::npos;
}

TokenizedText tokenize(std::string_view text, bool starts_sentence) {
  TokenizedText out;
  // `pending` says whether the next token opens a sentence. It enters from the caller and leaves
  // as next_sentence_start, so text cut into several pieces can be tokenized one after another
  // without losing the state.
  bool pending = starts_sentence;
  for (auto raw : text::split_white_space(text)) {
    char32_t last = last_char(raw);
    // Judged on the raw piece, because trimming removes the very marks looked at. Very short
    // pieces such as "A.", trailing dots as in "well..." and initialisms such as "U.S." do not end
    // a sentence.
    bool ends = (last == '.' || last == '!' || last == '?') && raw.size() >= 3 && !ends_with(raw, "..") &&
                !is_dotted_initialism(raw);
    bool brk = ends || last == ',' || last == ':' || last == ';' || last == 0x2014 || last == ')' || last == '-' ||
               last == 0x201D || last == '"';
    auto trimmed = trim_chars(raw, [](char32_t c) {
      return !(text::is_alphanumeric(c) || c == '\'' || c == kTypographicApostrophe || c == '.' || c == '&');
    });
    std::string word = replace_curly(trimmed);
    if (!is_dotted_initialism(word))
      while (!word.empty() && word.back() == '.') word.pop_back();
    while (!word.empty() && word.back() == '\'') word.pop_back();
    if (word.empty() || word == "'s") {
      pending = pending || ends;
      continue;
    }
    char32_t first = text::first_char(raw);
    // An opening dash, quote or bracket separates this word from the one before, so the break is
    // recorded on the previous token.
    if ((first == 0x2014 || first == 0x201C || first == '"' || first == '(') && !out.tokens.empty())
      out.tokens.back().break_after = true;
    WordToken t;
    std::string_view base = word;
    // `text` keeps the possessive and `lower` loses it: "Apple's" gives "Apple's" and "apple".
    // `base` is a view into `word`, so it has to be lower-cased before `word` is moved away.
    if (word.size() > 1 && ends_with(word, "'s")) base.remove_suffix(2);
    t.lower = text::to_lower_unicode(base);
    t.text = std::move(word);
    t.sentence_start = pending;
    t.break_after = brk;
    out.tokens.push_back(std::move(t));
    pending = ends;
  }
  out.next_sentence_start = pending;
  return out;
}

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> set(wt::kStopWords.begin(), wt::kStopWords.end());
  return set;
}

bool is_stop_word(std::string_view lower) { return stop_words().contains(lower); }

// Leaves out web addresses, the words used to speak them aloud, stop words and anything without a
// letter. The length is counted in characters, so a two-byte letter standing alone is still too
// short.
bool is_content_word(const WordToken& token) {
  std::string_view l = token.lower;
  if (l.find(".com") != std::string_view::npos || l.find(".org") != std::string_view::npos ||
      l.find(".net") != std::string_view::npos || l.find('/') != std::string_view::npos)
    return false;
  if (l == "dot" || l == "blah" || l == "slash") return false;
  if (is_stop_word(l)) return false;
  if (!has_letter(l)) return false;
  return text::char_count(l) >= 2;
}

// There are two ways to qualify. A capitalised word that is no stop word counts inside a sentence,
// but at a sentence start, where the capital proves nothing, only if capitalised_words holds it.
// Failing that, a word made only of capitals and points counts wherever it stands once it has two
// letters, such as "NASA" or "U.S.".
bool is_name_like(const WordToken& token, const WordSet& capitalised_words) {
  const auto& l = token.lower;
  if (text::is_uppercase(text::first_char(token.text)) && l != "i" && !starts_with(l, "i'")) {
    if ((!token.sentence_start || capitalised_words.contains(l)) && !is_stop_word(l)) return true;
  }
  if (token.text.size() <= 1) return false;
  std::size_t letters = 0;
  for (std::size_t pos = 0; pos < token.text.size();) {
    char32_t c = text::next_char(token.text, pos);
    if (c == '.') continue;
    if (!(text::is_uppercase(c) && text::is_alphabetic(c))) return false;
    ++letters;
  }
  return letters >= 2;
}

// Brings a raw word into the form the word tables are compared with: "“Don’t," becomes "don't".
// Unlike the `lower` of a token, it keeps a possessive "'s".
std::string normalize_word(std::string_view word) {
  auto trimmed = trim_chars(word, [](char32_t c) {
    return !(text::is_alphanumeric(c) || c == '\'' || c == kTypographicApostrophe);
  });
  return text::to_lower_unicode(replace_curly(trimmed));
}

std::string singular(std::string_view w) {
  // "stories" becomes "story". "ties" is too short for this rule and falls to the next one, which
  // gives "tie". Words such as "glass", "focus" and "basis" stay whole.
  if (w.size() > 4 && ends_with(w, "ies")) return std::string(w.substr(0, w.size() - 3)) + "y";
  if (w.size() >= 4 && ends_with(w, "s") && !ends_with(w, "ss") && !ends_with(w, "us") && !ends_with(w, "is"))
    return std::string(w.substr(0, w.size() - 1));
  return std::string(w);
}

bool is_segment_label(std::string_view title) {
  auto lower = text::to_lower_unicode(title);
  for (auto w : text::split_white_space(lower))
    if (in_list(normalize_word(w), wt::kSegmentLabelWords)) return true;
  return text::contains_any(lower, wt::kSegmentLabelPhrases);
}

// ---------------------------------------------------------------------------
// Verb set and phrase table

const std::unordered_set<std::string_view>& verb_words() {
  // The generated forms need storage that lives as long as the set.
  static const std::vector<std::string> forms = [] {
    std::vector<std::string> f;
    // Only regular spelling is applied: "watch" gives "watches", "watched" and "watching", and
    // "make" gives "makes", "maked" and "making". Other forms have to come from kIrregularVerbs.
    // Each base verb must be non-empty, as its last character is read.
    for (std::string_view v : wt::kBaseVerbs) {
      std::string base(v), stem(v.substr(0, v.size() - 1));
      char c = v.back();
      f.push_back(base);
      if (c == 's' || c == 'x' || c == 'z' || ends_with(v, "sh") || ends_with(v, "ch")) {
        f.push_back(base + "es");
      } else if (c == 'y' && !ends_with(v, "ay") && !ends_with(v, "ey") && !ends_with(v, "oy")) {
        f.push_back(stem + "ies");
        f.push_back(stem + "ied");
      } else {
        f.push_back(base + "s");
      }
      if (c == 'e') {
        f.push_back(base + "d");
        f.push_back(stem + "ing");
      } else {
        f.push_back(base + "ed");
        f.push_back(base + "ing");
      }
    }
    for (auto v : wt::kIrregularVerbs) f.emplace_back(v);
    return f;
  }();
  static const std::unordered_set<std::string_view> set = [] {
    // The set holds views into `forms`, so that vector must be complete before this runs and must
    // not change afterwards.
    std::unordered_set<std::string_view> s(forms.begin(), forms.end());
    // Removal comes last, so that it takes out generated and irregular forms alike.
    for (auto v : wt::kRemovedVerbs) s.erase(v);
    return s;
  }();
  return set;
}

bool is_plain_verb_form(std::string_view word) {
  return verb_words().contains(word) && !ends_with(word, "ed") && !ends_with(word, "ing");
}

// Records one occurrence of the phrase made of tokens[start, end). Phrases are grouped by their
// singular lower-case words, so "Black Holes" and "black hole" share the key "black hole", while
// `forms` counts each spelling separately. The flags name_run, early and clause_like stay set once
// a single occurrence has raised them.
void count_phrase(const std::vector<WordToken>& tokens, PhraseTable& table, std::size_t early_limit,
                  std::size_t start, std::size_t end, bool name_run) {
  if (start >= end) return;
  std::string display, key;
  for (std::size_t k = start; k < end; ++k) {
    if (k > start) {
      display += ' ';
      key += ' ';
    }
    display += tokens[k].text;
    key += singular(tokens[k].lower);
  }
  auto [it, fresh] = table.try_emplace(key);
  auto& s = it->second;
  if (fresh) {
    s.key = key;
    s.words = end - start;
  }
  ++s.count;
  if (name_run) s.name_run = true;
  if (start < early_limit) s.early = true;
  if (start > 0) {
    const auto& p1 = tokens[start - 1];
    // A function or place word counts only directly before the phrase with no break between. A
    // naming word may stand up to three tokens back, and breaks are ignored for it.
    if (!p1.break_after) {
      if (in_list(p1.lower, wt::kFunctionWords)) ++s.after_function_word;
      if (in_list(p1.lower, wt::kPlaceWords)) ++s.after_place_word;
    }
    if (in_list(p1.lower, wt::kNamingWords) || (start >= 2 && in_list(tokens[start - 2].lower, wt::kNamingWords)) ||
        (start >= 3 && in_list(tokens[start - 3].lower, wt::kNamingWords)))
      ++s.after_naming_word;
  }
  // Stops at the first prompted token, so one occurrence adds at most one and `prompted` never
  // exceeds `count`.
  for (std::size_t k = start; k < end; ++k) {
    if (tokens[k].in_prompt) {
      ++s.prompted;
      break;
    }
  }
  // Name runs are exempt, since a name may contain a verb. Other phrases look like clauses when
  // they open with a plain verb form, end in any verb form, hold a plain one in between, or start
  // with a digit. An "-ing" or "-ed" word at the front is not enough by itself.
  if (!name_run) {
    const auto& first = tokens[start].lower;
    bool clause = false;
    if (is_plain_verb_form(first)) {
      clause = true;
    } else if (verb_words().contains(std::string_view(tokens[end - 1].lower))) {
      clause = true;
    } else if (end - start > 2) {
      for (std::size_t k = start + 1; k + 1 < end; ++k)
        if (is_plain_verb_form(tokens[k].lower)) clause = true;
    }
    if (!first.empty() && first[0] >= '0' && first[0] <= '9') clause = true;
    if (clause) s.clause_like = true;
  }
  ++s.forms[display];
}

// ---------------------------------------------------------------------------
// Chapter text windows

bool is_promo_cue(const Cue& cue) {
  auto lower = text::to_lower_unicode(cue.text);
  return text::contains_any(lower, wt::kSponsorPhrases) || text::contains_any(lower, wt::kBreakPhrases) ||
         text::contains_any(lower, wt::kCrossPromoPhrases);
}

std::vector<double> promo_cue_starts(const std::vector<const Cue*>& cues) {
  std::vector<double> out;
  for (const Cue* c : cues)
    if (is_promo_cue(*c)) out.push_back(c->start);
  return out;
}

// The windows hold pointers into context.cues, so those cues must outlive them and stay in place.
// `starts` has to be ascending, because each window ends where the next begins.
std::vector<ChapterWindow> chapter_windows(const TitleContext& context, const std::vector<double>& starts) {
  struct Ad {
    double start, end;
  };
  std::vector<Ad> ads;
  for (const auto& s : context.spans)
    if (in_list(s.kind, wt::kAdKinds) && s.confidence >= context.min_confidence) ads.push_back({s.start, s.end});
  const auto& cues = context.cues;
  double transcript_end = cues.empty() ? 0.0 : cues.back().end;

  std::vector<ChapterWindow> out;
  out.reserve(starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    ChapterWindow w;
    w.start = starts[i];
    // The last window runs to the end of the transcript; a start beyond that end gives an empty
    // window, not a negative one.
    w.end = i + 1 < starts.size() ? starts[i + 1] : std::max(transcript_end, w.start);
    // The quarter second of slack lets a cue belong to two windows: with a boundary at 100, one
    // starting at 99.8 is in both.
    for (const auto& c : cues)
      if (c.start >= w.start - 0.25 && c.start < w.end) w.all_cues.push_back(&c);
    std::vector<const Cue*> candidates;
    for (const Cue* c : w.all_cues) {
      bool covered = false;
      for (const auto& a : ads) {
        double overlap = std::max(std::min(c->end, a.end) - std::max(c->start, a.start), 0.0);
        // A cue is dropped when one ad covers more than half of it, so a 4 s cue needs over 2 s;
        // overlaps with separate ads are not added up. The 0.01 floor keeps the threshold above
        // zero for a cue without length.
        if (overlap > 0.5 * std::max(c->end - c->start, 0.01)) {
          covered = true;
          break;
        }
      }
      if (!covered) candidates.push_back(c);
    }
    std::size_t p = 0;
    bool whole = false;
    // `p` ends up as the number of leading cues to drop. Promo cues are skipped, and so is one
    // short cue right after a promo if it starts within 60 s of the first candidate. For promo,
    // short, normal, `p` stops at 2; if the first cue is not promo, nothing goes.
    for (;; ++p) {
      if (p >= candidates.size()) {
        whole = true;
        break;
      }
      if (p >= 40) break;
      if (is_promo_cue(*candidates[p])) continue;
      if (p == 0) break;
      if (candidates[p]->start >= candidates[0]->start + 60.0) break;
      if (is_promo_cue(*candidates[p - 1]) && candidates[p]->text.size() < 160) continue;
      break;
    }
    // When the skipping ran through all candidates, they are all kept, since dropping them would
    // leave the chapter without text.
    if (!whole && p > 0) candidates.erase(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(p));
    w.content_cues = std::move(candidates);
    out.push_back(std::move(w));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Title checks and title case

bool is_sponsor_label(std::string_view title) {
  auto t = text::trim_unicode(title);
  return t == "Sponsor Break" || starts_with(t, "Sponsor:") || starts_with(t, "Sponsor -") ||
         starts_with(t, "Sponsor \u2014") || starts_with(t, "Sponsor \u2013");
}

bool reads_as_speech(const std::vector<std::string_view>& words) {
  for (auto w : words)
    if (in_list(normalize_word(w), wt::kSpeechMarkers)) return true;
  return false;
}

bool has_inner_capital(std::string_view word) {
  std::size_t pos = 0;
  if (word.empty() || !text::is_lowercase(text::next_char(word, pos))) return false;
  while (pos < word.size())
    if (text::is_uppercase(text::next_char(word, pos))) return true;
  return false;
}

std::optional<std::string> title_problems(std::string_view title) {
  // These labels must be let through first: "Intro" alone would fail the word count below.
  if (title == "Intro" || title == "Outro" || is_sponsor_label(title)) return std::nullopt;
  auto words = text::split_white_space(title);
  if (words.size() < 2 || words.size() > 6) return fmt::format("{} words (want 2\u20136)", words.size());
  if (text::char_count(title) > 60) return std::string("too long");
  if (title.find("\u2026") != std::string_view::npos || ends_with(title, "...")) return std::string("ellipsis");
  char32_t last = last_char(title);
  if (last == ',' || last == '.' || last == ':' || last == ';' || last == '!' || last == '-' || last == 0x2014)
    return std::string("sentence punctuation");
  if (in_list(normalize_word(words[0]), wt::kFillerOpeners)) return fmt::format("starts with \"{}\"", words[0]);
  if (reads_as_speech(words)) return std::string("reads as speech");
  if (is_segment_label(title)) return std::string("would be classified as intro/outro/sponsor on the phone");
  // Each word is judged by its first letter or digit, so an opening quote does not hide a small
  // letter, and words led by a digit pass. Small words may stay lower-case only between the first
  // and last word; "iPhone" passes for its inner capital.
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto w = words[i];
    std::optional<char32_t> lead;
    for (std::size_t pos = 0; pos < w.size();) {
      char32_t c = text::next_char(w, pos);
      if (text::is_alphanumeric(c)) {
        lead = c;
        break;
      }
    }
    if (!lead || !text::is_lowercase(*lead)) continue;
    bool small = in_list(normalize_word(w), wt::kSmallWords) && i != 0 && i + 1 != words.size();
    if (small || has_inner_capital(w)) continue;
    return fmt::format("\"{}\" is not Title Case", w);
  }
  return std::nullopt;
}

std::string title_case(std::string_view input) {
  auto words = text::split_white_space(input);
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    auto w = words[i];
    if (i) out += ' ';
    auto lower = text::to_lower_unicode(w);
    if (in_list(lower, wt::kSmallWords) && i != 0 && i + 1 != words.size()) {
      out += lower;
      continue;
    }
    std::size_t pos = 0;
    char32_t first = text::next_char(w, pos);
    bool inner_upper = false;
    while (pos < w.size())
      if (text::is_uppercase(text::next_char(w, pos))) inner_upper = true;
    // A capital after the first character marks deliberate spelling, so "iPhone", "NASA" and "3D"
    // are kept as they are.
    if (inner_upper) {
      out += w;
    } else if (first >= '0' && first <= '9') {
      // Without this case the loop below would raise the first letter after the digits and turn
      // "90s" into "90S".
      out += lower;
    } else {
      std::string word(w);
      // Raises the first letter, wherever it stands, so that a word opening with a quote or
      // bracket is capitalised too; the rest is left alone.
      for (std::size_t p = 0; p < w.size();) {
        std::size_t at = p;
        char32_t c = text::next_char(w, p);
        if (text::is_alphabetic(c)) {
          word = std::string(w.substr(0, at)) + text::to_upper_char(c) + std::string(w.substr(p));
          break;
        }
      }
      out += word;
    }
  }
  return out;
}

}  // namespace quillfen::chapter_titles
