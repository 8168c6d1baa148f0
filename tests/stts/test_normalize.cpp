// The word rewrite framework, the word speller and the text normaliser.
#include <gtest/gtest.h>

#include <random>

#include "error.h"
#include "preprocess/normalize.h"
#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/rules.h"
#include "preprocess/spell.h"
#include "utils.h"

namespace {

using stts::preprocess::Lang;
using stts::preprocess::Normalize;
using stts::preprocess::normalize_text;
using stts::preprocess::spell_symbols;
using stts::rewrite::Rules;
namespace rw = stts::rewrite;

// Runs f and hands back the text of the stts::Error it throws, so callers can compare whole
// messages. The kind is checked with EXPECT, so a wrong kind is reported and the text is still
// returned. An exception of another type is not caught here and fails the calling test.
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const stts::Error& e) {
        EXPECT_EQ(e.kind(), stts::ErrorKind::InvalidArgument);
        return e.text();
    }
    // Differs from every message the tests expect, so a call that wrongly succeeds shows up as a
    // text mismatch.
    return "(no error)";
}

// The order is part of the expected error message and is also bit order: numbers is 1, currency 2,
// dashed-digits 4, and so on up to dates at 512.
const std::string rule_names =
    "numbers, currency, dashed-digits, emails, urls, abbreviations, elongations, phones, times, dates";

TEST(SttsRules, FromStr) {
    // Each name contributes one bit and the bits are ORed: "NUMBERS, urls" gives 1 + 16 = 17, and
    // naming numbers twice still gives 1. Case and outer blanks do not matter. The default set,
    // 127, is the first seven rules, which leaves out phones (128), times (256) and dates (512).
    const std::pair<const char*, uint32_t> good[] = {
        {" Default ", 127}, {"all", 1023},     {"ALL", 1023},     {"none", 0},   {" off", 0},
        {"NUMBERS, urls", 17}, {"phones,times,dates", 896}, {"numbers,numbers", 1},
        {"dashed-digits , elongations", 68}, {"abbreviations", 32}, {"currency,emails", 10},
    };
    for (const auto& [text, bits] : good) EXPECT_EQ(Rules::from_str(text).bits, bits) << text;

    // The second string is the piece the message must quote. A piece is quoted with its inner
    // blanks, as in " urlz", while a trailing or doubled comma yields an empty piece, which is an
    // error and is not skipped. The set words default, all and none count only when they stand
    // alone, so "default,all" fails on its first piece.
    const std::pair<const char*, const char*> bad[] = {
        {"numbers,", ""}, {"", ""}, {"numbers, urlz", " urlz"}, {"Numbers,,urls", ""}, {"default,all", "default"},
        {"  ", ""}, {"dashed digits", "dashed digits"},
    };
    for (const auto& [text, piece] : bad) {
        EXPECT_EQ(error_text([&] { Rules::from_str(text); }),
                  std::string("unknown rewrite rule: ") + piece + "; expected default, all, none, or any of: " +
                      rule_names)
            << text;
    }
    // The table: ten rules in bit order.
    uint32_t bit = 1;
    // Ties three things together: position in the table, the bit stored in the entry, and the bit
    // the parser returns for the entry's name. Inserting a rule in the middle shifts the later
    // bits and breaks the numbers listed above.
    for (const rw::Rule& r : rw::rule_table()) {
        EXPECT_EQ(r.bit, bit);
        EXPECT_EQ(Rules::from_str(r.name).bits, bit);
        bit <<= 1;
    }
}

