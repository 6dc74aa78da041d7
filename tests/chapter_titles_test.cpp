// The word layer, verb set, phrase table, text windows, title checks and the
// local topic titles.
#include <gtest/gtest.h>

#include "chapter_titles.h"
#include "word_tables.inc"

using namespace quillfen;
using namespace quillfen::chapter_titles;

namespace {

Cue cue(double start, double end, std::string text) { return Cue{start, end, std::move(text), {}, {}}; }

// Turns the token flags into marks so that a whole result compares as one string: ^ for a sentence
// start, | for a break after the token, and =>S at the end if the next text begins a sentence.
std::string describe(const TokenizedText& t) {
  std::string out;
  for (const auto& w : t.tokens)
    out += w.text + "/" + w.lower + (w.sentence_start ? "^" : "") + (w.break_after ? "|" : "") + " ";
  return out + (t.next_sentence_start ? "=>S" : "=>-");
}

}  // namespace

// The counts are exact, so adding or removing a word or phrase fails here until the number is
// changed too.
TEST(WordTables, CountsMatchTheirLists) {
  namespace wt = word_tables;
  EXPECT_EQ(stop_words().size(), 767u);
  EXPECT_EQ(verb_words().size(), 940u);
  EXPECT_EQ(wt::kSponsorPhrases.size(), 28u);
  EXPECT_EQ(wt::kBreakPhrases.size(), 19u);
  EXPECT_EQ(wt::kCrossPromoPhrases.size(), 7u);
  EXPECT_EQ(wt::kFillerOpeners.size(), 58u);
  EXPECT_EQ(wt::kSpeechMarkers.size(), 11u);
  EXPECT_EQ(wt::kSmallWords.size(), 20u);
  EXPECT_EQ(wt::kTopicShiftOpeners.size(), 21u);
  EXPECT_EQ(wt::kPromoCodePhrases.size(), 10u);
  EXPECT_EQ(wt::kTopicPrompts.size(), 13u);
  EXPECT_EQ(excluded_topic_parts().size(), 12u);
}

TEST(Tokenize, TableOfTexts) {
  struct Case {
    std::string text;
    // Tells tokenize whether the text begins a sentence. With next_sentence_start it carries that
    // state from one text to the next; an empty text passes it on.
    bool starts;
    std::string want;
  } cases[] = {
      {"", true, "=>S"},
      {"It ended. Then", false, "It/it ended/ended| Then/then^ =>-"},
      {"Mr. Smith", false, "Mr/mr| Smith/smith^ =>-"},
      {"I. Then", false, "I/i Then/then =>-"},
      {"the U.S. economy", false, "the/the U.S./u.s. economy/economy =>-"},
      {"U.S.A. next", false, "U.S.A/u.s.a| next/next^ =>-"},
      {"wait... what", false, "wait/wait what/what =>-"},
      {"really?!", false, "really/really| =>S"},
      {"James's dogs' it's", false, "James's/james dogs/dogs it's/it =>-"},
      {"ends! 's next", false, "ends/ends| next/next^ =>-"},
      {"word (aside) more", false, "word/word| aside/aside| more/more =>-"},
      {"one \u2014 two", false, "one/one two/two =>-"},
      {"AT&T & $100 so\u2026 ...so", false, "AT&T/at&t &/& 100/100 so/so ...so/...so =>-"},
      {"say \u201Chello\u201D now", false, "say/say| hello/hello| now/now =>-"},
      {". x", true, "x/x^ =>-"},
  };
  // A full stop ends a sentence even after Mr, but not after a single letter or U.S., which keeps
  // its dots; U.S.A. loses its last dot and does end one. An ellipsis ends nothing. Brackets and
  // curly quotes break on both sides without starting a sentence, while a spaced dash leaves no
  // mark. The ending 's is cut from the lower form alone, and a lone 's gives no token but leaves
  // the sentence start to the next word.
  for (const auto& c : cases) EXPECT_EQ(describe(tokenize(c.text, c.starts)), c.want) << c.text;
}

