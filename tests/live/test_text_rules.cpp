// Live text rules: English and Korean pieces and sentence ends, letter loops and phrases said again,
// cutting looping translations, spoken chapter:verse references, and letter counting.
#include <gtest/gtest.h>

#include <string>

#include "live/text_rules.h"

namespace {

struct en_case {
    const char* text;
    const char* piece;  // vek_en_piece
    bool sentence_end;  // vek_en_sentence_end
    bool joining_end;   // vek_en_joining_end
};

TEST(english_rules, pieces_sentence_ends_and_joining_ends) {
    const en_case cases[] = {
        {"Hello.", "Hello.", true, false},
        {"I went to the.", "I went to the", false, false},
        {"Talk to Dr.", "Talk to Dr", false, false},
        {"It is 5 p.m.", "It is 5 p.m.", true, false},
        {"to...", "to", false, false},
        {"Wait...", "Wait...", true, false},
        {".", "", false, false},
        {"He asked \"why?\"", "He asked \"why?\"", true, false},
        {"Stop!'", "Stop!'", true, false},
        {"Hello", "Hello", false, false},
        {"Hello:", "Hello:", false, true},
        {"No.", "No", false, false},
        {"went to the .", "went to the ", false, false},
        {"  Hello there.  \n \n", "Hello there.", true, false},
        {"\n Hello", "\n Hello", false, false},  // newlines at the start stay
        {"", "", false, false},
        {"   ", "", false, false},
        {"I said so", "I said so", false, true},
        {"because.", "because", false, true},
        {"and!", "and!", true, true},
        {"We went,   ", "We went,", false, true},
        {"then; ", "then;", false, true},
        {"U.S.A.", "U.S.A.", true, false},
        {"e.g.", "e.g", false, false},
        {"Okay.\"\n", "Okay.\"", true, false},
        {"It was 1998.", "It was 1998.", true, false},
        {"사사기를 읽었다.", "사사기를 읽었다", false, false},  // no ASCII word before the period
        // Korean letters are no word: the last word is taken from the ASCII before them.
        {"I like 김치.", "I like 김치.", true, false},
        {"I go to 김치.", "I go to 김치", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vek_en_piece(c.text), c.piece);
        EXPECT_EQ(vek_en_sentence_end(c.text), c.sentence_end);
        EXPECT_EQ(vek_en_joining_end(c.text), c.joining_end);
    }
}

TEST(english_rules, last_word) {
    const std::pair<const char*, const char*> cases[] = {
        {"Mr.", "mr"},
        {"e.g.", "e.g"},
        {"the dogs'", "dogs'"},
        {"U.S.A", "u.s.a"},
        {"café", "caf"},
        {"", ""},
        {"?!", ""},
        {"Hello, World!", "world"},
        {"ends in 김치.", "in"},
        {"x 김치", "x"},
        {"don't!", "don't"},
        {".hello", ".hello"},
        {"AB12", "ab12"},
    };
    for (const auto& [text, word] : cases) EXPECT_EQ(vek_en_last_word(text), word) << text;
}

TEST(english_rules, word_lists) {
    for (const char* w : {"a", "the", "every", "because", "not", "might"}) EXPECT_TRUE(vek_en_open_word(w)) << w;
    for (const char* w : {"The", "cat", "", "thee"}) EXPECT_FALSE(vek_en_open_word(w)) << w;
    for (const char* w : {"mr", "e.g", "i.e", "no", "ch", "vol"}) EXPECT_TRUE(vek_en_short_form(w)) << w;
    for (const char* w : {"Mr", "mr.", "eg", "p.m"}) EXPECT_FALSE(vek_en_short_form(w)) << w;
}

struct ko_case {
    const char* text;
    const char* piece;
    bool sentence_end;
};

TEST(korean_rules, pieces_and_sentence_ends) {
    const ko_case cases[] = {
        {"감사합니다.", "감사합니다.", true},
        {"그래서.", "그래서", false},
        {"했니?", "했니?", true},
        {"했니.", "했니", false},
        {"알았어?", "알았어", false},
        {"하니까", "하니까", false},
        {"합니까?", "합니까?", true},
        {"합니까", "합니까", true},
        {"니까?", "니까", false},  // no third-last syllable
        {"까?", "까?", true},
        {"할지?", "할지", false},
        {"하지?", "하지?", true},
        {"먹지?", "먹지?", true},
        {"인지?", "인지", false},
        {"하는지?", "하는지", false},
        {"지?", "지?", true},
        {"좋아요", "좋아요", true},
        {"그렇죠!", "그렇죠!", true},
        {"가자 ,", "가자 ,", false},
        {"뭐래?!", "뭐래?!", true},
        {"뭐래!.", "뭐래!.", true},  // '!' among the marks still counts
        {"뭐래.", "뭐래", false},
        {"hello.", "hello", false},
        {"2024.", "2024", false},
        {"?!", "", false},
        {"... ", "", false},
        {"다,", "다,", true},
        {"좋아. 다음", "좋아. 다음", false},
        {"  시작합니다.  \n", "시작합니다.", true},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vek_ko_piece(c.text), c.piece);
        EXPECT_EQ(vek_ko_sentence_end(c.text), c.sentence_end);
    }
}