TEST(SttsRules, Helpers) {
    using P = std::pair<std::string_view, std::string_view>;
    // Only the run of closing marks at the very end is split off. A full stop inside "a.b" stays
    // with the word, and ")" is not one of the marks. The ellipsis takes three bytes in UTF-8, so
    // the split has to respect whole characters.
    EXPECT_EQ(rw::split_suffix("word.,"), P("word", ".,"));
    EXPECT_EQ(rw::split_suffix("wait\u2026!"), P("wait", "\u2026!"));
    EXPECT_EQ(rw::split_suffix("...") , P("", "..."));
    EXPECT_EQ(rw::split_suffix(""), P("", ""));
    EXPECT_EQ(rw::split_suffix("a.b"), P("a.b", ""));
    EXPECT_EQ(rw::split_suffix("x)"), P("x)", ""));
    // Succeeds only if the entire string consists of closing marks. Empty input counts as a match,
    // which differs from a failed one, so the result is an optional and not just a string.
    EXPECT_EQ(rw::suffix(""), std::optional<std::string_view>(""));
    EXPECT_EQ(rw::suffix("?!"), std::optional<std::string_view>("?!"));
    EXPECT_FALSE(rw::suffix(".x"));
    // The two numbers are the least and greatest count of leading digits to take. With 1 and 4,
    // "123456" gives up "1234" and leaves "56" as the rest; "1x" fails with a minimum of 2; a
    // minimum of 0 succeeds even when no digit is there.
    EXPECT_EQ(rw::digits("2024-05", 1, 4), std::optional<P>(P("2024", "-05")));
    EXPECT_EQ(rw::digits("123456", 1, 4), std::optional<P>(P("1234", "56")));
    EXPECT_FALSE(rw::digits("1x", 2, 4));
    EXPECT_EQ(rw::digits("x", 0, 4), std::optional<P>(P("", "x")));
    EXPECT_TRUE(rw::all_digits("0123"));
    // Empty input is not a number, so callers need no separate length check before treating the
    // text as digits.
    EXPECT_FALSE(rw::all_digits(""));
    EXPECT_FALSE(rw::all_digits("12a"));
    // Two ASCII letters or digits are spelled in capitals whatever their case. Of the three-letter
    // words here only www and WWW are split, while Www stays. The last row is one character of two
    // bytes and must not be taken for a two-letter word.
    const std::pair<const char*, const char*> shorts[] = {
        {"uk", "U-K"}, {"a1", "A-1"}, {"www", "W-W-W"}, {"WWW", "W-W-W"}, {"Ww", "W-W"}, {"Www", "Www"},
        {"abc", "abc"}, {"x", "x"}, {"", ""}, {"\xc3\xa9", "\xc3\xa9"},
    };
    for (const auto& [in, out] : shorts) EXPECT_EQ(rw::spell_short(in), out) << in;
    // Digits are read one at a time, so "90" is "neun null" and not ninety. Hyphens vanish,
    // letters are kept as separate items, and Korean leaves the digits as they were.
    EXPECT_EQ(rw::spell("12A", Lang::En), "one two A");
    EXPECT_EQ(rw::spell("1-2", Lang::En), "one two");
    EXPECT_EQ(rw::spell("90", Lang::De), "neun null");
    EXPECT_EQ(rw::spell("3é", Lang::Pt), "três é");
    EXPECT_EQ(rw::spell("12", Lang::Ko), "12");
}