TEST(WordTests, InitialismsSingularsContentAndNames) {
  // Two dotted letters qualify, with a comma allowed after them. One letter, three letters or an
  // abbreviation such as Mr. does not.
  for (auto w : {"U.S.", "e.g.,", "a.m.", "D.C."}) EXPECT_TRUE(is_dotted_initialism(w)) << w;
  for (auto w : {"A.", "Mr.", "U.S.A.", "."}) EXPECT_FALSE(is_dotted_initialism(w)) << w;

  // The result need not be a real word: movies gives movy and series gives sery. Endings in ss, us
  // and is stay, and the short word ties loses just its s.
  std::pair<std::string, std::string> singulars[] = {
      {"stories", "story"}, {"movies", "movy"}, {"series", "sery"}, {"ties", "tie"},   {"games", "game"},
      {"news", "new"},      {"class", "class"}, {"status", "status"}, {"analysis", "analysis"}, {"bus", "bus"},
      {"", ""}};
  for (const auto& [in, want] : singulars) EXPECT_EQ(singular(in), want) << in;

  auto tok = [](std::string text) { return tokenize(text, false).tokens.at(0); };
  for (auto w : {"example.com", "and/or", "x", "2020", "dot", "&"}) EXPECT_FALSE(is_content_word(tok(w))) << w;
  EXPECT_TRUE(is_content_word(tok("3d")));

  WordSet caps;
  // A capital counts as a sign of a name inside a sentence, so the word is taken from second
  // place. NASA and U.S. need no such position: U.S. passes here right after a full stop, while
  // Today at a sentence start does not.
  EXPECT_TRUE(is_name_like(tokenize("in Paris", false).tokens[1], caps));
  EXPECT_TRUE(is_name_like(tok("NASA"), caps));
  EXPECT_TRUE(is_name_like(tokenize("ok. U.S. now", false).tokens[1], caps));
  EXPECT_FALSE(is_name_like(tokenize("in The", false).tokens[1], caps));
  EXPECT_FALSE(is_name_like(tok("I'm"), caps));
  EXPECT_FALSE(is_name_like(tok("A"), caps));
  EXPECT_FALSE(is_name_like(tokenize("Today", true).tokens[0], caps));

  // Ordinary topics such as Opening Night are labels too, so the match goes by wording and not by
  // meaning. A longer form such as Introductions does not match.
  for (auto t : {"Bad Reading Habits", "Closing Thoughts", "Opening Night"}) EXPECT_TRUE(is_segment_label(t)) << t;
  for (auto t : {"Introductions", "Intro's Legacy"}) EXPECT_FALSE(is_segment_label(t)) << t;
}

TEST(VerbWords, MembersAndPlainForms) {
  // The set holds inflected forms, including some that are not English, such as strucks and
  // admited, while admitted and struck are absent. Plain forms such as share and walk are missing
  // as well, so a lookup here does not answer whether a word is a verb.
  for (auto w : {"explores", "explored", "exploring", "reveals", "revealed", "pushes", "pushed", "varies", "varied",
                 "varying", "lays", "laying", "laid", "shared", "sharing", "strucks", "singing", "sang", "walked",
                 "leading", "admits", "admited"})
    EXPECT_TRUE(verb_words().contains(w)) << w;
  for (auto w : {"share", "shares", "struck", "admitted", "occurring", "see", "sing", "sings", "walk", "lead", "leads"})
    EXPECT_FALSE(verb_words().contains(w)) << w;
  // Explored is in the verb set but is not a plain form, whereas explores and the irregular grew
  // are.
  EXPECT_TRUE(is_plain_verb_form("explores"));
  EXPECT_TRUE(is_plain_verb_form("grew"));
  EXPECT_FALSE(is_plain_verb_form("explored"));
  EXPECT_FALSE(is_plain_verb_form("composed"));
  EXPECT_FALSE(is_plain_verb_form("share"));
}

