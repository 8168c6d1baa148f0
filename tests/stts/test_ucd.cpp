// The Unicode tables and the code over them against ICU: every code point's category, properties,
// combining class, case mappings and four normal forms; normalisation and case mapping of strings
// chosen to exercise composition, reordering and the final sigma, and of many random ones.
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ucd/ucd.h"

namespace {

namespace ucd = stts::ucd;
using ucd::Form;

// Indexed by the numeric value of ucd::Category, so the order must be that enum's order. The
// strings are ICU's short names for the categories, which lets the test compare text and not
// depend on how ICU numbers them.
const char* const category_names[] = {"Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd",
                                      "Nl", "No", "Zs", "Zl", "Zp", "Cc", "Cf", "Co", "Cs", "Pd",
                                      "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};

// Appends by code point, so one above U+FFFF becomes a surrogate pair: U+1F600 is stored as D83D
// DE00.
icu::UnicodeString to_icu(std::u32string_view s) {
    icu::UnicodeString u;
    for (char32_t c : s) u.append(static_cast<UChar32>(c));
    return u;
}

std::u32string from_icu(const icu::UnicodeString& u) {
    std::u32string out;
    // The index counts UTF-16 units and moveIndex32 steps over a whole pair. A plain ++i would
    // give a character above U+FFFF twice, because char32At returns the full code point from
    // either half.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(u.char32At(i)));
    return out;
}

std::string show(std::u32string_view s) {
    std::string out;
    // Room for a space, the eight hex digits of the largest 32-bit value and the terminating zero,
    // ten bytes in all.
    char b[16];
    for (char32_t c : s) {
        std::snprintf(b, sizeof b, "%s%04X", out.empty() ? "" : " ", unsigned(c));
        out += b;
    }
    return "[" + out + "]";
}

// The pointers are ICU's shared instances, which the caller must not delete. Their order has to
// follow the values of Form, since normalize() uses the form as the index.
struct Icu {
    const icu::Normalizer2* forms[4];
    Icu() {
        UErrorCode status = U_ZERO_ERROR;
        forms[0] = icu::Normalizer2::getNFCInstance(status);
        forms[1] = icu::Normalizer2::getNFDInstance(status);
        forms[2] = icu::Normalizer2::getNFKCInstance(status);
        forms[3] = icu::Normalizer2::getNFKDInstance(status);
        // One check is enough for the four calls: an ICU function that is handed a failed status
        // returns at once and leaves it failed. Without the reference no comparison would mean
        // anything, so the run ends here.
        if (U_FAILURE(status)) std::abort();
    }
    std::u32string normalize(std::u32string_view s, Form f) const {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString out = forms[static_cast<int>(f)]->normalize(to_icu(s), status);
        // The failure text equals none of the results compared here, so an ICU error shows up as a
        // disagreement and not as an empty string that might match.
        return U_SUCCESS(status) ? from_icu(out) : U"<ICU failed>";
    }
    // The root locale keeps the mapping independent of the machine's settings; under a Turkish
    // locale i would become İ.
    static std::u32string upper(std::u32string_view s) { return from_icu(to_icu(s).toUpper(icu::Locale::getRoot())); }
    static std::u32string lower(std::u32string_view s) { return from_icu(to_icu(s).toLower(icu::Locale::getRoot())); }
};

constexpr Form all_forms[] = {Form::Nfc, Form::Nfd, Form::Nfkc, Form::Nfkd};
// Looked up by the numeric value of a Form, so it has to keep the same order as the enum.
const char* const form_names[] = {"NFC", "NFD", "NFKC", "NFKD"};

// Counts disagreements per aspect and shows the first few of each.
struct Tally {
    std::vector<std::pair<std::string, int>> counts;
    // An aspect's first miss creates its entry and is reported below; later ones find the entry by
    // name and only raise its count.
    void miss(const std::string& aspect, const std::string& detail) {
        for (auto& [name, n] : counts)
            if (name == aspect) {
                // The entry starts at 1, so this line reports the second to the fifth miss and
                // stays silent from the sixth on. The count still grows, because n refers to the
                // stored value.
                if (++n <= 5) ADD_FAILURE() << aspect << ": " << detail;
                return;
            }
        counts.emplace_back(aspect, 1);
        ADD_FAILURE() << aspect << ": " << detail;
    }
    // Runs when the test's scope ends and prints the full totals, including the misses that were
    // counted but not reported.
    ~Tally() {
        for (const auto& [name, n] : counts) std::printf("%s: %d disagreements\n", name.c_str(), n);
    }
};

TEST(SttsUcd, EveryCodePointAgreesWithIcu) {
    const Icu icu;
    Tally tally;
    // Pairs each ICU property with our function for it, so one loop can check them all and take
    // the aspect's name from ICU.
    constexpr std::pair<UProperty, bool (*)(char32_t)> properties[] = {{UCHAR_WHITE_SPACE, ucd::white_space},
                                                                       {UCHAR_ALPHABETIC, ucd::alphabetic},
                                                                       {UCHAR_GRAPHEME_EXTEND, ucd::grapheme_extend},
                                                                       {UCHAR_UPPERCASE, ucd::uppercase},
                                                                       {UCHAR_LOWERCASE, ucd::lowercase},
                                                                       {UCHAR_CASED, ucd::cased},
                                                                       {UCHAR_CASE_IGNORABLE, ucd::case_ignorable}};
    char at[16];
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        const char32_t u = static_cast<char32_t>(c);
        std::snprintf(at, sizeof at, "U+%04X", unsigned(c));
        // ICU's short name, such as Lu for U+0041, is what category_names holds for the same
        // category.
        const char* want = u_getPropertyValueName(UCHAR_GENERAL_CATEGORY, u_charType(c), U_SHORT_PROPERTY_NAME);
        if (std::string(category_names[static_cast<int>(ucd::category(u))]) != want)
            tally.miss("category", std::string(at) + " is " + want);
        for (const auto& [property, ours] : properties)
            if (ours(u) != bool(u_hasBinaryProperty(c, property)))
                tally.miss(u_getPropertyName(property, U_LONG_PROPERTY_NAME), at);
        if (ucd::combining_class(u) != u_getCombiningClass(c)) tally.miss("combining class", at);
        // The simple mappings are one to one, unlike the full ones below: ß stays ß here, while
        // full_upper gives SS.
        if (ucd::simple_upper(u) != char32_t(u_toupper(c))) tally.miss("simple upper", at);
        if (ucd::simple_lower(u) != char32_t(u_tolower(c))) tally.miss("simple lower", at);
        // A string of one character has no context, so the full lower case of a lone Σ is σ. The
        // final form is tested in CaseMappingOfStrings.
        const std::u32string one(1, u);
        if (ucd::full_upper(one) != Icu::upper(one)) tally.miss("full upper", at);
        if (ucd::full_lower(one) != Icu::lower(one)) tally.miss("full lower", at);
        // The skip comes after the category, property and case checks, so surrogates are still
        // compared in those.
        if (c >= 0xD800 && c <= 0xDFFF) continue;  // ICU normalises no lone surrogate
        for (Form f : all_forms)
            if (ucd::normalize(one, f) != icu.normalize(one, f))
                tally.miss(form_names[static_cast<int>(f)], std::string(at) + " gives " + show(ucd::normalize(one, f)) +
                                                                " instead of " + show(icu.normalize(one, f)));
    }
    // Beyond the code space: an unassigned character that nothing changes.
    for (char32_t c : {char32_t(0x110000), char32_t(0x7FFFFFFF), char32_t(0xFFFFFFFF)}) {
        // ICU is not asked about these values, which are no code points; the expected results are
        // written out instead.
        EXPECT_EQ(ucd::category(c), ucd::Category::Cn);
        EXPECT_FALSE(ucd::white_space(c) || ucd::alphabetic(c) || ucd::cased(c) || ucd::case_ignorable(c));
        EXPECT_EQ(ucd::simple_upper(c), c);
        EXPECT_EQ(ucd::full_lower(std::u32string(1, c)), std::u32string(1, c));
        // The unknown character must pass through unchanged and must not stop the e and the accent
        // after it from composing.
        EXPECT_EQ(ucd::normalize(std::u32string(1, c) + U"e\u0301", Form::Nfc), std::u32string(1, c) + U"é");
    }
}

TEST(SttsUcd, NormalisationOfStrings) {
    const Icu icu;
    // Each case with the NFC and NFD we expect written out, then all four forms against ICU.
    struct Case {
        std::u32string text, nfc, nfd;
    };
    // The Hangul results follow from arithmetic: U+1112 is the 18th initial from U+1100, U+1161
    // the 0th vowel and U+11AB the 4th final from U+11A7, so the syllable is AC00 + (18 * 21 + 0)
    // * 28 + 4 = U+D55C. U+11A7 itself stands for no final and U+1113 lies just past the last
    // initial that composes, so neither joins.
    const Case cases[] = {
        {U"", U"", U""},
        {U"plain ascii", U"plain ascii", U"plain ascii"},
        {U"e\u0301", U"é", U"e\u0301"},
        // Hangul: syllables and conjoining jamo, LV + T, L + V + T, a T that cannot join.
        {U"한국어", U"한국어", U"\u1112\u1161\u11AB\u1100\u116E\u11A8\u110B\u1165"},
        {U"\u1112\u1161\u11AB", U"한", U"\u1112\u1161\u11AB"},
        {U"하\u11AB", U"한", U"\u1112\u1161\u11AB"},
        {U"한\u11AB", U"한\u11AB", U"\u1112\u1161\u11AB\u11AB"},
        {U"\u1100\u0301\u1161", U"\u1100\u0301\u1161", U"\u1100\u0301\u1161"},
        {U"가\u11A7\u1112\u1175\u11C2\u1113\u1161", U"가\u11A7힣\u1113\u1161",
         U"\u1100\u1161\u11A7\u1112\u1175\u11C2\u1113\u1161"},
        // Canonical reordering: below (220) before above (230) whatever the order written.
        {U"a\u0301\u0323", U"ạ\u0301", U"a\u0323\u0301"},
        {U"a\u0323\u0301", U"ạ\u0301", U"a\u0323\u0301"},
        {U"ậ", U"ậ", U"a\u0323\u0302"},
        {U"a\u0302\u0323", U"ậ", U"a\u0323\u0302"},
        // Blocked: a second mark of the same class does not reach the letter.
        {U"a\u0301\u0301", U"á\u0301", U"a\u0301\u0301"},
        {U"a\u030D\u0301", U"a\u030D\u0301", U"a\u030D\u0301"},
        {U"\u0301a", U"\u0301a", U"\u0301a"},
        // Singletons never come back; excluded and non-starter decompositions stay decomposed.
        {U"\u2126\u212B\u212A", U"\u03A9\u00C5K", U"\u03A9A\u030AK"},
        {U"\u0958", U"\u0915\u093C", U"\u0915\u093C"},
        {U"\u0344", U"\u0308\u0301", U"\u0308\u0301"},
        {U"\u0F73", U"\u0F71\u0F72", U"\u0F71\u0F72"},
        {U"\u2ADC", U"\u2ADD\u0338", U"\u2ADD\u0338"},
        // A starter that joins the starter before it.
        {U"\u0B47\u0B3E", U"\u0B4B", U"\u0B47\u0B3E"},
        {U"\uF900", U"\u8C48", U"\u8C48"},
    };
    // These expectations do not come from ICU, so they would also catch a mistake that both
    // implementations shared.
    for (const Case& c : cases) {
        EXPECT_EQ(ucd::normalize(c.text, Form::Nfc), c.nfc) << show(c.text);
        EXPECT_EQ(ucd::normalize(c.text, Form::Nfd), c.nfd) << show(c.text);
    }
    // Compatibility forms.
    EXPECT_EQ(ucd::normalize(U"ﬁ①½ｶﾞ㍿ℌ", Form::Nfkc), U"fi11⁄2ガ株式会社H");
    // The halfwidth voicing mark becomes the combining U+3099. NFKD leaves it separate, while NFKC
    // above joins it to the letter as ガ.
    EXPECT_EQ(ucd::normalize(U"ｶﾞ", Form::Nfkd), U"カ\u3099");
    // The canonical forms must leave characters alone that have only a compatibility
    // decomposition.
    EXPECT_EQ(ucd::normalize(U"ﬁ①", Form::Nfc), U"ﬁ①");
    // The result is much longer than the input: one code point becomes eighteen.
    EXPECT_EQ(ucd::normalize(U"\uFDFA", Form::Nfkc).size(), 18u);

    std::vector<std::u32string> texts;
    for (const Case& c : cases) texts.push_back(c.text);
    // The strings are taken as zero-terminated pointers, so none of them may contain U+0000.
    // Several put a mark that belongs below the letter after marks above it: in A, U+0308, U+0304,
    // U+0323 the last mark has to move past two others before it can compose with the A.
    for (const char32_t* t :
         {U"ﬁ①½ｶﾞ㍿ℌ", U"\uFDFA", U"ㄱㅏ", U"\u3131\u314F\u11A8", U"Å\u0327", U"\u1E9B\u0323",
          U"\u0041\u0308\u0304\u0323", U"\u00C5\u0301\u0327\u0327", U"q\u0307\u0323",
          U"\u05B8\u05B9\u05B1\u0591\u05C3\u05B0\u05AC\u059F", U"\u0592\u05B7\u05BC\u05A5\u05B0\u05C0"})
        texts.emplace_back(t);
    for (const std::u32string& t : texts)
        for (Form f : all_forms)
            EXPECT_EQ(show(ucd::normalize(t, f)), show(icu.normalize(t, f)))
                << form_names[static_cast<int>(f)] << " of " << show(t);
}

// Characters that make normalisation interesting, in four groups picked equally often: the first
// parts of compositions (mostly plain letters), marks with a combining class, everything that
// decomposes, and Hangul (conjoining jamo with the values around each range's ends, syllables).
std::vector<std::vector<char32_t>> interesting_characters() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    std::vector<std::vector<char32_t>> groups(4);
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are left out because the strings built from these groups are compared with
        // ICU's normalisation.
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        icu::UnicodeString d;
        // The raw decomposition goes one step only, so ậ gives ạ and U+0302, and ạ is kept as a
        // first part. Singletons fail the count of two, and Hangul syllables have their own group.
        // Repeats are kept on purpose of weight: a letter that begins many compositions is drawn
        // more often.
        if (nfc->getRawDecomposition(c, d) && d.countChar32() == 2 && !(c >= 0xAC00 && c <= 0xD7A3))
            groups[0].push_back(static_cast<char32_t>(d.char32At(0)));
        if (u_getCombiningClass(c)) groups[1].push_back(static_cast<char32_t>(c));
        // NFKD covers canonical and compatibility decompositions alike. The 11172 Hangul syllables
        // are left out, since they would crowd out the rest of the group.
        if (nfkd->getDecomposition(c, d) && !(c >= 0xAC00 && c <= 0xD7A3))
            groups[2].push_back(static_cast<char32_t>(c));
    }
    for (char32_t c = 0x10FF; c <= 0x11FF; ++c) groups[3].push_back(c);
    // U+AC00 and U+AC1C are syllables without a final, 28 apart; U+D788 is the last such one and
    // U+D7A3 the last syllable. U+ABFF and U+D7A4 lie just outside the range.
    for (char32_t c : {0xAC00, 0xAC01, 0xAC1C, 0xD788, 0xD7A3, 0xD7A4, 0xABFF}) groups[3].push_back(c);
    std::mt19937 rng(7);
    // The remainder is 0 to 11171, so the sum stays within U+AC00 to U+D7A3.
    for (int i = 0; i < 200; ++i) groups[3].push_back(0xAC00 + rng() % 11172);
    return groups;
}

