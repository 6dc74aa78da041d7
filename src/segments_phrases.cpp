// The transcript phrase detector and the cue-text tests it shares.
#include <algorithm>
#include <cmath>

#include "segments.h"
#include "text_unicode.h"
#include "transcript.h"
#include "word_tables.inc"

namespace quillfen::segments {

namespace {

namespace wt = word_tables;

// Expects text that is already lower-cased. Besides the two phrase tables it accepts a split
// pattern, where " comes from" may stand anywhere after the first "support for ", so "support for
// the show comes from acme" matches with the name in between.
bool has_sponsor_phrase_lower(std::string_view lower) {
  if (text::contains_any(lower, wt::kSegSponsorPhrases) || text::contains_any(lower, wt::kSegSupportPhrases)) return true;
  auto p = lower.find("support for ");
  return p != std::string_view::npos && lower.find(" comes from", p) != std::string_view::npos;
}

// Turns the three-byte UTF-8 right quote into an ASCII apostrophe, because the prefix "you're
// listening to " is spelled with the plain one. After a replacement p sits on the one-byte
// apostrophe, so searching on from p + 1 skips nothing.
std::string curly_to_plain(std::string s) {
  static const std::string curly = "\xE2\x80\x99";
  for (auto p = s.find(curly); p != std::string::npos; p = s.find(curly, p + 1)) s.replace(p, curly.size(), "'");
  return s;
}

// One candidate break, in seconds. The flags feed the score in phrase_pass: closed means a return
// phrase ended it, gap_stop that a long stretch without sponsor wording did, and offer adds a
// bonus. promo decides the kind and keeps unlike breaks from merging.
struct Break {
  double start = 0, end = 0;
  bool closed = false, gap_stop = false, offer = false, promo = false;
};

}  // namespace

bool has_sponsor_phrase(std::string_view text) { return has_sponsor_phrase_lower(text::to_lower_unicode(text)); }

bool is_explicit_sponsor_text(std::string_view text) {
  auto lower = text::to_lower_unicode(text);
  for (std::string_view p : {"sponsored by", "this podcast is supported by", "this episode is supported by",
                             "support comes from", "support also comes from"})
    if (lower.find(p) != std::string::npos) return true;
  auto p = lower.find("support for ");
  return p != std::string::npos && lower.find(" comes from", p) != std::string::npos;
}

// Lower-cases both sides, so phrases may come in any case. An empty list matches nothing, while an
// empty phrase matches all text.
bool contains_any_phrase(std::string_view text, const std::vector<std::string>& phrases) {
  auto lower = text::to_lower_unicode(text);
  for (const auto& p : phrases)
    if (lower.find(text::to_lower_unicode(p)) != std::string::npos) return true;
  return false;
}

std::vector<std::string> show_return_phrases(const std::vector<std::string>& forms) {
  std::vector<std::string> out;
  for (const auto& f : forms)
    for (std::string_view t : {"this is ", "welcome back to ", "back to ", "you're listening to "})
      out.push_back(std::string(t) + f);
  return out;
}

std::vector<Segment> phrase_pass(const std::vector<Cue>& cues, const std::optional<std::string>& show) {
  if (cues.empty()) return {};
  std::vector<std::string> forms;
  if (show) {
    auto form = text::to_lower_unicode(text::trim_unicode(*show));
    // Names of one or two bytes are dropped as too likely to match by chance. "the daily" yields
    // both "the daily" and "daily", so a host may leave out the article.
    if (form.size() > 2) {
      forms.push_back(form);
      if (form.size() > 4 && form.rfind("the ", 0) == 0) forms.push_back(form.substr(4));
    }
  }
  const auto show_phrases = show_return_phrases(forms);

  const std::size_t n = cues.size();
  std::vector<std::string> lower(n);
  for (std::size_t k = 0; k < n; ++k) lower[k] = text::to_lower_unicode(cues[k].text);

  std::vector<Break> breaks;
  std::size_t i = 0;
  while (i < n) {
    bool sponsor = has_sponsor_phrase_lower(lower[i]);
    // Sponsor wording wins over cross-show wording when a cue has both.
    bool promo = !sponsor && text::contains_any(lower[i], wt::kSegCrossShowPhrases);
    if (!sponsor && !promo) {
      ++i;
      continue;
    }
    Break b;
    b.start = cues[i].start;
    b.offer = text::contains_any(lower[i], wt::kSegPromoCodePhrases);
    b.promo = !sponsor;
    bool extended = false, gap_stop = false;
    double current_end = cues[i].end, last_end = cues[i].end;
    std::size_t resume = i + 1;
    std::size_t j = i + 1;
    // Looks ahead at cues starting within 180 s of the opening one. When the loop ends, j is the
    // first cue that was not absorbed, and the resume logic below relies on that.
    for (; j < n && cues[j].start <= b.start + 180.0; ++j) {
      const auto& lj = lower[j];
      if (sponsor) {
        bool back = text::contains_any(lj, wt::kSegReturnPhrases);
        if (!back) {
          auto plain = curly_to_plain(lj);
          for (const auto& p : show_phrases)
            if (plain.rfind(p, 0) == 0) back = true;
        }
        // The break ends where the return cue starts, and scanning resumes at that same cue, since
        // it may itself open another break.
        if (back) {
          b.end = cues[j].start;
          b.closed = true;
          resume = j;
          break;
        }
      }
      bool cta = text::contains_any(lj, wt::kSegCallToActionPhrases);
      if (cta || has_sponsor_phrase_lower(lj)) {
        if (cta) b.offer = true;
        extended = true;
        current_end = last_end = cues[j].end;
        continue;
      }
      // The 65 s are measured from the last cue with sponsor or call-to-action wording, not from
      // the previous cue. Plain cues in between move last_end but leave current_end alone.
      if (sponsor && cues[j].start > current_end + 65.0) {
        gap_stop = true;
        break;
      }
      last_end = cues[j].end;
    }
    if (!b.closed) {
      if (sponsor) {
        // With later evidence the break ends at the last such cue. Without it the length is a
        // guess of at most 60 s: a lone sponsor cue at 100 s, followed by talk up to 175 s, ends
        // at 160 s.
        b.end = extended ? current_end : std::min(last_end, b.start + 60.0);
        b.gap_stop = extended && gap_stop;
        // j is the cue that stopped the look-ahead (or one past the last looked at).
        resume = i + 1;
        // Walks back to the last cue starting before the chosen end and resumes after it, so cues
        // that were looked at but fall outside the break can still open their own.
        for (std::size_t k = j; k-- > i + 1;) {
          if (cues[k].start < b.end) {
            resume = k + 1;
            break;
          }
        }
      } else {
        b.end = last_end;
        resume = j;
      }
    }
    breaks.push_back(b);
    i = std::max(resume, i + 1);
  }

  std::stable_sort(breaks.begin(), breaks.end(), [](const Break& a, const Break& b) { return a.start < b.start; });
  std::vector<Break> merged;
  for (const auto& b : breaks) {
    // Joins breaks of the same kind that overlap or lie within 2 s: 10–40 and 41.5–60 become
    // 10–60. Flags are combined, so one closed part makes the whole count as closed.
    if (!merged.empty() && b.start <= merged.back().end + 2.0 && b.promo == merged.back().promo) {
      auto& m = merged.back();
      m.end = std::max(m.end, b.end);
      m.closed |= b.closed;
      m.gap_stop |= b.gap_stop;
      m.offer |= b.offer;
    } else {
      merged.push_back(b);
    }
  }

  std::vector<Segment> out;
  for (const auto& m : merged) {
    double duration = m.end - m.start;
    if (!(duration >= 8.0)) continue;
    // A closed 30 s break with an offer reaches 0.7 + 0.2 + 0.1 = 1.0 and is capped at 0.95; an
    // open 60 s one without an offer gets 0.45 + 0.1 = 0.55.
    double c = m.closed ? 0.7 : m.gap_stop ? 0.6 : 0.45;
    if (m.offer) c += 0.2;
    if (duration >= 20.0 && duration <= 120.0) c += 0.1;
    c = std::min(std::round(c * 100.0) / 100.0, 0.95);
    Segment s;
    s.kind = m.promo ? Kind::promo : Kind::sponsor_read;
    s.source = Source::transcript_pattern;
    s.start_time = m.start;
    // Merging can chain breaks past the 180 s look-ahead, so the length is capped again here.
    s.end_time = std::min(m.end, m.start + 180.0);
    s.confidence = c;
    out.push_back(s);
  }
  return out;
}

}  // namespace quillfen::segments
