// The word rewrite rules: numbers, currency, web addresses and e-mails, dashed digits, dates, times,
// elongations and phone numbers, each as a table of words and what they become (nothing: left alone).
#include <gtest/gtest.h>

#include "preprocess/normalize.h"
#include "preprocess/rewrite/rewrite.h"
#include "preprocess/rewrite/rules.h"

namespace {

using stts::preprocess::Lang;
using stts::rewrite::Rules;
namespace rw = stts::rewrite;

using Want = std::optional<std::string>;
// One row of a rule table. An empty want means that the rule declines the word, which differs from
// handing back the same text: "5." wants "5." because the number rule accepts it, while "5.x"
// wants none.
struct Case {
    Lang lang;
    const char* word;
    Want want;
};
// Typed as Want and not a bare nullopt, so the same name fits the table rows, the comparisons and
// the conditional in TwoWordForm.
const Want none = std::nullopt;

// Calls the rule directly on single words, so these tables bypass the rest of the text pass and
// the rule switches. EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
void check(rw::RuleFn rule, std::initializer_list<Case> cases) {
    // All rows share this one source line, so the language and word in the message are what
    // identify a failing row.
    for (const Case& c : cases) EXPECT_EQ(rule(c.word, c.lang), c.want) << c.lang.code() << " " << c.word;
}

// Scale words split a number by thousands: 1,234,567 gives "1 million 234 thousand 567". In
// English 1,999 and 2,000 only lose their comma, while 1,000 and 2,100 get the word "thousand".
// The largest value spoken is 999,999,999,999; one more and the word is left alone. German swaps
// the two marks, so 1.234,56 has a thousands point and a decimal comma.
TEST(SttsNumbers, Rule) {
    // A dash makes a range only when the numbers rise: 10-20 is read, 10-5 is not. A shortened
    // year counts as rising in 1990-95 although 95 is below 1990, but 1995-90 is refused. The
    // single digits of 1-5 form a range in German and are left alone in English. One closing mark
    // survives the rewrite, as in "3 point 14!".
    check(&rw::numbers, {
        {Lang::En, "0", "0"},
        {Lang::En, "00", "zero zero"},
        {Lang::En, "007", "zero zero seven"},
        {Lang::En, "05", "zero five"},        // leading zeros are spelled
        {Lang::En, "05-10", none},
        {Lang::En, "-05", "minus 5"},
        {Lang::En, "+5", none},
        {Lang::En, "1,000,000,000,000", none},
        {Lang::En, "999,999,999,999", "999 billion 999 million 999 thousand 999"},
        {Lang::En, "2,000", "2000"},
        {Lang::En, "2,100", "2 thousand 100"},
        {Lang::En, "1,999", "1999"},
        {Lang::En, "1,234,567", "1 million 234 thousand 567"},
        // A comma marks thousands only before a group of exactly three digits; otherwise it separates
        // numbers, which are then read as they are written.
        {Lang::En, "1,5", none},
        {Lang::En, "1,2,3", none},
        {Lang::En, "1,2,3.", none},
        {Lang::En, "10,20", none},
        {Lang::En, "1,0000", none},
        {Lang::En, "1234,567", none},
        {Lang::En, "1,000,", "1 thousand,"},
        {Lang::En, "-12,345", "minus 12 thousand 345"},
        {Lang::En, "5.", "5."},
        {Lang::En, "5.x", none},
        {Lang::En, "3.14", "3 point 14"},
        {Lang::En, "3.14!", "3 point 14!"},
        {Lang::En, "1000000", "1 million"},
        {Lang::En, "1001000", "1 million 1 thousand"},
        {Lang::En, "-2500", "minus 2 thousand 500"},
        {Lang::De, "3.14", none},
        {Lang::De, "3,14", "3 Komma 14"},
        {Lang::De, "2.500.000", "2 Millionen 500 Tausend"},
        {Lang::De, "1.234,56", "ein Tausend 234 Komma 56"},
        {Lang::De, "1000000", "eine Million"},
        {Lang::Fr, "1000000", "1 million"},
        {Lang::Fr, "1000", "mille"},
        {Lang::Fr, "2000000000", "2 milliards"},
        {Lang::Es, "1000000000", "1 mil millones"},
        {Lang::Es, "1500", "mil 500"},
        {Lang::Pt, "-3,5", "menos 3 vírgula 5"},
        {Lang::En, "10-20", "10 to 20"},
        {Lang::De, "1-5", "1 bis 5"},
        {Lang::En, "1-5", none},
        {Lang::En, "1990-95", "1990 to 95"},
        {Lang::En, "2019-2020", "2019 to 2020"},
        {Lang::En, "10-5", none},
        {Lang::En, "10-05", none},
        {Lang::En, "1995-90", none},
        {Lang::Fr, "10-20.", "10 à 20."},
        {Lang::Es, "1er", "primer"},
        {Lang::Es, "3.er,", "tercer,"},
        {Lang::Es, "2er", none},
        {Lang::En, "2.5-fold", "2 point 5-fold"},
        {Lang::En, "1,000-year", "1 thousand-year"},
        {Lang::En, "5-\xc3\xa9t\xc3\xa9", "5-\xc3\xa9t\xc3\xa9"},
        {Lang::En, "5-2x", none},
        {Lang::En, "abc", none},
        {Lang::En, "", none},
        {Lang::Ko, "1000000", none},
    });
}

// A run is read from the front of the word list, digit by digit, with a comma between groups. The
// number in the result is how many words it used up, so a caller knows where to go on.
TEST(SttsNumbers, DigitRunsInText) {
    auto run = [](std::initializer_list<std::string_view> words, Lang lang = Lang::En) {
        std::vector<std::string_view> v(words);
        return rw::digit_run(v, lang);
    };
    using Hit = std::optional<std::pair<std::string, size_t>>;
    // The leading zero marks this as a run; all three words are used.
    EXPECT_EQ(run({"0800", "123", "456"}), Hit({"zero eight zero zero, one two three, four five six", 3}));
    EXPECT_EQ(run({"+44", "20"}), Hit({"plus four four, two zero", 2}));
    // Three words that could each be a year are no run. The case below that ends in 21 has the
    // same first two words, and the shorter last group is enough to turn all three into a run.
    EXPECT_EQ(run({"1999", "2000", "2001"}), std::nullopt);
    // Two plain groups are too few. Two do suffice when the first starts with a plus or a zero, as
    // "+44 20" and "0800 123," show.
    EXPECT_EQ(run({"12", "34"}), std::nullopt);
    // A comma at the end of a word closes the run after that word and is kept in the text, so 456
    // is not used although it would fit.
    EXPECT_EQ(run({"0800", "123,", "456"}), Hit({"zero eight zero zero, one two three,", 2}));
    // Capitals mixed with digits still form a group and are spelled out; the lone "x" does not, so
    // the count is 3 of 4 words.
    EXPECT_EQ(run({"12", "34", "AB1", "x"}), Hit({"one two, three four, A B one", 3}));
    EXPECT_EQ(run({"1999", "2000", "21"}), Hit({"one nine nine nine, two zero zero zero, two one", 3}));
    EXPECT_EQ(run({"123456789", "1", "2"}), std::nullopt);  // nine characters: no group
    // A plus with no digits behind it cannot open a run.
    EXPECT_EQ(run({"+", "1", "2"}), std::nullopt);
    EXPECT_EQ(run({"+49", "30"}, Lang::De), Hit({"Plus vier neun, drei null", 2}));

    // In the whole pass: the run, then the word after it by itself.
    EXPECT_EQ(stts::preprocess::normalize_text("Call 0800 123, 456 now", Lang::En, Rules::defaults()),
              "Call zero eight zero zero, one two three, 456 now");
    // Commas between numbers are no thousands marks: the numbers stay as written.
    EXPECT_EQ(stts::preprocess::normalize_text("Options 1,2,3 are open.", Lang::En, Rules::defaults()),
              "Options 1,2,3 are open.");
    EXPECT_EQ(stts::preprocess::normalize_text("Pages 10,20 and 30", Lang::En, Rules::defaults()),
              "Pages 10,20 and 30");
    // The currency rule must get the amount whole: 1.01 splits into one dollar and one cent, both
    // singular, instead of being read as a decimal number.
    EXPECT_EQ(stts::preprocess::normalize_text("It costs $1.01 now", Lang::En, Rules::defaults()),
              "It costs 1 dollar and 1 cent now");
}

// No time is measured: a rule that grows faster than its input would show only as a test that
// takes very long.
TEST(SttsNumbers, LongRunsStayLinear) {
    const std::string digits(10000, '7');
    const std::string zeros = "0" + digits;
    // Without a leading zero the digits count as one value, which has a limit; with one they are
    // spelled and have none, so the next call succeeds on an even longer word.
    EXPECT_EQ(rw::numbers(digits, Lang::En), std::nullopt);  // over the largest number spoken
    const auto spelled = rw::numbers(zeros, Lang::En);
    ASSERT_TRUE(spelled);
    // "zero" has 4 characters and each " seven" has 6 with its space, so 60,004 in all.
    EXPECT_EQ(spelled->size(), std::string("zero").size() + 10000 * std::string(" seven").size());
    // 25 digits do not fit in 64 bits, so a value that wrapped around could pass for a small,
    // speakable number.
    EXPECT_EQ(rw::numbers("9999999999999999999999999", Lang::En), std::nullopt);  // no overflow
    // Every rule gets to see both long words here, not just the number rule.
    const std::string out = stts::preprocess::normalize_text(digits + " " + zeros, Lang::En, Rules::all());
    EXPECT_GT(out.size(), digits.size());
}

TEST(SttsCurrency, Rule) {
    // The smaller unit follows the currency as well as the language: French has centimes for the
    // euro and cents for the dollar. After a million, French, Spanish and Portuguese need a
    // linking word, shortened to d' before "euros". R$ is known in Portuguese only, and broken
    // grouping such as $12,34.56 refuses the whole word.
    check(&rw::currency, {
        {Lang::En, "$5", "5 dollars"},
        {Lang::En, "$1", "1 dollar"},
        {Lang::En, "$5k", "5 thousand dollars"},
        {Lang::En, "$5K", "5 thousand dollars"},
        {Lang::En, "$5bn", "5 billion dollars"},
        {Lang::En, "$2.5m", "2 point 5 million dollars"},
        {Lang::En, "$5million.", "5 million dollars."},
        {Lang::En, "$bn", none},
        {Lang::En, "$5xk", none},
        {Lang::En, "-$5", "minus 5 dollars"},
        {Lang::En, "-5\u20ac", "minus 5 euros"},
        {Lang::En, "$5.5", "5 point 5 dollars"},
        {Lang::En, "$5.05", "5 dollars and 5 cents"},
        {Lang::En, "$5.50", "5 dollars and 50 cents"},
        {Lang::En, "$0.99", "99 cents"},
        {Lang::En, "$1.00", "1 dollar"},
        {Lang::En, "$1.01", "1 dollar and 1 cent"},
        {Lang::En, "$0.01", "1 cent"},
        {Lang::En, "$2.01", "2 dollars and 1 cent"},
        {Lang::En, "$1,234.56", "1 thousand 234 dollars and 56 cents"},
        {Lang::En, "$12,34.56", none},
        {Lang::En, "$1,000,000", "1 million dollars"},
        {Lang::En, "\u20ac5", "5 euros"},
        {Lang::En, "1\u00a2", "1 cent"},
        {Lang::En, "\u00a35,", "5 pounds,"},
        {Lang::En, "\u00a55", "5 yen"},
        {Lang::En, "R$10", none},
        {Lang::En, "\u00a45", none},
        {Lang::En, "$", none},
        {Lang::En, "$x", none},
        {Lang::Fr, "\u20ac1,50", "1 euro et 50 centimes"},
        {Lang::Fr, "$1,50", "1 dollar et 50 cents"},
        {Lang::Fr, "\u20ac1,01", "1 euro et 1 centime"},
        {Lang::Fr, "1000000\u20ac", "1 million d'euros"},
        {Lang::Fr, "2000000$", "2 millions de dollars"},
        {Lang::Fr, "5\u00a3", "5 livres"},
        {Lang::De, "5,50\u20ac", "5 Komma 50 Euro"},
        {Lang::De, "1000000$", "eine Million Dollar"},
        {Lang::Es, "2000000$", "2 millones de dólares"},
        {Lang::Es, "\u00a55", "5 yenes"},
        {Lang::Pt, "R$10", "10 reais"},
        {Lang::Pt, "R$1", "1 real"},
        {Lang::Pt, "-R$5", "menos 5 reais"},
        {Lang::Pt, "R$2000000", "2 milhões de reais"},
        {Lang::Ko, "$5", none},
    });
}

TEST(SttsCurrency, TwoWordForm) {
    // Returns only the text, so that cases compare like table rows; the word count is checked
    // inside.
    auto scaled = [](std::string_view a, std::string_view b, Lang lang) {
        std::vector<std::string_view> v = {a, b};
        auto hit = rw::scaled(v, lang);
        if (hit) {
            // A hit must use up both words, or the scale word would be spoken a second time.
            EXPECT_EQ(hit->second, 2u);
        }
        return hit ? Want(hit->first) : none;
    };
    EXPECT_EQ(scaled("$5", "million.", Lang::En), "5 million dollars.");
    // Symbol and number must already be one word.
    EXPECT_EQ(scaled("5", "$", Lang::En), none);
    // Scale words match in lower case only.
    EXPECT_EQ(scaled("$5", "Million", Lang::En), none);
    EXPECT_EQ(scaled("$5", "thousand", Lang::En), "5 thousand dollars");
    EXPECT_EQ(scaled("\u20ac1", "million", Lang::Fr), "1 million d'euros");
    EXPECT_EQ(scaled("$2", "millones", Lang::Es), "2 millones de dólares");
    // Short forms are written out and agree with the amount: 1 gives "bilhão", 2 gives "milhões"
    // in the next case.
    EXPECT_EQ(scaled("R$1", "bi", Lang::Pt), "1 bilhão de reais");
    EXPECT_EQ(scaled("R$2", "mi", Lang::Pt), "2 milhões de reais");
    EXPECT_EQ(scaled("$5.", "million", Lang::En), none);  // the amount must be read whole
    EXPECT_EQ(stts::preprocess::normalize_text("It cost $5 million.", Lang::En, Rules::defaults()),
              "It cost 5 million dollars.");
    // The character pass joins "5 $" into "5$", whose symbol ends the amount.
    EXPECT_EQ(stts::preprocess::normalize_text("5 $ million", Lang::En, Rules::defaults()), "5 million dollars");
}

TEST(SttsAddresses, WebAddresses) {
    // Two-letter labels such as "uk" and "co" are spelled with dashes, while "com" and "org" are
    // read as words. Digits are split off, so "web2" becomes "web 2". A final "?" is kept as
    // punctuation, but a query after it refuses the word.
    check(&rw::urls, {
        {Lang::En, "https://www.example.com/a-b/x1",
         "H-T-T-P-S colon slash slash W-W-W dot example dot com slash a dash b slash x 1"},
        {Lang::En, "http://example.org", "H-T-T-P colon slash slash example dot org"},
        {Lang::En, "example.com.", "example dot com."},
        {Lang::En, "example.comm", none},
        {Lang::En, "e.g.", none},
        {Lang::En, "example.Com", none},
        {Lang::En, "https://example.Com", "H-T-T-P-S colon slash slash example dot Com"},
        {Lang::En, "www.example.Com", "W-W-W dot example dot Com"},
        {Lang::En, "example.COM", "example dot COM"},
        {Lang::En, "end.Info", none},
        {Lang::En, "HTTPS://example.com", none},
        {Lang::En, "https://", none},
        {Lang::En, "www.shop.co.uk", "W-W-W dot shop dot C-O dot U-K"},
        {Lang::En, "web2.de", "web 2 dot D-E"},
        {Lang::En, "example.com/", "example dot com slash"},
        {Lang::En, "example.com?", "example dot com?"},
        {Lang::En, "example.com?q=1", none},
        {Lang::En, "com", none},
        {Lang::En, "caf\xc3\xa9.fr", "caf\xc3\xa9 dot F-R"},
        {Lang::En, "example.xn--p1ai", "example dot X-N dash dash p 1 A-I"},
        {Lang::Fr, "www.site.fr", "W-W-W point site point F-R"},
        {Lang::De, "a.b-c.de", "a Punkt b Bindestrich c Punkt D-E"},
        {Lang::Ko, "example.com", none},
    });
    EXPECT_TRUE(rw::is_tld("com"));
    EXPECT_TRUE(rw::is_tld("COM"));
    EXPECT_TRUE(rw::is_tld("xn--p1ai"));
    // This is what keeps "e.g." from being read as an address.
    EXPECT_FALSE(rw::is_tld("g"));
    EXPECT_FALSE(rw::is_tld(""));
}

// The part after the at sign needs a dot, so "a@com" is refused, as is a path after it. Dots,
// dashes, underscores and pluses are spoken by name; another sign such as "!" refuses the word.
TEST(SttsAddresses, Emails) {
    check(&rw::emails, {
        {Lang::En, "john.doe@example.co.uk", "john dot doe at example dot co dot U-K"},
        {Lang::En, "ann_lee+news@x-y.io,", "ann underscore lee plus news at x dash y dot I-O,"},
        {Lang::En, "a@b.comm", "a at b dot comm"},   // no look-up of the last label
        {Lang::En, "@x.com", none},
        {Lang::En, "a@com", none},
        {Lang::En, "a!b@x.com", none},
        {Lang::En, "a@x.com/y", none},
        {Lang::En, "a@", none},
        {Lang::En, "plain", none},
        {Lang::En, "a.-b@x.com", "a dot dash b at x dot com"},
        {Lang::Fr, "a@b.fr", "a arobaze b point F-R"},
        {Lang::Es, "a_b@c.es.", "a guion bajo b arroba c punto E-S."},
    });
}

// At least three groups are needed, so 123-4567 is left alone. A dash becomes a space, an
// underscore is spoken, and a group of four digits is read digit by digit while shorter ones stay
// whole. Dashed dates are left alone, but 2024-13-45 is no date and is rewritten. The date
// exception does not cover underscores.
TEST(SttsDashedDigits, Rule) {
    check(&rw::dashed_digits, {
        {Lang::En, "555-123-4567", "555 123 4 5 6 7"},
        {Lang::En, "1_000_000", "1 underscore 000 underscore 000"},
        {Lang::De, "1_000_000", "1 Unterstrich 000 Unterstrich 000"},
        {Lang::En, "12-34-56", "12 34 56"},
        {Lang::En, "123-4567", none},
        {Lang::En, "1--2-3", none},
        {Lang::En, "-12-34", none},
        {Lang::En, "12-34-", none},
        {Lang::En, "2024-05-06", none},
        {Lang::En, "06-05-2024", none},
        {Lang::En, "06-05-24", none},
        {Lang::En, "2024-13-45", "2 0 2 4 13 45"},
        {Lang::En, "12-34-56.", "12 34 56."},
        {Lang::En, "1-2-3a", none},
        {Lang::En, "06_05_2024", "06 underscore 05 underscore 2 0 2 4"},
    });
    // Either order passes: one number must fit a month and the other a day.
    EXPECT_TRUE(rw::day_month("31", "12"));
    EXPECT_TRUE(rw::day_month("12", "31"));
    EXPECT_TRUE(rw::day_month("1", "1"));
    // Neither 13 can be the month, though both are possible days.
    EXPECT_FALSE(rw::day_month("13", "13"));
    EXPECT_FALSE(rw::day_month("0", "5"));
    EXPECT_FALSE(rw::day_month("123", "5"));
    EXPECT_FALSE(rw::day_month("", "5"));
}

// Only the shape counts, not the calendar: 99/99 is rewritten too. A year of two or four digits
// follows after a space, while one or five digits refuse the word.
TEST(SttsDates, Rule) {
    check(&rw::dates, {
        {Lang::En, "12/25", "12-25"},
        {Lang::En, "12/25/2024", "12-25 2024"},
        {Lang::En, "1/2", "1-2"},
        {Lang::En, "99/99", "99-99"},
        {Lang::En, "12/25/24.", "12-25 24."},
        {Lang::Ko, "12/25", "12-25"},            // no language needed
        {Lang::En, "123/4", none},
        {Lang::En, "12/25/2", none},
        {Lang::En, "12/25/20245", none},
        {Lang::En, "12/", none},
        {Lang::En, "12/x", none},
        {Lang::En, "12/25/", none},
        {Lang::En, "/12", none},
    });
}

// In English a point separates hours and minutes only when am or pm follows, since a bare 9.30 may
// be a decimal number; German accepts it bare. The hour loses its leading zero, the minutes keep
// theirs: 09:05 gives "9 Uhr 05". Minutes of 00 are dropped in English and German but kept in
// French, as in "14h00".
TEST(SttsTimes, Rule) {
    check(&rw::times, {
        {Lang::En, "9:30", "9-30"},
        {Lang::En, "9:00pm", "9 PM"},
        {Lang::En, "09.30am,", "9-30 AM,"},
        {Lang::En, "9:30pm", "9-30 PM"},
        {Lang::En, "9:30Pm", none},
        {Lang::En, "9:3", none},
        {Lang::En, "9:1234", "9-1234"},
        {Lang::En, "9:12345", none},
        {Lang::En, "9.30", none},
        {Lang::En, "12:00.", "12."},
        {Lang::En, "9:30x", none},
        {Lang::Fr, "09:30", "9h30"},
        {Lang::Fr, "14H00", "14h00"},
        {Lang::Fr, "9h", none},
        {Lang::Fr, "9h30.", "9h30."},
        {Lang::De, "9.30", "9 Uhr 30"},
        {Lang::De, "18:00.", "18 Uhr."},
        {Lang::De, "09:05", "9 Uhr 05"},
        {Lang::Es, "9:30", none},
        {Lang::Pt, "9:30", none},
    });
}

// Three or more equal letters shrink to one: "heeeyyyy" loses two e's and three y's and gives
// "hey". Two are normal spelling, so "good" stays. Not every letter counts: "hmmmm" and "yesss"
// are left alone, as are the capitals of "NOOO".
TEST(SttsElongations, Rule) {
    check(&rw::elongations, {
        {Lang::En, "sooo", "so"},
        {Lang::En, "Nooo!", "No!"},
        {Lang::En, "helloooo", "hello"},
        {Lang::En, "ahhhh", "ah"},
        {Lang::En, "Nooo", "No"},
        {Lang::En, "NOOO", none},
        {Lang::En, "hmmmm", none},
        {Lang::En, "yesss", none},
        {Lang::En, "good", none},
        {Lang::En, "ooOo", none},                 // equality is exact
        {Lang::En, "heeeyyyy", "hey"},
        {Lang::En, "coool2", none},
        {Lang::Fr, "sooo", none},
    });
}

// Dashes join the digits of a group and spaces part the groups. National numbers start with 0 and
// are grouped by language: the English 020 number splits 3-4-4, the 0161 number 4-3-4, and French
// uses pairs.
TEST(SttsPhones, Rule) {
    // After a plus, the country code is spoken whole and decides the grouping: 3-3-4 for +1. Codes
    // without a pattern of their own use pairs, an odd digit going first: +7 with nine digits
    // gives "1 2-3 4-5 6-7 8-9". A number that is too short ends in a short group, as in "zero-9"
    // for +44.
    check(&rw::phones, {
        {Lang::En, "02079460958", "zero-2-zero 7-9-4-6 zero-9-5-8"},
        {Lang::En, "01614960000", "zero-1-6-1 4-9-6 zero-zero-zero-zero"},
        {Lang::En, "0207946095", none},
        {Lang::Fr, "0123456789", "01 23 45 67 89"},
        {Lang::De, "03012345678", "0-3-0 1-2 3-4 5-6 7-8"},
        {Lang::De, "01511234567", "0-1-5 1 1 2-3 4-5 6-7"},
        {Lang::De, "0891234567", "0-8-9-1 2-3 4-5 6-7"},
        {Lang::Es, "0123456789", none},
        {Lang::Pt, "0123456789", none},
        {Lang::En, "12079460958", none},
        {Lang::En, "+12025550123", "plus 1 2-zero-2 5-5-5 zero-1-2-3"},
        {Lang::Fr, "+33123456789", "plus 33 1 23 45 67 89"},
        {Lang::De, "+49151234567", "Plus 49 1-5 1 2 3-4 5-6 7"},
        {Lang::En, "+4420794609", "plus 44 2-zero 7-9-4-6 zero-9"},
        {Lang::En, "+71234567890", "plus 7 1-2 3-4 5-6 7-8 9-zero"},
        {Lang::En, "+7123456789", "plus 7 1 2-3 4-5 6-7 8-9"},
        {Lang::Es, "+34912345678", "mas 34 9-1-2 3-4-5 6-7-8"},
        {Lang::Pt, "+351912345678", "mais 351 9-1-2 3-4-5 6-7-8"},
        {Lang::En, "+35312345678", "plus 353 1-2 3-4 5-6 7-8"},
        {Lang::En, "+12345", none},
        {Lang::En, "+0123456789", none},
        {Lang::En, "+", none},
        {Lang::En, "+2599999999", none},          // 259 is no code
        {Lang::En, "02079460958.)", none},
        {Lang::En, "02079460958.", "zero-2-zero 7-9-4-6 zero-9-5-8."},
    });
    // With only the phone rule on, the code is spoken as a number and 20 stays as it is, unlike
    // the digit-by-digit reading that digit_run gives for the same words.
    EXPECT_EQ(stts::preprocess::normalize_text("+44 20", Lang::En, Rules{Rules::phones}), "plus 44 20");
}

// Every rule with the rule set: each reaches the words when on, and only then.
TEST(SttsRules, EachRuleOnlyWhenSwitchedOn) {
    // Nothing derives this table from the rule bits, so a new rule needs a row added by hand.
    const std::tuple<const char*, uint32_t, const char*> cases[] = {
        {"1,000,000", Rules::numbers, "1 million"},
        {"$5", Rules::currency, "5 dollars"},
        {"555-123-4567", Rules::dashed_digits, "555 123 4 5 6 7"},
        {"a@b.comm", Rules::emails, "a at b dot comm"},
        {"example.com", Rules::urls, "example dot com"},
        {"Jan.", Rules::abbreviations, "January"},
        {"sooo", Rules::elongations, "so"},
        {"+12025550123", Rules::phones, "plus 1 2-zero-2 5-5-5 zero-1-2-3"},
        {"9:30pm", Rules::times, "9-30 PM"},
        {"12/25", Rules::dates, "12-25"},
    };
    for (const auto& [word, bit, want] : cases) {
        // The rule must work alone, without another one preparing the word for it.
        EXPECT_EQ(stts::preprocess::normalize_text(word, Lang::En, Rules{bit}), want) << word;
        // The other rules may still change the word; they must only not arrive at the same text.
        // That is why the result is compared with want and not with the word itself.
        EXPECT_NE(stts::preprocess::normalize_text(word, Lang::En, Rules{Rules::all_bits & ~bit}), want) << word;
    }
}

}  // namespace