TEST(CountPhrase, ContextCountsAndClauses) {
  // start and end are token positions with end excluded. The table is new for each call and
  // receives one phrase, so its first entry is the result, returned by value because the table is
  // local.
  auto count = [](std::string text, std::size_t start, std::size_t end, bool name_run = false) {
    auto tokens = tokenize(text, false).tokens;
    PhraseTable table;
    count_phrase(tokens, table, 0, start, end, name_run);
    return table.begin()->second;
  };
  // The comma after "about" separates it from the phrase, so it does not count as the word before
  // it; without the comma, in the next line, it does.
  EXPECT_EQ(count("we talked about, sleep science", 3, 5).after_function_word, 0u);
  EXPECT_EQ(count("about sleep science", 1, 3).after_function_word, 1u);
  // The phrase "Tower" follows "old", so nothing is counted. Starting at "old", the look back
  // passes over "the" and finds the naming word "as".
  EXPECT_EQ(count("a place known as the old Tower", 6, 7).after_naming_word, 0u);
  EXPECT_EQ(count("a place known as the old Tower", 5, 7).after_naming_word, 1u);
  auto paris = count("lived in Paris", 2, 3);
  EXPECT_EQ(paris.after_function_word, 1u);
  EXPECT_EQ(paris.after_place_word, 1u);
  // A leading number, a verb in first place or a verb in last place marks a clause, but a verb in
  // the middle does not. Passing true for name_run turns the mark off for the same words.
  EXPECT_TRUE(count("5 things", 0, 2).clause_like);
  EXPECT_TRUE(count("explore the caves", 0, 3).clause_like);
  EXPECT_TRUE(count("the caves explored", 0, 3).clause_like);
  EXPECT_FALSE(count("cave exploring tips", 0, 3).clause_like);
  EXPECT_FALSE(count("explore the caves", 0, 3, true).clause_like);

  auto tokens = tokenize("Planet planets", false).tokens;
  PhraseTable table;
  count_phrase(tokens, table, 0, 0, 1, false);
  // Both spellings fall under the singular key planet, and the entry keeps each as a separate
  // form.
  count_phrase(tokens, table, 0, 1, 2, false);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.at("planet").forms.size(), 2u);
}

TEST(ChapterWindows, SharedCuesAdFilterAndLeadInTrim) {
  std::vector<Cue> cues = {cue(0, 10, "hello there"), cue(99.8, 103.8, "a"), cue(110, 114, "b")};
  TitleContext ctx;
  ctx.cues = cues;
  ctx.min_confidence = 0.8;
  ctx.spans = {{"sponsorRead", 112, 114, 0.9}, {"intro", 0, 10, 1.0}};
  auto w = chapter_windows(ctx, {0, 100});
  EXPECT_EQ(w[0].all_cues.size(), 2u);
  EXPECT_EQ(w[1].all_cues.size(), 2u);  // 0.2 s before the start belongs to both
  EXPECT_EQ(w[1].content_cues.size(), 2u) << "exactly half a cue in an ad stays";
  // The ad now covers 2.1 of the cue's 4 s instead of 2, which is more than half, so the cue is
  // dropped.
  ctx.spans[0].start = 111.9;
  EXPECT_EQ(chapter_windows(ctx, {0, 100})[1].content_cues.size(), 1u);

  // The trim at the start of a chapter removes the promotional cue and also the 90-character cue
  // after it, leaving the ordinary talk.
  std::vector<Cue> lead = {cue(0, 5, "this episode is brought to you by Acme"), cue(5, 10, std::string(90, 'x')),
                           cue(10, 15, "ordinary talk")};
  TitleContext c2;
  c2.cues = lead;
  EXPECT_EQ(chapter_windows(c2, {0})[0].content_cues.size(), 1u);
  // c2.cues refers to this vector, so the new text is seen without assigning it again. At 200
  // characters the second cue is too long to be trimmed with the first, and two cues remain.
  lead[1].text = std::string(200, 'x');
  EXPECT_EQ(chapter_windows(c2, {0})[0].content_cues.size(), 2u);
  EXPECT_FALSE(is_promo_cue(cue(0, 1, "we\u2019ll be right back")));
  EXPECT_FALSE(is_promo_cue(cue(0, 1, "please visit")));
}

