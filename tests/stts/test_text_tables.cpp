// Languages, their symbol words, letter folding, the Korean particle, and the normaliser's output buffer.
#include <gtest/gtest.h>

#include "error.h"
#include "preprocess/appender.h"
#include "preprocess/lang.h"
#include "ucd/ucd.h"
#include "utils.h"

namespace {

using stts::preprocess::Lang;
using stts::preprocess::StringAppender;

// Used in the Korean particle test to show the code point in a failure message.
std::string utf8(char32_t c) { return stts::utf8_encode(std::u32string(1, c)); }

TEST(SttsLang, CodesInTableOrder) {
    const char* codes[] = {"en", "fr", "de", "es", "pt", "ar", "hi", "ko", "pl",
                           "sv", "fi", "no", "it", "nl", "ja", "zh", "da", "tr"};
    // The position in this list is the index each language must report. The refusal message below
    // names the codes in the same order, so moving a language changes both.
    for (unsigned i = 0; i < 18; ++i) {
        const Lang l = Lang::from_str(codes[i]);
        EXPECT_EQ(l.index(), i);
        EXPECT_EQ(l.code(), codes[i]);
        // Only indexes 0 to 4 count as rewriting languages: en, fr, de, es and pt.
        EXPECT_EQ(l.rewrites(), i < 5);
    }
    // 18 is one past the last language, so the result is an empty optional.
    EXPECT_FALSE(Lang::from_index(18));
    // Surrounding whitespace and letter case are ignored, and "nb" is a second spelling of
    // Norwegian, whose own code is "no".
    EXPECT_EQ(Lang::from_str(" NB ").id(), Lang::No);
    EXPECT_EQ(Lang::from_str("EN").id(), Lang::En);
    EXPECT_EQ(Lang::from_str("\tko\n").id(), Lang::Ko);
    // A longer code that starts with a known one, a space inside, an empty string and a byte that
    // is not UTF-8 are refused. The message repeats the input as given, untrimmed and unescaped.
    for (const char* bad : {"eng", "", "e n", "nob", "\xff"}) {
        try {
            Lang::from_str(bad);
            FAIL() << bad;
        } catch (const stts::Error& e) {
            EXPECT_EQ(e.kind(), stts::ErrorKind::InvalidArgument);
            EXPECT_EQ(e.text(), std::string("unsupported language code: ") + bad +
                                    "; expected one of en, fr, de, es, pt, ar, hi, ko, pl, sv, fi, no, it, nl, "
                                    "ja, zh, da, tr, or none to skip normalization");
        }
    }
}

TEST(SttsLang, WordsAndPhrases) {
    const Lang en = Lang::En, de = Lang::De, fr = Lang::Fr, it = Lang::It, ko = Lang::Ko, hi = Lang::Hi,
               ja = Lang::Ja, tr = Lang::Tr, zh = Lang::Zh;
    EXPECT_EQ(en.plus_minus(), "plus or minus");
    EXPECT_EQ(Lang(Lang::Nl).love(), "hou van");
    EXPECT_EQ(de.star(), "Stern");
    EXPECT_EQ(Lang(Lang::Fi).about(), "noin");
    EXPECT_EQ(tr.number_word(), "numara");
    EXPECT_EQ(Lang(Lang::Es).special_chars().underscore, "guion bajo");
    EXPECT_EQ(ko.special_chars().equals, "이퀄");
    EXPECT_EQ(Lang(Lang::Da).special_chars().at, "snabel-a");

    EXPECT_EQ(de.greek(U'β'), "Beta");
    EXPECT_EQ(de.greek(U'Ω'), "Omega");
    // Final and medial sigma are two code points with one name, and a capital gets the same name
    // as its small letter.
    EXPECT_EQ(en.greek(U'ς'), "sigma");
    EXPECT_EQ(en.greek(U'σ'), "sigma");
    EXPECT_EQ(en.greek(U'ω'), "omega");
    EXPECT_EQ(en.greek(U'Ρ'), "rho");
    EXPECT_EQ(it.greek(U'π'), "pi greco");
    EXPECT_EQ(zh.greek(U'α'), "阿尔法");
    // The micro sign U+00B5 is not the Greek mu U+03BC, and U+03A2 is the unassigned slot between
    // capital rho and capital sigma. Neither has a name.
    EXPECT_FALSE(en.greek(U'µ'));
    EXPECT_FALSE(en.greek(0x03A2));

    EXPECT_EQ(fr.symbol(U'≤'), "inférieur ou égal à");
    EXPECT_EQ(en.symbol(U'×'), "times");
    EXPECT_EQ(en.symbol(U'‰'), "per mille");
    EXPECT_EQ(ja.symbol(U'∑'), "シグマ");
    EXPECT_FALSE(en.symbol(U'+'));

    EXPECT_EQ(en.degree_word(true), "degree");
    EXPECT_EQ(en.degree_word(false), "degrees");
    EXPECT_EQ(Lang(Lang::Pl).degree_word(false), "stopni");

    // The flag leaves out the maximum: "3.5" of 5 with false names both numbers, while "4" of 4
    // with true gives just "4 stars".
    EXPECT_EQ(en.star_rating("3.5", 5, false), "3.5 out of 5 stars");
    EXPECT_EQ(en.star_rating("4", 4, true), "4 stars");
    EXPECT_EQ(ko.star_rating("3", 5, false), "5개 중 별 3개");
    EXPECT_EQ(hi.star_rating("2", 5, false), "5 में से 2 सितारे");
    EXPECT_EQ(zh.star_rating("3", 5, false), "3星，满分5星");
    EXPECT_EQ(ja.star_rating("3", 3, true), "星3つ");
    EXPECT_EQ(en.half_mark(), ".5");
    EXPECT_EQ(de.half_mark(), ",5");

    EXPECT_EQ(de.power_phrase("2"), "hoch 2");
    EXPECT_EQ(en.power_phrase("-3"), "to the power of -3");
    // English has its own words for exactly "2" and "3". The "23" case below shows that the whole
    // exponent is compared, not its first digit.
    EXPECT_EQ(en.power_phrase("2"), "squared");
    EXPECT_EQ(en.power_phrase("3"), "cubed");
    EXPECT_EQ(en.power_phrase("23"), "to the power of 23");
    EXPECT_EQ(ko.power_phrase("n"), "n제곱");
    EXPECT_EQ(ja.power_phrase("3"), "の3乗");
    EXPECT_EQ(zh.power_phrase("2"), "的平方");
}

TEST(SttsLang, EveryListHasItsPieces) {
    for (unsigned i = 0; i < 18; ++i) {
        const Lang l = *Lang::from_index(i);
        // U+03B1 to U+03C9 are the 25 small letters, final sigma included.
        for (char32_t c = 0x03B1; c <= 0x03C9; ++c) EXPECT_FALSE(l.greek(c)->empty()) << i << " " << unsigned(c);
        for (char32_t c : std::u32string_view(U"×÷≤≥≠≈√∞∑‰")) EXPECT_FALSE(l.symbol(c)->empty()) << i;
    }
}

TEST(SttsLang, Folding) {
    // No value means that the letter stays as it is. A language keeps its own letters, so Polish
    // keeps ń while English turns it into n, and Italian keeps ò while French folds it to o.
    EXPECT_FALSE(Lang(Lang::Pl).fold(U'ń'));
    EXPECT_FALSE(Lang(Lang::Tr).fold(U'ş'));
    EXPECT_FALSE(Lang(Lang::Tr).fold(U'İ'));
    EXPECT_EQ(Lang(Lang::En).fold(U'ń'), U'n');
    EXPECT_FALSE(Lang(Lang::It).fold(U'ò'));
    EXPECT_EQ(Lang(Lang::Fr).fold(U'ò'), U'o');
    EXPECT_EQ(Lang(Lang::En).fold(U'ō'), U'o');
    EXPECT_FALSE(Lang(Lang::En).fold(U'é'));
    EXPECT_FALSE(Lang(Lang::En).fold(U'a'));

    using stts::preprocess::unaccented;
    EXPECT_EQ(unaccented(U'Ì'), U'I');
    EXPECT_EQ(unaccented(U'ỹ'), U'y');
    EXPECT_EQ(unaccented(U'ā'), U'a');
    EXPECT_EQ(unaccented(U'ÿ'), U'y');
    // Two reasons give no result here: Ë, é and ü are among the kept Latin-1 letters, while ø and
    // Ł have no canonical decomposition to take a base letter from.
    EXPECT_FALSE(unaccented(U'Ë'));
    EXPECT_FALSE(unaccented(U'ø'));
    EXPECT_FALSE(unaccented(U'Ł'));
    EXPECT_FALSE(unaccented(U'é'));
    EXPECT_FALSE(unaccented(U'ü'));
    EXPECT_FALSE(unaccented(0x1F00));  // Greek with a breathing mark
}

// The table against Unicode's canonical decompositions, read directly (independent of the generator's
// walk): every letter of U+00CC..U+1EFF that decomposes to an ASCII letter first, but the kept Latin-1
// letters; 442 in all, split 7 / 108 / 83 / 244 over the four blocks.
TEST(SttsLang, UnaccentedMatchesTheDecompositions) {
    // Left out of this list are Ì, Ò, Ý, ì, ò, ý and ÿ, which are the 7 letters counted in the
    // first block.
    const std::u32string_view kept = U"ÀÁÂÃÄÅÇÈÉÊËÍÎÏÑÓÔÕÖÙÚÛÜàáâãäåçèéêëíîïñóôõöùúûü";
    int count = 0, blocks[4] = {0, 0, 0, 0};
    // The walk starts below and ends above the table's range, so an entry outside it would also
    // show up as a mismatch.
    for (char32_t c = 0; c <= 0x2000; ++c) {
        std::optional<char32_t> expect;
        if (c >= 0xCC && c <= 0x1EFF && kept.find(c) == std::u32string_view::npos) {
            // NFD decomposes fully, so the base letter comes first even under two marks: U+1EBF
            // becomes e, circumflex, acute.
            const std::u32string d = stts::ucd::normalize(std::u32string(1, c), stts::ucd::Form::Nfd);
            const char32_t first = d[0];
            // A size of 1 means nothing was split off. Setting bit 32 turns an ASCII capital into
            // its small letter, so one range check covers both cases; the 0x80 test keeps other
            // scripts out.
            if (d.size() > 1 && first < 0x80 && ((first | 32) >= 'a' && (first | 32) <= 'z')) expect = first;
        }
        EXPECT_EQ(stts::preprocess::unaccented(c), expect) << std::hex << unsigned(c);
        if (expect) {
            ++count;
            ++blocks[c < 0x100 ? 0 : c < 0x180 ? 1 : c < 0x250 ? 2 : 3];
        }
    }
    EXPECT_EQ(count, 442);
    EXPECT_EQ(blocks[0], 7);
    EXPECT_EQ(blocks[1], 108);
    EXPECT_EQ(blocks[2], 83);
    EXPECT_EQ(blocks[3], 244);
}

TEST(SttsLang, KoreanTopicParticle) {
    using stts::preprocess::korean_topic_particle;
    // 은 follows a sound that ends in a consonant, 는 one that ends in a vowel. Digits and Latin
    // letters go by their Korean reading: 3 is "sam" and takes 은, 2 is "i" and takes 는. 가 and 힣
    // are the first and last composed syllables. Punctuation, a lone jamo and no character at all
    // take 는.
    const std::pair<std::optional<char32_t>, const char*> cases[] = {
        {U'책', "은"}, {U'3', "은"}, {U'n', "은"}, {U'R', "은"}, {U'0', "은"}, {U'각', "은"},
        {U'나', "는"}, {U'2', "는"}, {std::nullopt, "는"}, {U'x', "는"}, {U'가', "는"}, {U'힣', "은"},
        {U'.', "는"}, {U'ㄱ', "는"},
    };
    for (const auto& [c, want] : cases) EXPECT_EQ(korean_topic_particle(c), want) << (c ? utf8(*c) : "none");
}

// Runs `ops` on a fresh buffer filled with `start`.
std::string after(std::u32string start, const std::function<void(StringAppender&)>& ops) {
    StringAppender a;
    // Filled with append because push would already clean the text when it meets a comma or stop.
    for (char32_t c : start) a.append(c);
    ops(a);
    return a.to_utf8();
}

TEST(SttsAppender, PushCleansBeforeCommaAndStop) {
    // Before a comma or stop, trailing whitespace and some punctuation are removed, one character
    // after another: "a ( " loses the space, the bracket and the next space. A dollar sign stays
    // only after a digit, so "5$ " gives "5$." but "x$ " gives "x.". Quotes, %, #, &, @ and
    // apostrophes end the removal.
    const std::tuple<std::u32string, char32_t, const char*> cases[] = {
        {U"", U',', ","},
        {U"word , ", U'.', "word."},
        {U"a ( ", U'.', "a."},
        {U"$", U'.', "."},
        {U"5$ ", U'.', "5$."},
        {U"x$ ", U'.', "x."},
        {U"say \"", U'.', "say \"."},
        {U"50% ", U',', "50%,"},
        {U"a!?~ ", U'.', "a."},      // ! and ~ removed, ? removed
        {U"a#", U'.', "a#."},
        {U"a'", U',', "a',"},
        {U"a+ @ ", U'.', "a+ @."},
        {U"a&", U'.', "a&."},
        {U"é - ", U',', "é,"},
        {U"\u3000", U'.', "."},      // ideographic space is whitespace
        {U"x", U'a', "xa"},
        {U"x ", U'a', "x a"},        // other characters are appended as they are
    };
    for (const auto& [start, c, want] : cases) {
        EXPECT_EQ(after(start, [c = c](StringAppender& a) { a.push(c); }), want) << stts::utf8_encode(start);
    }
}

TEST(SttsAppender, SpokenWordsAndWhitespace) {
    // A spoken word gets a space after it, and one before it only if the buffer has text that does
    // not already end in whitespace. An empty word adds nothing, not even the spaces.
    EXPECT_EQ(after(U"", [](StringAppender& a) { a.push_spoken("plus"); }), "plus ");
    EXPECT_EQ(after(U"A", [](StringAppender& a) { a.push_spoken("plus"); }), "A plus ");
    EXPECT_EQ(after(U"A ", [](StringAppender& a) { a.push_spoken("plus"); }), "A plus ");
    EXPECT_EQ(after(U"", [](StringAppender& a) { a.push_spoken(""); }), "");
    EXPECT_EQ(after(U"A", [](StringAppender& a) { a.push_str("는"); }), "A는");
    EXPECT_EQ(after(U"x", [](StringAppender& a) { a.push_whitespace(); a.push_whitespace(); }), "x ");
    EXPECT_EQ(after(U"", [](StringAppender& a) { a.push_whitespace(); a.push_whitespace(); }), "");
    // A no-break space counts as whitespace, so no further space is added here, and the next case
    // removes the whole mixed run.
    EXPECT_EQ(after(U"x \t\u00a0", [](StringAppender& a) { a.push_whitespace(); }), "x \t\u00a0");
    EXPECT_EQ(after(U"x \t\u00a0", [](StringAppender& a) { a.pop_whitespace(); }), "x");
}

TEST(SttsAppender, SpacedDigitAndThousandsLead) {
    auto buf = [](std::u32string s) {
        StringAppender a;
        for (char32_t c : s) a.append(c);
        return a;
    };
    // Needs a digit and then at least one whitespace character; the run of whitespace may be
    // longer and mixed.
    EXPECT_TRUE(buf(U"12 ").ends_with_spaced_digit());
    EXPECT_TRUE(buf(U"12 \t ").ends_with_spaced_digit());
    EXPECT_FALSE(buf(U"12").ends_with_spaced_digit());
    EXPECT_FALSE(buf(U"a ").ends_with_spaced_digit());
    EXPECT_FALSE(buf(U"   ").ends_with_spaced_digit());
    EXPECT_FALSE(buf(U"").ends_with_spaced_digit());

    // The number is the length of the digit run at the end, reported even when the lead is
    // refused. Accepted are one to three digits without a leading zero and not tied to what
    // precedes them: "250" passes, "1000" is too long, "012" starts with zero. In "12 345" and "9
    // 7" the digits before the space tie them, while the dash in "9 - 7" separates them.
    const std::tuple<std::u32string, bool, size_t> leads[] = {
        {U"x 12", true, 2}, {U"1.234", false, 3}, {U"a12", false, 2},  {U"12 345", false, 3},
        {U"012", false, 3}, {U"1000", false, 4},  {U"250", true, 3},   {U"", false, 0},
        {U"x", false, 0},   {U"(5", true, 1},     {U"1,5", false, 1},  {U"é5", false, 1},
        {U"٣5", false, 1},  {U"x - 7", true, 1},  {U"9 - 7", true, 1},   {U"9  7", false, 1},
    };
    for (const auto& [text, accepted, count] : leads) {
        auto [a, n] = buf(text).thousands_lead();
        EXPECT_EQ(a, accepted) << stts::utf8_encode(text);
        EXPECT_EQ(n, count) << stts::utf8_encode(text);
    }
}

}  // namespace
