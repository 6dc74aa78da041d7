#!/usr/bin/env python3
"""Writes the compiled-in word and phrase tables of the chapter code.

The lists are long and their order matters, so they are never typed by hand:
this script copies them out of the two reference texts named on its command
line (the chapters text first, the segment-detection text second) and writes
a C++ include file of constant arrays.  Every list is checked against the
entry count the text states beside it.

    scripts/gen_word_tables.py CHAPTERS.md SEGMENTS.md > src/word_tables.inc
"""
import re
import sys


def lines_of(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")


def find(lines, marker, start=0):
    for i in range(start, len(lines)):
        if marker in lines[i]:
            return i
    sys.exit(f"marker not found: {marker!r}")


def quoted(text):
    return re.findall(r'"([^"]*)"', text)


def quoted_after(line, intro):
    # The first run of quoted entries separated by ", " after the intro;
    # quoted words in the prose that follows a list are not part of it.
    rest = line[line.index(intro) + len(intro):]
    run = re.search(r'"[^"]*"(?:(?: \(with a trailing blank\))?(?:, or |, | or )"[^"]*")*', rest)
    return quoted(run.group(0)) if run else []


def plain(text):
    return [w.strip() for w in text.split(",") if w.strip()]


def unique(words):
    seen, out = set(), []
    for w in words:
        if w not in seen:
            seen.add(w)
            out.append(w)
    return out


def main():
    ch = lines_of(sys.argv[1])
    sg = lines_of(sys.argv[2])
    tables = []  # (name, words, expected count)

    def add(name, words, count):
        if len(words) != count:
            sys.exit(f"{name}: {len(words)} entries, the text says {count}")
        tables.append((name, words))

    # Stop words: the paragraph after the set's description.
    i = find(ch, "`chapter_titles::stop_words`: a set of strings")
    j = i + 1
    while not ch[j].strip():
        j += 1
    add("kStopWords", unique(plain(ch[j])), 767)

    # Verb lists.
    i = find(ch, "The 238 distinct words are:")
    j = i + 1
    while not ch[j].strip():
        j += 1
    add("kBaseVerbs", plain(ch[j]), 238)
    add("kIrregularVerbs", plain(ch[find(ch, "Irregular forms (33")].split("): ", 1)[1]), 33)
    add("kRemovedVerbs", plain(ch[find(ch, "Removed forms (54")].split("): ", 1)[1]), 54)
    add("kFunctionWords", plain(ch[find(ch, "Function words (29")].split("): ", 1)[1]), 29)
    add("kNamingWords", plain(ch[find(ch, "Naming words (8)")].split("): ", 1)[1]), 8)
    add("kPlaceWords", plain(ch[find(ch, "Place words (10)")].split("): ", 1)[1]), 10)

    def listed(marker, name, count):
        line = ch[find(ch, marker)]
        add(name, quoted_after(line, ": "), count)

    listed("`chapters::promo_code_phrases`: 10", "kPromoCodePhrases", 10)
    listed("`chapters::topic_shift_openers`: 21", "kTopicShiftOpeners", 21)
    listed("`chapter_titles::topic_prompts`: 13", "kTopicPrompts", 13)
    listed("`chapter_titles::excluded_topic_parts`: the 12", "kExcludedTopicParts", 12)
    listed("`chapter_titles::sponsor_phrases`, 28", "kSponsorPhrases", 28)
    listed("`chapter_titles::break_phrases`, 19", "kBreakPhrases", 19)
    listed("`chapter_titles::cross_promo_phrases`, 7", "kCrossPromoPhrases", 7)
    listed("`chapter_titles::filler_openers`: the 58", "kFillerOpeners", 58)
    listed("`chapter_titles::speech_markers`: the 11", "kSpeechMarkers", 11)
    listed("`chapter_titles::small_words`: the 20", "kSmallWords", 20)

    # Segment-label words and phrases.
    line = ch[find(ch, 'is one of "promo", "intro"')]
    add("kSegmentLabelWords", quoted_after(line, "is one of"), 11)
    line = ch[find(ch, 'one of the phrases "ad break"')]
    add("kSegmentLabelPhrases", quoted_after(line, "one of the phrases"), 8)

    # The vocabulary table of the local titles.
    def row(name):
        line = ch[find(ch, f"| `chapter_titles::{name}` |")]
        return line.split("|")[2]

    add("kAdKinds", quoted(row("ad_kinds")), 5)
    add("kIntroKinds", quoted(row("intro_kinds")), 10)
    add("kOutroKinds", quoted(row("outro_kinds")), 9)
    lead_ins = [" ".join(quoted(part)) for part in row("sponsor_lead_ins").split(";")]
    add("kSponsorLeadIns", lead_ins, 6)
    add("kCreditPhrases", quoted(row("credit_phrases")), 9)
    add("kIntentVerbs", quoted(row("intent_verbs")), 11)
    add("kIntentSubjects", quoted(row("intent_subjects")), 2)
    add("kIntentCutWords", quoted(row("intent_cut_words")), 3)
    add("kIntentFillers", quoted(row("intent_fillers")), 8)
    add("kPersonalWords", quoted(row("personal_words")), 11)

    # The transcript phrase detector's lists.
    def seg(marker, name, count):
        line = sg[find(sg, marker)]
        add(name, quoted_after(line, ": "), count)

    seg("- Sponsor phrases, 19:", "kSegSponsorPhrases", 19)
    seg("- Support phrases, 6:", "kSegSupportPhrases", 6)
    seg("- Cross-show promo phrases, 7:", "kSegCrossShowPhrases", 7)
    seg("- Promo-code phrases, 10:", "kSegPromoCodePhrases", 10)
    promo = tables[-1][1]
    line = sg[find(sg, "- Call-to-action phrases, 43:")]
    add("kSegCallToActionPhrases", promo + quoted_after(line, "then"), 43)
    seg("- Return phrases, 8:", "kSegReturnPhrases", 8)

    out = ["// Generated by scripts/gen_word_tables.py; do not edit by hand.", "#pragma once",
           "#include <array>", "#include <string_view>", "", "namespace quillfen::word_tables {", ""]
    for name, words in tables:
        out.append(f"inline constexpr std::array<std::string_view, {len(words)}> {name} = {{")
        for w in words:
            esc = w.replace("\\", "\\\\").replace('"', '\\"')
            out.append(f'    "{esc}",')
        out.append("};")
        out.append("")
    out.append("}  // namespace quillfen::word_tables")
    print("\n".join(out))


if __name__ == "__main__":
    main()