TEST(SttsUcd, RandomStringsNormaliseAsIcuDoes) {
    const Icu icu;
    const std::vector<std::vector<char32_t>> groups = interesting_characters();
    // The generator's sequence is fixed by its seed, but the standard leaves open how the
    // distribution uses it. A failure therefore repeats with the same library, while another one
    // may draw other strings.
    std::mt19937 rng(54);
    std::uniform_int_distribution<size_t> length(1, 10);
    int wrong = 0;
    // The limit is tested between strings and each can fail in four forms, so up to 13 failures
    // may be reported.
    for (int n = 0; n < 100000 && wrong < 10; ++n) {
        std::u32string t;
        for (size_t i = length(rng); i > 0; --i) {
            // Choosing the group first gives small groups the same share as large ones. Both
            // remainders need a non-zero size, so no group may be empty.
            const std::vector<char32_t>& g = groups[rng() % groups.size()];
            t.push_back(g[rng() % g.size()]);
        }
        for (Form f : all_forms) {
            const std::u32string ours = ucd::normalize(t, f), theirs = icu.normalize(t, f);
            if (ours != theirs) {
                ++wrong;
                ADD_FAILURE() << form_names[static_cast<int>(f)] << " of " << show(t) << " gives " << show(ours)
                              << " instead of " << show(theirs);
            }
        }
    }
}

