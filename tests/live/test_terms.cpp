// Terms: parsing terms.txt lines and marking a sentence's terms in the heard language.
#include <gtest/gtest.h>

#include <string>

#include "live/terms.h"

namespace {

using pairs = std::vector<morvel_term>;

TEST(terms, parsing_lines) {
    struct parse_case {
        const char* text;
        pairs expected;  // after sorting, longest left side first
    };
    const parse_case cases[] = {
        {"사사기 = Judges", {{"사사기", "Judges"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {" = b\na = \n   \n\t\n", {}},
        {"no equals sign here\nx=y", {{"x", "y"}}},
        {"# comment=yes", {{"# comment", "yes"}}},  // no comment syntax
        {"a\t=\tb\r\n\r\nbb = cc\r\n", {{"bb", "cc"}, {"a", "b"}}},
        {"a\x01 = b", {{"a\x01", "b"}}},                          // other control characters stay
        {"\xEF\xBB\xBF사사기 = Judges", {{"사사기", "Judges"}}},  // a byte-order mark is ignored
        {"", {}},
        {"=", {}},
        {"a=b\n", {{"a", "b"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(morvel_parse_terms(c.text), c.expected) << c.text;
}

// Lines that give no pair are counted (blank ones are not), and the user is told how many and why;
// a line that is not UTF-8 text gives no pair.
TEST(terms, skipped_lines_are_counted_and_told) {
    struct row {
        const char* text;
        size_t pairs;
        int skipped;
        const char* note;
    };
    const row rows[] = {
        {"a=b\nc=d", 2, 0, ""},
        {"", 0, 0, ""},
        {"\n  \n\t\n", 0, 0, ""},
        {"a=b\nno equals\n = x\n", 1, 2,
         "1 term; 2 lines were skipped (line 2 \"no equals\": no '='; line 3 \"= x\": nothing on one side of '='): each "
         "line is a Korean term, '=' and its English, in UTF-8 text"},
        {"\xFF\xFE=\x01\x02\n\x89PNG\r\n", 0, 2,
         "no terms in it; 2 lines were skipped (line 1: not UTF-8 text; line 2: not UTF-8 text): each line is a "
         "Korean term, '=' and its English, in UTF-8 text"},
        {"\xEC\x82\xAC = Judges\n\xEC\x82 = cut\n", 1, 1,
         "1 term; 1 line was skipped (line 2: not UTF-8 text): each line is a Korean term, '=' and its English, in "
         "UTF-8 text"},
        {"just words", 0, 1,
         "no terms in it; 1 line was skipped (line 1 \"just words\": no '='): each line is a Korean term, '=' and its "
         "English, in UTF-8 text"},
        // Counted after a byte-order mark and across blank lines; the first three named, a long line cut
        // at a whole character.
        {"\xEF\xBB\xBF\xEC\x82\xAC\xEC\x82\xAC\xEA\xB8\xB0 =\n\na=b\n"
         "\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4"
         "\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\n=x\nx\ny\n", 1, 5,
         "1 term; 5 lines were skipped (line 1 \"\xEC\x82\xAC\xEC\x82\xAC\xEA\xB8\xB0 =\": nothing on one side of '='; "
         "line 4 \"\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4"
         "\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4\xEC\x97\xB4...\": no '='; line 5 \"=x\": "
         "nothing on one side of '='; and 2 more): each line is a Korean term, '=' and its English, in UTF-8 text"},
    };
    for (const row& r : rows) {
        int skipped = -1;
        const pairs got = morvel_parse_terms(r.text, &skipped);
        EXPECT_EQ(got.size(), r.pairs) << r.text;
        EXPECT_EQ(skipped, r.skipped) << r.text;
        EXPECT_EQ(morvel_terms_note(r.text, got.size(), skipped), r.note) << r.text;
    }
}

TEST(terms, longest_left_side_first) {
    pairs p = morvel_parse_terms("a = 1\nabc = 3\nab = 2\nabcd = 4");
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].first, "abcd");
    EXPECT_EQ(p[1].first, "abc");
    EXPECT_EQ(p[2].first, "ab");
    EXPECT_EQ(p[3].first, "a");
}

TEST(terms, very_long_lines_and_many_lines) {
    std::string left(100000, 'k');
    std::string right(200000, 'e');
    std::string text = left + " = " + right + "\n";
    for (int i = 0; i < 20000; ++i) text += "t" + std::to_string(i) + "=u\n";
    pairs p = morvel_parse_terms(text);
    ASSERT_EQ(p.size(), 20001u);
    EXPECT_EQ(p[0].first, left);
    EXPECT_EQ(p[0].second, right);
}

struct mark_case {
    const char* terms;
    bool english_heard;
    const char* sentence;
    const char* marked;
};

TEST(terms, marking_sentences) {
    const mark_case cases[] = {
        {"사사기 = Judges", false, "사사기를 읽었다", "사사기(Judges)를 읽었다"},
        {"사사기 = Judges", true, "the book of Judges", "the book of Judges(사사기)"},
        {"예술 = art", true, "start the Art", "start(예술) the Art"},  // no word bounds, case kept
        {"", false, "anything at all", "anything at all"},
        {"a = b", false, "", ""},
        // The longer term wins where both start; inserted text is never scanned again.
        {"ab = X\nabc = Y\nY = Z", false, "abcab", "abc(Y)ab(X)"},
        // Matches do not overlap: after 'aa' the scan goes on behind it.
        {"aa = b", false, "aaa", "aa(b)a"},
        // With English heard the sides swap and the list is sorted again by the English side.
        {"가 = long term\n가나다라 = x", true, "x long term", "x(가나다라) long term(가)"},
        {"사과 = apple", false, "사과사과", "사과(apple)사과(apple)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(morvel_apply_terms(c.sentence, morvel_parse_terms(c.terms), c.english_heard), c.marked);
    }
}

TEST(terms, same_left_side_gives_one_of_them) {
    pairs p = morvel_parse_terms("하나 = one\n하나 = uno");
    std::string out = morvel_apply_terms("하나", p, false);
    EXPECT_TRUE(out == "하나(one)" || out == "하나(uno)") << out;
}

TEST(terms, empty_terms_from_a_caller_never_stall_the_scan) {
    pairs p = {{"", "x"}, {"a", ""}};
    EXPECT_EQ(morvel_apply_terms("bab", p, false), "ba()b");
    EXPECT_EQ(morvel_apply_terms("bxb", p, true), "bx()b");
}

}  // namespace