TEST(korean_rules, tail_reads_at_most_three_whole_syllables) {
    vek_ko_tail t = vek_ko_tail_of("오늘 감사합니다!!. ");
    EXPECT_EQ(t.syllables, (std::vector<uint32_t>{U'합', U'니', U'다'}));
    EXPECT_TRUE(t.marked);
    t = vek_ko_tail_of("abc다.");
    EXPECT_EQ(t.syllables, (std::vector<uint32_t>{U'다'}));
    EXPECT_FALSE(t.marked);
    t = vek_ko_tail_of("?!");
    EXPECT_TRUE(t.syllables.empty());
    EXPECT_TRUE(t.marked);
    // A cut-off syllable at the start (two bytes of 다) stops the reading without reading before it.
    std::string cut = std::string("\x8B\xA4") + "요";
    t = vek_ko_tail_of(cut);
    EXPECT_EQ(t.syllables, (std::vector<uint32_t>{U'요'}));
    // A 3-byte character that is no Hangul syllable stops it too.
    t = vek_ko_tail_of("다ㄱ");
    EXPECT_TRUE(t.syllables.empty());
}

TEST(repeats, letter_loops) {
    const std::pair<const char*, bool> cases[] = {
        {"abcabcabcabc", true},
        {"aaaaaaaaaaaa", false},
        {"hahahahahaha", false},
        {"no way no way no way no way no way", false},
        {"abcabcabcab", false},  // fewer than 12 code points
        {"xyz abcdabcdabcdabcd", true},
        {"가나다가나다가나다가나다", true},
        {"가나가나가나가나가나가나", false},
        {"", false},
        {"the end of a perfectly ordinary sentence", false},
    };
    for (const auto& [text, loops] : cases) EXPECT_EQ(vek_loops(text), loops) << text;
    // Only the last 320 bytes are looked at: a loop long before the end is no loop.
    EXPECT_FALSE(vek_loops("abcabcabcabc" + std::string(400, 'x') + "the end"));
    // The window may begin inside a character; its continuation bytes are passed over.
    std::string korean;
    for (int i = 0; i < 40; ++i) korean += "가나다";
    EXPECT_TRUE(vek_loops("z" + korean));
}

TEST(repeats, says_again) {
    const std::pair<const char*, bool> cases[] = {
        {"no way no way no way no way no way", true},
        {"no way no way no way no way", false},
        {"the the the the end", true},
        {"I think I think I think I think", false},
        {"I think I think I think I think I think", true},
        {"abcabcabcabc", true},
        {"nospaceatallnospace", false},
        {"go\ngo\tgo  go now", true},  // words split at any white space
        {"a b c a b c a b c a b c x", true},
        {"a b c a b c a b c a b x", false},
        {"", false},
        {" ", false},
    };
    for (const auto& [text, again] : cases) EXPECT_EQ(vek_says_again(text), again) << text;
}