TEST(SttsUcd, CaseMappingOfStrings) {
    // The full mapping can lengthen the text: ß becomes two letters and ﬃ three.
    const std::pair<std::u32string, std::u32string> upper[] = {
        {U"straße", U"STRASSE"}, {U"ﬃ", U"FFI"}, {U"ŉ", U"ʼN"}, {U"ᾳ", U"ΑΙ"}, {U"istanbul", U"ISTANBUL"},
    };
    for (const auto& [in, want] : upper) EXPECT_EQ(ucd::full_upper(in), want) << show(in);
    // A sigma becomes ς when a cased letter stands before it and none follows, with case-ignorable
    // characters skipped on both sides. In ΑΣ1 the digit is neither cased nor ignorable, so the
    // search ends there and the sigma is final; in 1Σ no cased letter comes before, so it is σ.
    const std::pair<std::u32string, std::u32string> lower[] = {
        {U"İ", U"i\u0307"}, {U"ΟΔΥΣΣΕΥΣ", U"οδυσσευς"}, {U"Σ", U"σ"},
        {U"ΑΣ.", U"ας."},   {U"ΑΣ'Α", U"ασ'α"},  // the apostrophe is case-ignorable: a cased letter follows
        {U"Α'Σ", U"α'ς"},   {U"ΑΣ1", U"ας1"},           {U"1Σ", U"1σ"},
    };
    for (const auto& [in, want] : lower) EXPECT_EQ(ucd::full_lower(in), want) << show(in);

    // Final sigma with every code point before it, between a letter and it, and after it.
    int wrong = 0;
    // The count of wrong results carries on into the random strings below, which are not tried
    // once ten have been found here.
    for (UChar32 c = 0; c <= 0x10FFFF && wrong < 10; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const char32_t u = static_cast<char32_t>(c);
        // The fourth string separates the kinds of character after a sigma: an ignorable one is
        // skipped and the Α behind it makes the sigma σ, while a digit ends the search and leaves
        // ς.
        for (const std::u32string& t : {std::u32string{u, U'Σ'}, std::u32string{U'Α', u, U'Σ'},
                                        std::u32string{U'Α', U'Σ', u}, std::u32string{U'Α', U'Σ', u, U'Α'}}) {
            if (ucd::full_lower(t) != Icu::lower(t)) {
                ++wrong;
                ADD_FAILURE() << "lower of " << show(t) << " gives " << show(ucd::full_lower(t)) << " instead of "
                              << show(Icu::lower(t));
            }
        }
    }

    // Random strings of letters with special mappings, sigmas, ignorables and others.
    std::vector<char32_t> pool;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const std::u32string one(1, static_cast<char32_t>(c));
        // Keeps the characters whose own mapping grows and those that the search around a sigma
        // skips.
        if (Icu::upper(one).size() > 1 || Icu::lower(one).size() > 1 || u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE))
            pool.push_back(static_cast<char32_t>(c));
    }
    // Thirty copies of each keep these from being lost among the pool's many ignorables. Sigma is
    // listed eight times and so gets 240 entries.
    for (char32_t c : std::u32string_view(U"ΣΣΣΣΣΣΣΣΑαaZ1 .'"))
        for (int i = 0; i < 30; ++i) pool.push_back(c);
    std::mt19937 rng(12);
    // The upper bound is fixed here, so the pool must be complete before this line.
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1), length(1, 10);
    for (int n = 0; n < 40000 && wrong < 10; ++n) {
        std::u32string t;
        for (size_t i = length(rng); i > 0; --i) t.push_back(pool[pick(rng)]);
        if (ucd::full_upper(t) != Icu::upper(t) || ucd::full_lower(t) != Icu::lower(t)) {
            ++wrong;
            ADD_FAILURE() << show(t) << ": upper " << show(ucd::full_upper(t)) << " / " << show(Icu::upper(t))
                          << ", lower " << show(ucd::full_lower(t)) << " / " << show(Icu::lower(t));
        }
    }
}

}  // namespace