TEST(TitleProblems, TableOfTitles) {
  // An empty optional means the title is accepted. The exact labels, such as Intro, pass although
  // they are one word, but "intro" in lower case falls under the word count. A small word has to
  // be capitalised in last place, which is why "Machines of the" fails. The last two rows mark the
  // length limit: 30 + 1 + 29 = 60 characters pass and 61 do not.
  std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Intro", std::nullopt},
      {"intro", "1 words (want 2\u20136)"},
      {"The Intro", "would be classified as intro/outro/sponsor on the phone"},
      {" Sponsor Break ", std::nullopt},
      {"Sponsor \u2013 Acme", std::nullopt},
      {"", "0 words (want 2\u20136)"},
      {"One Two Three Four Five Six Seven", "7 words (want 2\u20136)"},
      {"The Future of Work?", std::nullopt},
      {"The Future of Work.", "sentence punctuation"},
      {"The Future of Work\u2026", "ellipsis"},
      {"And Then There Were None", "starts with \"And\""},
      {"So, What Now", "starts with \"So,\""},
      {"Um Another Topic", "starts with \"Um\""},
      {"Gonna Be Fine Today", "reads as speech"},
      {"Ad Break Time", "would be classified as intro/outro/sponsor on the phone"},
      {"Machines of the", "\"the\" is not Title Case"},
      {"Why iPhone Sales Dropped", std::nullopt},
      {"Why iphone Sales Dropped", "\"iphone\" is not Title Case"},
      {"2024 in Review", std::nullopt},
      {std::string(30, 'A') + " " + std::string(29, 'B'), std::nullopt},
      {std::string(30, 'A') + " " + std::string(30, 'B'), "too long"},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(title_problems(title), want) << title;

  // Small words stay lower case in the middle but are capitalised first and last, as with For.
  // Words that already hold capitals are kept, double spaces shrink to one, and blank input gives
  // an empty title.
  std::pair<std::string, std::string> tc[] = {{"the rise of the machines", "The Rise of the Machines"},
                                              {"NASA", "NASA"},
                                              {"iPhone", "iPhone"},
                                              {"of mice and men", "Of Mice and Men"},
                                              {"what we fight for", "What We Fight For"},
                                              {"2nd  place", "2nd Place"},
                                              {"a", "A"},
                                              {"  ", ""}};
  for (const auto& [in, want] : tc) EXPECT_EQ(title_case(in), want) << in;
}