struct cut_case {
    const char* text;
    int32_t letters;
    std::string out;
};

TEST(repeats, cut_loop) {
    const std::string long_text =
        "This sentence is long and never repeats any group of four words, it only goes on and on "
        "about many different things until the end";
    const cut_case cases[] = {
        {"We will go there. We will go there. We will go there.", 100, "We will go there."},
        {"and then and then and then and then", 100, "and..."},
        {"one two  three", 1, "one two  three"},  // three words: only the cap could cut, and 40 is enough
        {"Short, fine.", 1, "Short, fine."},
        {"", 5, ""},
        // No repeat: the cap (40 bytes), then the last space.
        {long_text.c_str(), 10, "This sentence is long and never repeats..."},
        // A comma in the first third does not count as a place to cut.
        {"Yes, this sentence is long and never repeats any group of four words at all", 10,
         "Yes, this sentence is long and never..."},
        // A mark beyond the first third is kept.
        {"Alpha beta gamma delta. Epsilon zeta eta theta iota kappa lambda", 10, "Alpha beta gamma delta."},
        // Keys ignore case and punctuation: 'Yes, yes.' repeats 'yes yes'.
        {"Yes, yes, I see. Yes yes I see it", 100, "Yes, yes, I see."},
        // Spaces, commas and semicolons are taken off the cut's end before "..." is added.
        {"a b c d, a b c d", 100, "a b c d..."},
    };
    for (const auto& c : cases) EXPECT_EQ(morvel_cut_loop(c.text, c.letters), c.out) << c.text;

    // The cap never splits a character: words of two syllables and a space are 7 bytes, so the
    // cap of 2.5 x 20 = 50 bytes falls on the second byte of a syllable.
    std::string korean;
    for (uint32_t i = 0; i < 30; ++i) {
        for (uint32_t cp : {0xAC00 + 7 * i, 0xAC01 + 7 * i}) {
            korean += static_cast<char>(0xE0 | (cp >> 12));
            korean += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            korean += static_cast<char>(0x80 | (cp & 0x3F));
        }
        korean += ' ';
    }
    std::string cut = morvel_cut_loop(korean, 20);
    EXPECT_EQ(cut, korean.substr(0, 48) + "...");
}

TEST(spoken_forms, references_become_words_and_clock_times_stay) {
    const std::pair<const char*, const char*> cases[] = {
        {"Read John 3:16 today.", "Read John 3, verse 16 today."},
        {"John 3:16-18", "John 3, verses 16 to 18"},
        {"John 3:16 \xE2\x80\x93 18", "John 3, verses 16 to 18"},
        {"Psalm 119:176", "Psalm 119, verse 176"},
        {"Psalm 151:1", "Psalm 151:1"},
        {"John 3:177", "John 3:177"},
        {"Meet at 10:30.", "Meet at 10:30."},
        {"AT 9:15", "AT 9:15"},
        {"It is 10:30 am.", "It is 10:30 am."},
        {"10:30 p.m.", "10:30 p.m."},
        {"10:30 PM", "10:30 PM"},
        {"3:16 amazing", "3:16 amazing"},
        {"The bus that 3:15 left", "The bus that 3, verse 15 left"},
        {"3:16-4:2 says", "3:16-4:2 says"},
        {"12 apples and 1:2:3", "12 apples and 1:2:3"},
        {"Genesis 1:1- and more", "Genesis 1, verse 1- and more"},
        {"Genesis 1:1-", "Genesis 1, verse 1-"},
        {"no references here: 3 : 4, 5:x", "no references here: 3 : 4, 5:x"},
        {"Mark 0:5 and Mark 1:0", "Mark 0:5 and Mark 1:0"},
        {"Luke 1000:1", "Luke 1000:1"},
        {"Luke 1:1000", "Luke 1:1000"},
        {"Acts 02:007", "Acts 02, verse 007"},
        {"a3:16", "a3, verse 16"},
        {"John 3:16", "John 3, verse 16"},
        {"3:", "3:"},
        {"", ""},
        {"요한복음 3:16 말씀", "요한복음 3, verse 16 말씀"},
    };
    for (const auto& [text, spoken] : cases) EXPECT_EQ(morvel_spoken(text), spoken) << text;
}