TEST(SttsRules, Abbreviations) {
    // An empty optional means no abbreviation was recognised, which is not the same as an empty
    // replacement. The abbreviation's own full stop is consumed and later marks survive: "Jan.,"
    // becomes "January,". Some entries work without the stop, such as Sgt, but Col and Jan require
    // it, and "jan." shows that case matters.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Jan.,", "January,"}, {"Sgt", "Sergeant"}, {"w/o", "without"}, {"W/o", "Without"}, {"Lt.", "Lieutenant"},
        {"Dept.!", "Department!"}, {"vs.", "versus"}, {"Thurs.", "Thursday"}, {"w/", "with"},
        {"Col.", "Colonel"}, {"Col", std::nullopt}, {"jan.", std::nullopt}, {"Jan", std::nullopt},
        {"Mr.", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(rw::abbreviations(word, Lang::En), want) << word;
    EXPECT_FALSE(rw::abbreviations("Jan.", Lang::Fr));
}

// Joins the rewriter to the word speller through a callback, so these cases test both together.
// The lambda holds lang and rules by reference and is valid only during this call.
std::string rewrite(std::string_view text, Lang lang, Rules rules) {
    return rw::rewrite_text(text, lang, rules, [&](std::string_view w) { return spell_symbols(w, lang, rules); });
}

TEST(SttsRules, RewriteText) {
    // The ending-in form reads digits singly, drops the hyphen before them and depends on the
    // numbers rule being set. "Lt Col." is matched as a pair and keeps its full stop, whereas "Lt.
    // Col." is expanded word by word and loses both stops.
    const std::tuple<const char*, Lang, Rules, const char*> cases[] = {
        {"ends in -1234.", Lang::En, Rules{Rules::numbers}, "ends in one two three four."},
        {"Ending in -12AB-3", Lang::En, Rules{Rules::numbers}, "Ending in one two A B three"},
        {"ends in -1234.", Lang::En, Rules::none(), "ends in -1234."},
        {"ends in -ABC", Lang::En, Rules::all(), "ends in -ABC"},     // no digit
        {"ends in -", Lang::En, Rules::all(), "ends in -"},
        {"ends at -12", Lang::En, Rules::all(), "ends at minus 12"},   // the numbers rule, not the ending-in form
        {"Lt Col.", Lang::En, Rules::defaults(), "Lieutenant Colonel."},
        {"Lt. Col.", Lang::En, Rules::defaults(), "Lieutenant Colonel"},
        {"Lt Col.", Lang::Fr, Rules::defaults(), "Lt Col."},
        {"Lt Col.", Lang::En, Rules{Rules::numbers}, "Lt Col."},
        {"a  b", Lang::En, Rules::all(), "a  b"},                     // empty words keep the separators
        {" a ", Lang::En, Rules::all(), " a "},
        {"", Lang::En, Rules::all(), ""},
        {"and/or x@y Jan.", Lang::En, Rules::defaults(), "and or x at y January"},
        {"and/or x@y Jan.", Lang::Ko, Rules::all(), "and or x 골뱅이 y Jan."},  // other languages: speller only
        {"ends in -12", Lang::Ja, Rules::all(), "ends in -12"},
    };
    for (const auto& [text, lang, rules, want] : cases) EXPECT_EQ(rewrite(text, lang, rules), want) << text;
}

TEST(SttsSpell, SlashListsAndSigns) {
    // A slash becomes a space only between pieces made of letters, and one unit among them is
    // enough to keep it, as in "kg/day". An empty piece, as in "/abc", also keeps it. Signs are
    // read in the given language with spaces put around them, and a closing comma is held back and
    // reattached: "x@y," gives "x at y,".
    const std::tuple<const char*, Lang, const char*> cases[] = {
        {"and/or", Lang::En, "and or"},
        {"Miles/hour.", Lang::En, "Miles hour."},
        {"km/h", Lang::En, "km/h"},
        {"kg/day", Lang::En, "kg/day"},
        {"day/kWh", Lang::En, "day/kWh"},
        {"24/7", Lang::En, "24/7"},
        {"/abc", Lang::En, "/abc"},
        {"abc/", Lang::En, "abc/"},
        {"été/hiver", Lang::Fr, "été hiver"},
        {"A++", Lang::En, "A plus plus"},
        {"x@y", Lang::En, "x at y"},
        {"x@y", Lang::Fr, "x arobaze y"},
        {"+", Lang::En, "plus"},
        {"x@y,", Lang::En, "x at y,"},
        {"plain", Lang::En, "plain"},
        {"a.b,", Lang::En, "a.b,"},
        {"", Lang::En, ""},
        {"Jan./Feb.", Lang::En, "Jan./Feb."},     // pieces with "." are not letters
        {"w/o", Lang::En, "w/o"},                 // no slash list, no sign: unchanged
        {"C+@", Lang::De, "C Plus ät"},
    };
    for (const auto& [word, lang, want] : cases) EXPECT_EQ(spell_symbols(word, lang, Rules::defaults()), want) << word;
}

TEST(SttsNormalize, SettingFromText) {
    const Normalize en = Normalize::from_str(" EN ");
    EXPECT_EQ(en.lang()->id(), Lang::En);
    EXPECT_EQ(en.rules.bits, 127u);
    EXPECT_EQ(en.as_str(), "en");
    // An alias is stored under its main code, so as_str need not return what was typed.
    EXPECT_EQ(Normalize::from_str("nb").as_str(), "no");
    for (const char* off : {"off", " NONE "}) {
        const Normalize n = Normalize::from_str(off);
        EXPECT_FALSE(n.lang());
        EXPECT_EQ(n.rules.bits, 0u);
        EXPECT_EQ(n.as_str(), "none");
        // With no language set, the text passes through untouched. English would have straightened
        // these quotes and closed up "5 $".
        EXPECT_EQ(n.apply("“Hi” 5 $"), "“Hi” 5 $");
    }
    // The code is quoted trimmed and in lower case, unlike the rule parser, which quotes a faulty
    // piece with its blanks.
    EXPECT_EQ(error_text([] { Normalize::from_str(" XX "); }),
              "unsupported language code: xx; expected one of en, fr, de, es, pt, ar, hi, ko, pl, sv, fi, no, it, "
              "nl, ja, zh, da, tr, or none to skip normalization");
    EXPECT_EQ(en.apply("a (b) c"), "a, b, c");

    // A warning needs a set language, a model that lists its languages, and no match between them.
    // An empty list therefore gives none, and neither does a setting with normalisation off.
    const std::vector<std::string> model = {"en", "fr"}, none_list, korean = {"ko"};
    EXPECT_FALSE(en.language_warning(model));
    EXPECT_FALSE(en.language_warning(none_list));
    EXPECT_FALSE(Normalize().language_warning(korean));
    EXPECT_EQ(Normalize::from_str("de").language_warning(model),
              "text is normalized as de, but the model was trained for en, fr");
}

struct Example {
    Lang lang;
    const char* in;
    const char* out;
};

// Text after the character pass and the end clean-up, with no word rules.
TEST(SttsNormalize, CharacterPassExamples) {
    // A star run counts full stars plus a half, out of all its symbols: the German row with two
    // full, one empty and a half gives 2,5 of 4. Without empty stars no total is spoken. The half
    // closes the run, so an empty star after it starts a new one. Degrees are singular only for
    // the whole number 1 or -1; 21 and 0.1 take the plural. French digit groups join only when
    // each later group has exactly three digits, so "1 23" and "1 2345" stay apart.
    const Example cases[] = {
        {Lang::En, "\u201cHi\u201d he said", "\"Hi\" he said"},
        {Lang::En, "She said \u201cyes.\u201d", "She said \"yes."},
        {Lang::En, "He said 'go.'", "He said 'go."},
        {Lang::En, "'", "'"},
        {Lang::En, "\u00abnon\u00bb \u2018it\u2019s\u2019", "\"non\" 'it's'"},
        {Lang::En, "a\u2011b", "a-b"},
        {Lang::En, "a (b) c", "a, b, c"},
        {Lang::En, "Time: 10:30", "Time, 10:30"},
        {Lang::En, "Wait\u2026", "Wait."},
        {Lang::En, "x = 5", "x equals 5"},
        {Lang::Ko, "\ucc45 = \uc88b\ub2e4", "\ucc45\uc740 \uc88b\ub2e4"},
        {Lang::Ko, "\ub098 = \uc88b\ub2e4", "\ub098\ub294 \uc88b\ub2e4"},
        {Lang::Ko, "= 1", "\ub294 1"},
        {Lang::En, "5 \u00d7 3", "5 times 3"},
        {Lang::En, "\u03b1", "alpha"},
        {Lang::De, "\u03b2", "Beta"},
        {Lang::En, "I \u2764\ufe0f you", "I love you"},
        {Lang::En, "I\u2665you", "I love you"},
        {Lang::En, "~5", "about 5"},
        {Lang::En, "a~b", "a~b"},
        {Lang::En, "*5", "star 5"},
        {Lang::En, "x *5", "x star 5"},
        {Lang::En, "x*5", "x 5"},
        {Lang::En, "**bold**", "bold"},
        {Lang::En, "5 $", "5$"},
        {Lang::En, "$ 5", "$ 5"},
        {Lang::En, "5 $5", "5 $5"},
        {Lang::Fr, "1 234 567 \u20ac", "1234567\u20ac"},
        {Lang::Fr, "123 456", "123456"},
        {Lang::Fr, "123 456 789", "123 456 789"},
        {Lang::Fr, " 123 456 789", "123456789"},
        {Lang::Fr, "12 345 678,5", "12345678,5"},
        {Lang::Fr, "il a 12 ans", "il a 12 ans"},
        {Lang::Fr, "1 23", "1 23"},
        {Lang::Fr, "1 2345", "1 2345"},
        {Lang::En, "1 234 567", "1 234 567"},
        {Lang::Pt, "R$ 100", "R$100"},
        {Lang::Pt, "R$ 100-200", "R$ 100-200"},
        {Lang::Pt, "R$ x", "R$ x"},
        {Lang::Zh, "5\u2030", "\u5343\u5206\u4e4b5"},
        {Lang::Zh, "x 0.5\u2030", "x \u5343\u5206\u4e4b0.5"},
        {Lang::En, "5\u2030", "5 per mille"},
        {Lang::En, "\U0001F600 hi", "hi"},
        {Lang::En, "\u014d", "o"},
        {Lang::En, "\u0142", "\u0142"},
        {Lang::Pl, "\u0144", "\u0144"},
        {Lang::En, "\u0144", "n"},
        {Lang::En, "   ", ""},
        {Lang::En, "\U0001F600\U0001F44D\u2600\ufe0f \u200d", ""},
        {Lang::En, "\u2764\ufe0f", "love"},
        {Lang::En, "\"\"\"", ""},
        {Lang::En, "", ""},
        {Lang::Ja, "\u65e5\u672c\u8a9e", "\u65e5 \u672c \u8a9e \u3002"},
        {Lang::Ja, "ABC 12", "ABC 12 \u3002"},
        {Lang::Ja, "", ""},
        {Lang::Ja, "\u3042\u3002", "\u3042 \u3002"},
        {Lang::En, "N\u00b0 5", "Number 5"},
        {Lang::En, "n\u00b0 5", "number 5"},
        {Lang::En, "N.\u00b0 5", "Number 5"},
        {Lang::Fr, "n\u00ba 5", "num\u00e9ro 5"},
        {Lang::En, "Gin\u00b0", "Gin degrees"},
        {Lang::En, "20\u00b0C", "20 degrees Celsius"},
        {Lang::En, "1\u00b0", "1 degree"},
        {Lang::En, "21\u00b0", "21 degrees"},
        {Lang::En, "0.1\u00b0", "0.1 degrees"},
        {Lang::En, "-1 \u00b0F.", "-1 degree Fahrenheit."},
        {Lang::En, "5\u00b0Cx", "5 degrees Cx"},
        {Lang::En, "\u00ba", "\u00ba"},
        {Lang::En, "\u2605\u2605\u2605\u2605\u2606", "4 out of 5 stars"},
        {Lang::En, "\u2605\u2605\u2605\u00bd", "3.5 stars"},
        {Lang::En, "\u2606\u2605\u00bd!", "1.5 out of 3 stars !"},
        {Lang::De, "\u2605\u2605\u2606\u00bd", "2,5 von 4 Sternen"},
        {Lang::De, "\u2605\u2605\u00bd\u2606", "2,5 Sterne 0 von 1 Sternen"},  // a new run after the half
        {Lang::En, "m\u00b2", "m squared"},
        {Lang::En, "10\u207b\u00b3", "10 to the power of -3"},
        {Lang::En, "x \u00b2", "x 2"},
        {Lang::En, "(a+b)\u00b2", ", a plus b, squared"},
        {Lang::En, "f(x)\u00b2", "f, x, squared"},
        {Lang::En, "H\u2082O", "H2O"},
        {Lang::En, "x\u1d62", "xi"},
        {Lang::En, "a \u2192 b", "a b"},
        {Lang::En, "[1]", "1"},
        {Lang::En, "\u00b1 5", "plus or minus 5"},
        {Lang::En, "a;b", "a, b"},
        {Lang::En, "end:", "end,"},
        {Lang::En, "a\u0007b\u200dc", "a b c"},
        {Lang::En, "tab\there", "tab here"},
        {Lang::En, "x \u2264 5", "x less than or equal to 5"},
        {Lang::En, "bad\xff byte", "bad\xef\xbf\xbd byte"},
    };
    for (const Example& c : cases)
        EXPECT_EQ(normalize_text(c.in, c.lang, Rules::none()), c.out) << c.lang.code() << " " << c.in;
}

// The whole normaliser with the default rules: words go through the speller and the abbreviations.
TEST(SttsNormalize, WithDefaultRules) {
    // These rows show the stages meeting: the brackets in "(or +44)." turn into a comma and the
    // plus is then still read as a word. In the Korean row the equals sign becomes a particle
    // attached to b, while the @ in the same word is spelled out.
    const Example cases[] = {
        {Lang::En, "See Jan. 5 and/or Feb.", "See January 5 and or February"},
        {Lang::En, "Mail me@x.org (or +44).", "Mail me at x dot org, or plus 44."},
        {Lang::En, "Lt Col. Smith", "Lieutenant Colonel. Smith"},
        {Lang::De, "C++ ist gut", "C Plus Plus ist gut"},
        {Lang::Ko, "a@b = \ucc45", "a \uace8\ubc45\uc774 b\ub294 \ucc45"},
    };
    for (const Example& c : cases)
        EXPECT_EQ(normalize_text(c.in, c.lang, Rules::defaults()), c.out) << c.lang.code() << " " << c.in;
}

// Random texts made of the characters the passes treat specially: every output is valid UTF-8, and
// normalising never throws, in every language and rule set.
TEST(SttsNormalize, TotalOverMixedText) {
    // A UTF-32 string has one element per code point, so a random pick is always a whole
    // character, including the emoji, the joiner and the variation selector.
    const std::u32string alphabet =
        U"aZ09 .,;:()[]{}*~$\u20ac\u00a3=+@/-_\"'\u201c\u2019\u2026\u00b0\u00ba\u2605\u2606\u00bd\u00b2\u207b"
        U"\u2082\u03b1\u00d7\u2030\u2764\ufe0f\u200d\U0001F600\u00a0\t\n\u014d\u0144\ucc45R\u3000N\u2013";
    // The fixed seed makes every run produce the same texts. Plain remainders are used on the
    // generator's output, which the standard fixes, whereas the library distributions may differ
    // between platforms. Adding or reordering draws changes all later inputs.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::u32string text;
        // Lengths run from 0 to 23, so empty text is covered too.
        const int len = static_cast<int>(rng() % 24);
        for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
        const std::string in = stts::utf8_encode(text);
        // Indices 0 to 17 match the eighteen codes in the error message above; a further language
        // is reached only if this number grows.
        const Lang lang = *Lang::from_index(rng() % 18);
        // 1024 is two to the tenth, so any combination of the ten rule bits can occur, from none
        // at 0 to all at 1023.
        const Rules rules{static_cast<uint32_t>(rng() % 1024)};
        const std::string out = normalize_text(in, lang, rules);
        // Encoding yields valid UTF-8, so malformed output could not come back identical. Nothing
        // is caught in this loop, so a throw from any call fails the test.
        EXPECT_EQ(stts::utf8_encode(stts::utf8_decode(out)), out) << in;
        EXPECT_EQ(normalize_text(in, lang, rules), out);  // no state between calls
    }
}

}  // namespace