TEST(LocalTitles, StructuralTitlesAndFallbacks) {
  auto titles_of = [](const std::vector<Cue>& cues, std::vector<TitleSpan> spans, std::vector<double> starts) {
    TitleContext ctx;
    ctx.cues = cues;
    ctx.spans = std::move(spans);
    // The intro and outro spans further down have a confidence of 0.1 and still give their titles,
    // so this limit does not hold them back.
    ctx.min_confidence = 0.8;
    std::vector<std::string> out;
    for (const auto& t : local_topic_titles(ctx, starts)) out.push_back(t.text);
    return out;
  };
  // Plain talk with no usable phrase: the fallbacks.
  std::vector<Cue> plain;
  for (int k = 0; k < 30; ++k) plain.push_back(cue(k * 40.0, k * 40.0 + 4, "yeah I think so."));
  EXPECT_EQ(titles_of(plain, {}, {0, 400, 800}), (std::vector<std::string>{"Getting Started", "Part 2", "Final Thoughts"}));
  EXPECT_TRUE(titles_of(plain, {}, {}).empty());

  // A short promotional chapter in the middle names its sponsor.
  std::vector<Cue> cues;
  // Leaves out the cues from 440 to 640, so the chapter starting at 404 holds just the four cues
  // added below.
  for (int k = 0; k < 30; ++k)
    if (k * 40 < 404 || k * 40 >= 660) cues.push_back(cue(k * 40.0, k * 40.0 + 4, "yeah I think so."));
  cues.push_back(cue(405, 410, "This show is brought to you by Acme Bank, the bank for everyone."));
  cues.push_back(cue(410, 415, "Use promo code SAVE today."));
  cues.push_back(cue(500, 504, "yeah I think so."));
  cues.push_back(cue(600, 604, "yeah I think so."));
  // The four cues were appended at the end, so the list has to be put back in time order.
  std::sort(cues.begin(), cues.end(), [](const Cue& a, const Cue& b) { return a.start < b.start; });
  // The chapter lasts 644 - 404 = 240 s, the longest a promotional chapter in the middle may be.
  EXPECT_EQ(titles_of(cues, {}, {0, 404, 644})[1], "Sponsor \u2014 Acme Bank");
  // 241 s in the middle of the episode goes to the topic pass.
  EXPECT_EQ(titles_of(cues, {}, {0, 404, 645})[1], "Part 2");
  // The cues are edited in place. "our friends" has no capitalised name to take, so the title
  // falls back to the general label.
  for (auto& c : cues)
    if (c.text.find("Acme") != std::string::npos) c.text = "This show is brought to you by our friends.";
  EXPECT_EQ(titles_of(cues, {}, {0, 404, 644})[1], "Sponsor Break");

  // Intro and outro from spans of their kinds.
  EXPECT_EQ(titles_of(plain, {{"intro", 0, 100, 0.1}, {"outro", 900, 1200, 0.1}}, {0, 100, 900}),
            (std::vector<std::string>{"Intro", "Part 2", "Outro"}));
  // Outro by credits.
  std::vector<Cue> credits = plain;
  // Two credits, "produced by" and "mixed by", make the last chapter an outro; with one of them,
  // as below, it keeps the fallback.
  credits.back() = cue(1165, 1170, "This show was produced by Sam and mixed by Alex.");
  EXPECT_EQ(titles_of(credits, {}, {0, 400, 1100}).back(), "Outro");
  credits.back().text = "This show was produced by Sam.";
  EXPECT_EQ(titles_of(credits, {}, {0, 400, 1100}).back(), "Final Thoughts");
}

TEST(LocalTitles, SponsorNameAndCompanionTopic) {
  // The name ends at a break such as this comma, at a sentence end or after three words, so
  // "Group" is cut from the U.S. Steel example. The dots of U.S. do not end it. A lower-case word,
  // or "The" at the start, gives no name.
  EXPECT_EQ(sponsor_name("brought to you by Acme Bank, the best"), "Acme Bank");
  EXPECT_EQ(sponsor_name("brought to you by The Bank"), std::nullopt);
  EXPECT_EQ(sponsor_name("brought to you by acme"), std::nullopt);
  EXPECT_EQ(sponsor_name("thanks to U.S. Steel Works Group"), "U.S. Steel Works");
  EXPECT_EQ(sponsor_name("sponsored by Acme. Then Other"), "Acme");

  TopicPhrase coffee{"coffee beans", "coffee bean", 10, 2, 5, false, false, false};
  TopicPhrase cup{"coffee cup", "coffee cup", 50, 2, 5, false, false, false};
  TopicPhrase tea{"green tea", "green tea", 7, 2, 5, false, false, false};
  std::vector<const TopicPhrase*> list{&coffee, &cup, &tea};
  // The phrase "coffee cup" carries the largest number, 50, but shares the word coffee with the
  // main phrase, so "green tea" is chosen. The result points at a phrase owned by the caller.
  EXPECT_EQ(companion_topic(list, coffee, 0.6, 5, true), &tea);
  // The main phrase is never its own companion, so a list holding nothing else gives a null
  // pointer.
  EXPECT_EQ(companion_topic({&coffee}, coffee, 0.0, 9, false), nullptr);
}