TEST(letters, count_letters) {
    const std::pair<const char*, int32_t> cases[] = {
        {"a b", 2}, {"", 1}, {"감사", 2}, {"   ", 1}, {"Hello, world.", 12}, {"\xB0\xB0", 1},
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(count_letters(text), n) << text;
}

// Whisper's prompt: the last sentence's heard text and the pending one; of a longer text its last 100
// characters (lead bytes counted from the end), from just after the first blank at or after the cut.
TEST(whisper_prompt, last_hundred_characters_from_a_blank) {
    auto words = [](const std::string& word, int n) {  // n times the word, blanks between
        std::string t;
        for (int i = 0; i < n; ++i) t += (i ? " " : "") + word;
        return t;
    };
    // 150 characters: words of nine digits at 0, 10, 20, ..., the last one ending in "z". The 100th
    // character from the end is at 50, inside a word; the next blank is at 59.
    const std::string text = words("012345678", 15) + "z";
    ASSERT_EQ(text.size(), 150u);
    struct Case {
        std::string last, pending, prompt;
    };
    const Case cases[] = {
        {"", "", ""},
        {"abc", "", "abc"},
        {"", "def", "def"},
        {"abc", "def", "abc def"},
        {std::string(100, 'a'), "", std::string(100, 'a')},  // not longer than 100: all of it
        {std::string(150, 'a'), "", std::string(100, 'a')},  // no blank after the cut: the last 100
        {text, "", text.substr(60)},
        {text.substr(0, 99), text.substr(100), text.substr(60)},                        // joined by a blank first
        {std::string(50, 'a') + " " + std::string(99, 'b'), "", std::string(99, 'b')},  // the cut on a blank
        // Korean counts characters, not bytes: 60 words of two syllables, 179 characters; the 100th from
        // the end is the second syllable of the 34th word from the end.
        {words("말씀", 60), "", words("말씀", 33)},
        {words("말씀", 20), words("말씀", 40), words("말씀", 33)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(morvel_whisper_prompt(c.last, c.pending), c.prompt) << c.last << " | " << c.pending;
}

TEST(bad_input, long_and_broken_text_is_handled) {
    // Long runs of marks and words stay linear; invalid UTF-8 never crashes.
    std::string dots(2'000'000, '.');
    EXPECT_EQ(vek_en_piece(dots), "");
    EXPECT_EQ(vek_ko_piece("요" + std::string(1'000'000, '?')), "요" + std::string(1'000'000, '?'));
    EXPECT_EQ(vek_ko_piece("음" + std::string(1'000'000, '?')), "음");
    std::string words;
    for (int i = 0; i < 200000; ++i) words += "w" + std::to_string(i) + " ";
    EXPECT_FALSE(vek_says_again(words));
    EXPECT_EQ(morvel_cut_loop(words, 1'000'000'000), words);
    EXPECT_NE(morvel_cut_loop(words, 4), words);
    const std::string broken[] = {"\xE1", "\xEA\xB0", "\xFF\xFE\xFD", "\xC3", "a\xE2\x80", "\xB0\xB0\xB0."};
    for (const auto& b : broken) {
        vek_en_piece(b);
        vek_ko_piece(b);
        vek_ko_tail_of(b);
        vek_loops(b);
        vek_says_again(b);
        morvel_cut_loop(b, 1);
        EXPECT_EQ(morvel_spoken(b), b);
    }
}

}  // namespace
