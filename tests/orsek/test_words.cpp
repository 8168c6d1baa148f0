// Tests of Orsek's word list: the code-point tables, the splitting rules, BPE merging against a plain
// quadratic reference, special tokens in prompts, ids back to text, find, and loading from GGUF keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <unistd.h>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/gguf.h"
#include "maker/maker.h"
#include "maker/words_maker.h"
#include "runtime/model.h"
#include "orsek/words.h"
#include "support/made_models.h"

namespace {

using ids_t = std::vector<int32_t>;
using spans_t = std::vector<std::pair<uint64_t, uint64_t>>;

// GPT-2 byte alphabet text of raw bytes, written independently of the library.
std::string alpha(std::string_view bytes) {
    // Bytes in the three ranges below keep their own value as code point; each other byte gets
    // 0x100 plus its place among those others, so the mapping is one to one and every result is a
    // visible or letter-like stand-alone character in UTF-8.
    std::string out;
    for (unsigned char b : bytes) {
        uint32_t c = b;
        if (!((b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE))) {
            uint32_t k = 0;
            // k counts the remapped bytes below b. For a space, all of 0x00-0x1F come before it,
            // so k is 32 and the code point is 0x120.
            for (uint32_t x = 0; x < b; ++x)
                if (!((x >= 0x21 && x <= 0x7E) || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE))) ++k;
            c = 0x100 + k;
        }
        if (c < 0x80) {
            out += (char)c;
        } else {
            // Two bytes are enough: 68 byte values are remapped, so the highest code point is
            // 0x143. 0x120 becomes 0xC4 0xA0.
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The GGUF keys of one test list. A token's position is its id and a merge's position is its rank,
// so the order of both vectors is part of the test data.
struct list_spec {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;  // empty: no types key
    std::vector<std::string> merges;
    // False leaves the merges key out of the file, which is a different case from a key that holds
    // an empty array.
    bool with_merges = true;
};

// Builds a GGUF image in memory and loads w from it, so the tests go through the real key parsing
// and need no file. The result is false if either the image or the word list is rejected; a
// rejected image also records a failure here.
bool load_list(vek_words& w, const list_spec& s) {
    gguf_writer gw;
    gw.set_arr_str("tokenizer.ggml.tokens", s.tokens);
    if (!s.types.empty()) gw.set_arr("tokenizer.ggml.token_type", GGUF_TYPE_INT32, s.types.data(), s.types.size());
    if (s.with_merges) gw.set_arr_str("tokenizer.ggml.merges", s.merges);
    std::vector<uint8_t> bytes = gw.to_bytes();
    std::string err;
    auto g = gguf_init_from_memory(bytes.data(), bytes.size(), err);
    EXPECT_TRUE(g) << err;
    return g && w.load(*g);
}

// A hand-made list: control and user-defined tokens, a normal token with the text of a control one
// (before it), all 256 byte tokens, and a few merged words.
struct hand_list {
    // The source lists are kept next to the loaded w so that at() can look up ids by file text,
    // without relying on the lookups under test.
    list_spec spec;
    vek_words w;
    // Goes through w.ids, whose keys are in the byte alphabet, hence alpha(). Gives -1 if there is
    // no such token.
    int32_t id(std::string_view bytes) const {  // a normal token by its bytes
        auto it = w.ids.find(alpha(bytes));
        return it == w.ids.end() ? -1 : it->second;
    }
    // The first match wins, so a repeated text gives its lowest id: at("<|im_end|>") is the normal
    // token 0, not the control token 2.
    int32_t at(const std::string& file_text) const {
        for (size_t i = 0; i < spec.tokens.size(); ++i)
            if (spec.tokens[i] == file_text) return (int32_t)i;
        return -1;
    }
    void add(const std::string& t, int32_t type) {
        spec.tokens.push_back(t);
        spec.types.push_back(type);
    }
    // The order of the add() calls fixes the ids, and tests below use 0, 2 and 5 as plain numbers.
    // A new token belongs at the end, or those numbers must change too.
    hand_list() {
        add("<|im_end|>", 1);  // normal, same bytes as the control token below
        add("<|im_start|>", 3);
        add("<|im_end|>", 3);
        add("<|im", 4);
        add("[MARK]", 3);
        add("<dup>", 4);
        add("<b>", 4);
        add("<dup>", 3);
        // Byte b gets id 8 + b, after the eight tokens above. The string is built with an explicit
        // length of one because byte 0 would end a C string.
        for (int b = 0; b < 256; ++b) add(alpha(std::string(1, (char)b)), 1);
        for (const char* t : {"us", "er", "user", "bc", "abc", "ab", "aa", "xyz", " h", "ou", "se", "ouse", " house"})
            add(alpha(t), 1);
        // Left and right parts are in the byte alphabet, as in the file, so a space inside a token
        // goes through alpha() and the plain space only separates the parts. "xyz" has no entry on
        // purpose: it can be reached only as a whole piece.
        spec.merges = {
            "u s",
            "e r",
            "us er",  // ranks 0-2
            "b c",
            "a b",
            "a bc",  // b+c beats a+b
            "a a",   // 6
            alpha(" ") + " h",
            "o u",
            "s e",
            "ou se",
            alpha(" h") + " ouse",
        };
        // Must come after spec is complete, since load_list writes the file image from it.
        EXPECT_TRUE(load_list(w, spec));
    }
};

const hand_list& hand() {
    // Built once, on first use, and shared read-only by the tests that call hand().
    static const hand_list h;
    return h;
}

// The plain merge loop: rescan the whole piece after every merge.
ids_t naive_encode(const vek_words& w, std::string_view text) {
    // Shares the splitter, the byte map and the lookup tables with the library, so a comparison
    // with encode() checks the merging and the whole-piece shortcut, not the splitting or loading.
    ids_t out;
    for (const std::string& piece : vek_words_pieces(text)) {
        std::string mapped;
        for (unsigned char b : piece) mapped += w.byte_text[b];
        // A piece that is itself a token is taken before any merging. This matters where the
        // merges would end elsewhere or could not reach it, as with "xyz" in the hand list.
        auto whole = w.ids.find(mapped);
        if (whole != w.ids.end()) {
            out.push_back(whole->second);
            continue;
        }
        ids_t e;
        for (unsigned char b : piece) {
            auto it = w.ids.find(w.byte_text[b]);
            // An unknown byte stays in the list as -1 until the end. It keeps its neighbours
            // apart: with tokens a, b, ab and the merge "a b", "acb" gives a and b, not ab.
            e.push_back(it == w.ids.end() ? -1 : it->second);
        }
        while (e.size() > 1) {
            int best_rank = INT_MAX;
            size_t at = SIZE_MAX;
            int32_t merged = -1;
            for (size_t i = 0; i + 1 < e.size(); ++i) {
                if (e[i] < 0 || e[i + 1] < 0) continue;
                // The key holds the left id in the high 32 bits and the right id in the low 32, so
                // (a, b) and (b, a) are different entries. The value is the pair of rank and
                // merged id.
                auto m = w.merges.find(((uint64_t)(uint32_t)e[i] << 32) | (uint32_t)e[i + 1]);
                // The strict comparison keeps the leftmost of equal ranks: "aaa" becomes aa, a and
                // not a, aa.
                if (m != w.merges.end() && m->second.first < best_rank) {
                    best_rank = m->second.first;
                    at = i;
                    merged = m->second.second;
                }
            }
            if (at == SIZE_MAX) break;
            // The merged id takes the left slot and the right slot is removed. Each round shortens
            // the list by one, so the loop ends.
            e[at] = merged;
            e.erase(e.begin() + (ptrdiff_t)at + 1);
        }
        for (int32_t x : e)
            if (x >= 0) out.push_back(x);
    }
    return out;
}

const vek_words& made_list() {
    static const vek_words w = [] {
        // The fixed seed and size make each run use the same list.
        maker_words list = maker_make_words(7, 3000);
        list_spec s{list.tokens, list.types, list.merges};
        vek_words v;
        EXPECT_TRUE(load_list(v, s));
        return v;
    }();
    return w;
}

// Joins the ids of separately encoded stretches. Expected prompts are built this way because text
// on either side of a special token is encoded on its own and does not merge across it.
ids_t concat(std::initializer_list<ids_t> parts) {
    ids_t out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- Tables ---------------------------------------------------------------------------------------

TEST(WordsTables, RowsAndCodePointsAsGenerated) {
    struct table {
        const char* name;
        const vek_cp_range* t;
        size_t rows;
        uint64_t points;
        vek_cp_range first, last;
    } tables[] = {
        {"numbers", vek_numbers, 137, 1831, {0x30, 0x39}, {0x1FBF0, 0x1FBF9}},
        {"letters", vek_letters, 660, 136726, {0x41, 0x5A}, {0x31350, 0x323AF}},
    };
    // These sizes are checked against the real arrays because the loop below trusts the row counts
    // written in the table.
    EXPECT_EQ(std::size(vek_numbers), 137u);
    EXPECT_EQ(std::size(vek_letters), 660u);
    for (const auto& tb : tables) {
        SCOPED_TRACE(tb.name);
        uint64_t points = 0;
        for (size_t i = 0; i < tb.rows; ++i) {
            // Also guards the sum below: with first above last, the unsigned difference would
            // wrap. ASSERT stops at the first bad row.
            ASSERT_LE(tb.t[i].first, tb.t[i].last);
            if (i) {
                // Rows must rise and leave at least one code point between them. Two touching
                // rows, such as 0x30-0x35 and 0x36-0x39, would have to be written as one.
                ASSERT_GT(tb.t[i].first, tb.t[i - 1].last + 1) << "rows touch or overlap at " << i;
            }
            // Both ends belong to the row, hence the + 1: 0x30-0x39 counts as 10.
            points += tb.t[i].last - tb.t[i].first + 1;
        }
        EXPECT_EQ(points, tb.points);
        EXPECT_EQ(tb.t[0].first, tb.first.first);
        EXPECT_EQ(tb.t[0].last, tb.first.last);
        EXPECT_EQ(tb.t[tb.rows - 1].first, tb.last.first);
        EXPECT_EQ(tb.t[tb.rows - 1].last, tb.last.last);
    }
    // The first rows are spelled out because a total and two end rows would not notice two errors
    // that cancel out.
    const vek_cp_range numbers_head[] = {{0x30, 0x39}, {0xB2, 0xB3}, {0xB9, 0xB9}, {0xBC, 0xBE}, {0x660, 0x669}};
    const vek_cp_range letters_head[] = {{0x41, 0x5A}, {0x61, 0x7A}, {0xAA, 0xAA},
                                         {0xB5, 0xB5}, {0xBA, 0xBA}, {0xC0, 0xD6}};
    for (size_t i = 0; i < std::size(numbers_head); ++i) {
        EXPECT_EQ(vek_numbers[i].first, numbers_head[i].first);
        EXPECT_EQ(vek_numbers[i].last, numbers_head[i].last);
    }
    for (size_t i = 0; i < std::size(letters_head); ++i) {
        EXPECT_EQ(vek_letters[i].first, letters_head[i].first);
        EXPECT_EQ(vek_letters[i].last, letters_head[i].last);
    }
}

TEST(WordsTables, Classes) {
    // Many rows sit on an edge: 0x2EE5D and 0x323AF end letter rows and the next code point is
    // outside. 0 and 0x10FFFF lie before the first and after the last row, where a search could
    // step out of the table.
    struct row {
        uint32_t cp;
        bool letter, number;
    } rows[] = {
        {'A', true, false},      {'z', true, false},       {0xAC00, true, false},   {0xD7A3, true, false},
        {0x2EBF0, true, false},  {0x2EE5D, true, false},   {0x2EE5E, false, false}, {0x323AF, true, false},
        {0x323B0, false, false}, {'0', false, true},       {0xB2, false, true},     {0x1FBF9, false, true},
        {0x2160, false, true},   {'!', false, false},      {0x3000, false, false},  {0x3131, true, false},
        {0x2FFC, false, false},  {0x10FFFF, false, false}, {0, false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(vek_is_letter(r.cp), r.letter) << std::hex << r.cp;
        EXPECT_EQ(vek_is_number(r.cp), r.number) << std::hex << r.cp;
    }
}

// ---- Splitting ------------------------------------------------------------------------------------

TEST(WordsSplit, Pieces) {
    // Rules the rows pin down: contractions win over a leading apostrophe ("'sun"); a word takes
    // one leading character that is not a letter, digit or line break; digits go in groups of up
    // to three, without a leading space; a run of spaces leaves its last one to the following
    // word; punctuation takes the line breaks after it. Invalid bytes become U+FFFD, which can
    // lead a word like any other symbol.
    struct row {
        const char* text;
        std::vector<std::string> pieces;
    } rows[] = {
        {"", {}},
        {"don't", {"don", "'t"}},
        {"DON'T", {"DON", "'T"}},
        {"'hello", {"'hello"}},
        {"'sun", {"'s", "un"}},
        {"we'll they've you're I'M", {"we", "'ll", " they", "'ve", " you", "'re", " I", "'M"}},
        {"'", {"'"}},
        {"1234567", {"123", "456", "7"}},
        {"12345", {"123", "45"}},
        {" 42", {" ", "42"}},
        {" house", {" house"}},
        {"(house", {"(house"}},
        {"\thouse", {"\thouse"}},
        {"\nhouse", {"\n", "house"}},
        {"  house", {" ", " house"}},
        {"end  ", {"end", "  "}},
        {" \n\n  a", {" \n\n", " ", " a"}},
        {" !!\n\nx", {" !!\n\n", "x"}},
        {"Hi!\n", {"Hi", "!\n"}},
        {"a\n\nb", {"a", "\n\n", "b"}},
        {"a \t b", {"a", " \t", " b"}},
        {"x  \n y", {"x", "  \n", " y"}},
        {"((house", {"((", "house"}},
        {"안녕하세요 세계!", {"안녕하세요", " 세계", "!"}},
        {"abc123def", {"abc", "123", "def"}},
        {"٣٤٥٦", {"٣٤٥", "٦"}},
        {"x\xFF", {"x", "\xEF\xBF\xBD"}},
        {"\xC3", {"\xEF\xBF\xBD"}},
        {"\xFF"
         "abc",
         {"\xEF\xBF\xBD"
          "abc"}},
        {"a\u3000b", {"a", "\u3000b"}},
    };
    // The pieces are compared in full and in order, so a missing, extra or moved split shows up.
    for (const auto& r : rows) EXPECT_EQ(vek_words_pieces(r.text), r.pieces) << "text: " << r.text;
}

// ---- BPE ------------------------------------------------------------------------------------------

TEST(WordsEncode, HandCases) {
    const hand_list& h = hand();
    const vek_words& w = h.w;
    // Ids come from h.id() rather than numbers, so these rows survive a change in the order of the
    // hand list. In " housed", u+s (rank 0) uses up the u that o+u (rank 8) needs, so "ou", "ouse"
    // and " house" are out of reach; " house" alone is found as a whole piece.
    struct row {
        const char* text;
        ids_t want;
    } rows[] = {
        {"", {}},
        {"user", {h.id("user")}},
        {"abc", {h.id("abc")}},            // whole-piece token
        {"xyz", {h.id("xyz")}},            // whole piece, no merges lead to it
        {"aaa", {h.id("aa"), h.id("a")}},  // equal ranks: the leftmost first
        {"aaaa", {h.id("aa"), h.id("aa")}},
        {"abcd", {h.id("abc"), h.id("d")}},  // b+c ranks before a+b, then a+bc
        {"abd", {h.id("ab"), h.id("d")}},
        {" house", {h.id(" house")}},
        {" housed", {h.id(" h"), h.id("o"), h.id("us"), h.id("e"), h.id("d")}},  // u+s ranks first
        {"users", {h.id("user"), h.id("s")}},
    };
    // The same texts would split differently if merges were applied left to right instead of by
    // rank: "abcd" would start with a+b and end as ab, c, d.
    for (const auto& r : rows) EXPECT_EQ(w.encode(r.text), r.want) << "text: " << r.text;
    // Special-token text is plain text to encode.
    for (int32_t id : w.encode("<|im_end|>")) EXPECT_EQ(w.types[(size_t)id], 1);
    // A lone 0xFF is the BPE of U+FFFD.
    EXPECT_EQ(w.encode("\xFF"), w.encode("\xEF\xBF\xBD"));
    // U+FFFD is three bytes in UTF-8 and no merge in the hand list joins them, so each stays its
    // own id.
    EXPECT_EQ(w.encode("\xFF").size(), 3u);
}

TEST(WordsEncode, MatchesPlainMergeLoop) {
    // The list made by the maker has far more competing merges than the hand list, which is what
    // the random texts need.
    const vek_words& w = made_list();
    const char* parts[] = {"the",    " meeting", " 회의",    "에서",   " 감사합니다", "12345", "!",
                           "?\n",    "\n\n",     "  ",       " don't", "'s",          "\t",    "aaaa",
                           "ㅋㅋㅋ", "\xFF",     "\xE2\x82", "é",      "日本",        "🙂",  "<|im_end|>"};
    // A fixed seed, with plain remainders instead of library distributions, gives the same texts
    // on each platform, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        int n = 1 + (int)(rng() % 20);
        for (int i = 0; i < n; ++i) {
            if (rng() % 8 == 0) {
                // About one step in eight adds a raw byte, zero included. It can break a character
                // or complete one: the cut-off "\xE2\x82" followed by 0xAC is a valid euro sign.
                text += (char)(rng() % 256);
            } else {
                text += parts[rng() % std::size(parts)];
            }
        }
        ASSERT_EQ(w.encode(text), naive_encode(w, text)) << "text: " << text;
    }
    // Long pieces made of few letters, where many merges compete.
    for (int round = 0; round < 20; ++round) {
        std::string text;
        // From 50 to 349 letters with no break between them, so each text is a single piece and
        // the merge order alone decides the result.
        int n = 50 + (int)(rng() % 300);
        for (int i = 0; i < n; ++i) text += "aeoth"[rng() % 5];
        ASSERT_EQ(w.encode(text), naive_encode(w, text)) << "text: " << text;
    }
}

TEST(WordsEncode, RoundTripsValidText) {
    const vek_words& w = made_list();
    for (const char* t : {"Good morning, everyone.", "안녕하세요, 여러분. 오늘 회의에 와 주셔서 감사합니다.",
                          "mixed 한국어 and English 123 🙂\n\n  end  ", "\x01\x7F tabs\tand\r\nlines"}) {
        ids_t ids = w.encode(t);
        // Exact equality holds only for valid UTF-8, as in these texts; an invalid byte would come
        // back as U+FFFD.
        EXPECT_EQ(w.text(ids), t);
    }
    // Merges cover Korean: a frequent word takes fewer ids than bytes.
    EXPECT_LT(w.encode("감사합니다").size(), std::string("감사합니다").size() / 2);
}

TEST(WordsEncode, LongPieceWithoutBreakFinishes) {
    const vek_words& w = made_list();
    // One piece of 10000 bytes. Rescanning after every merge, as naive_encode does, costs time
    // that grows with the square of the length, so the naive loop is not used here and only the
    // round trip is checked.
    std::string text(10000, 'a');
    ids_t ids = w.encode(text);
    EXPECT_EQ(w.text(ids), text);
    std::string hangul;
    // Each syllable is three bytes, so this piece starts from 30000 byte ids.
    for (int i = 0; i < 10000; ++i) hangul += i % 3 ? "가" : "나";
    ids = w.encode(hangul);
    EXPECT_EQ(w.text(ids), hangul);
}

TEST(WordsEncode, UnknownCharactersAreDropped) {
    vek_words w;
    // Only a, b and ab (ids 0, 1, 2) exist, so most bytes have no token of their own.
    ASSERT_TRUE(load_list(w, {{"a", "b", "ab"}, {}, {"a b"}}));
    // The c disappears but still separates the two halves, each of which merges to ab.
    EXPECT_EQ(w.encode("abcab"), (ids_t{2, 2}));
    EXPECT_EQ(w.encode("cab"), (ids_t{2}));
    // Merges are ordered: "a b" does not apply to b followed by a.
    EXPECT_EQ(w.encode("ba"), (ids_t{1, 0}));
    EXPECT_EQ(w.encode("c"), ids_t{});
}

// ---- Special tokens -------------------------------------------------------------------------------

TEST(WordsPrompt, SpecialTokens) {
    const hand_list& h = hand();
    const vek_words& w = h.w;
    const int32_t start = h.at("<|im_start|>"), im = h.at("<|im"), mark = h.at("[MARK]");
    // Written as a number because at() would return the normal token 0, which has the same text.
    const int32_t end = 2;  // the control "<|im_end|>", not the normal one at 0
    // Spans are byte ranges with the end excluded. In the row with {0, 2}, the token starting at
    // byte 2 is still recognised; with {2, 3}, one protected byte is enough to turn the whole
    // token into plain text.
    struct row {
        std::string text;
        spans_t spans;
        ids_t want;
    } rows[] = {
        {"", {}, {}},
        {"<|im_start|>user", {}, {start, h.id("user")}},
        {"<|im_start|>user", {{0, 16}}, w.encode("<|im_start|>user")},
        // The longer of two tokens with a shared beginning.
        {"<|im_start|><|imx", {}, concat({{start, im}, w.encode("x")})},
        // A token may not run into a protected range; a shorter one that ends before it may.
        {"<|im_start|>user", {{5, 16}}, concat({{im}, w.encode("_start|>user")})},
        {"ab<|im_end|>", {{0, 2}}, concat({w.encode("ab"), {end}})},
        {"ab<|im_end|>", {{2, 3}}, w.encode("ab<|im_end|>")},
        // Ranges given out of order or overlapping protect all they cover.
        {"<|im_end|><|im_end|>", {{10, 20}, {0, 10}}, w.encode("<|im_end|><|im_end|>")},
        {"<|im_end|><|im_end|>x", {{12, 15}, {0, 3}, {2, 11}}, w.encode("<|im_end|><|im_end|>x")},
        {"<|im_end|><|im_end|>", {{10, 20}}, concat({{end}, w.encode("<|im_end|>")})},
        {"x[MARK]y", {}, concat({w.encode("x"), {mark}, w.encode("y")})},
        // Equal lengths: the lowest id.
        {"<dup>", {}, {h.at("<dup>")}},
        {"a<b>b", {}, concat({w.encode("a"), {h.at("<b>")}, w.encode("b")})},
        {"<|im_end", {}, concat({{im}, w.encode("_end")})},
    };
    // The text is at 5 as a user-defined token and at 7 as a control one. This pins the setup for
    // the "<dup>" row, where the id decides and not the type.
    EXPECT_EQ(h.at("<dup>"), 5);
    for (const auto& r : rows) {
        // Rows without spans run twice, as the call that leaves the argument out must act like one
        // with an empty list.
        if (r.spans.empty()) {
            EXPECT_EQ(w.encode_prompt(r.text), r.want) << "text: " << r.text;
        }
        EXPECT_EQ(w.encode_prompt(r.text, r.spans), r.want) << "text: " << r.text;
    }
}

// ---- Ids to text and find -------------------------------------------------------------------------

TEST(WordsText, SkipsControlAndOutOfRange) {
    const hand_list& h = hand();
    const vek_words& w = h.w;
    // The number of words is one past the last valid id, so n itself must be skipped.
    const int32_t n = (int32_t)w.words.size();
    // Control tokens give no text, while user-defined and normal ones do: id 0 prints
    // "<|im_end|>", id 2 with the same text prints nothing. A token that holds part of a
    // character, such as the byte 0xEC, comes back as that raw byte.
    struct row {
        ids_t ids;
        std::string want;
    } rows[] = {
        {{}, ""},
        {{h.id(" house")}, " house"},
        {{h.at("<|im_start|>"), h.id("user"), 2}, "user"},
        {{h.at("<b>"), h.id("a"), h.at("<|im")}, "<b>a<|im"},
        {{0}, "<|im_end|>"},
        {{n, -1, h.id("a"), INT32_MIN, INT32_MAX}, "a"},
        {{h.id("\xEC")}, "\xEC"},
    };
    for (const auto& r : rows) EXPECT_EQ(w.text(r.ids), r.want);
    // The pointer form must accept a null pointer when the count is zero.
    EXPECT_EQ(w.text(nullptr, 0), "");
}

TEST(WordsFind, PrefersNonNormalTokens) {
    const hand_list& h = hand();
    const vek_words& w = h.w;
    // The control token at 2 is chosen although the normal token with the same text has the lower
    // id 0.
    EXPECT_EQ(w.find("<|im_end|>"), 2);
    // load() sets im_end by the same preference.
    EXPECT_EQ(w.im_end, 2);
    EXPECT_EQ(w.find("<dup>"), 5);
    EXPECT_EQ(w.find(" house"), h.id(" house"));
    EXPECT_EQ(w.find("Ġhouse"), -1);  // normal tokens are found by their bytes
    EXPECT_EQ(w.find("nothing like it"), -1);
}

// ---- Loading --------------------------------------------------------------------------------------

TEST(WordsLoad, Keys) {
    // Without types every token is normal; without merges a piece is a token or one id per byte.
    vek_words w;
    // The same w is loaded again several times in this test, so each load must replace what the
    // one before left behind.
    ASSERT_TRUE(load_list(w, {{"<|im_end|>", "a", "b", "ab"}, {}, {}, false}));
    EXPECT_TRUE(w.merges.empty());
    // With no types there is no control token of that text, so the normal one is used, and as a
    // normal token it is printed by text() below.
    EXPECT_EQ(w.im_end, 0);
    EXPECT_EQ(w.text(ids_t{0}), "<|im_end|>");
    EXPECT_EQ(w.encode("ab"), (ids_t{3}));
    // "aab" is not a token and there are no merges, so the existing ab is not used inside it.
    EXPECT_EQ(w.encode("aab"), (ids_t{1, 1, 2}));

    // Merge entries: ranks count skipped entries, the first entry of a pair wins, entries without a
    // space after the first byte or with unknown parts are skipped.
    ASSERT_TRUE(load_list(
        w, {{"a", "b", "ab", "c", "bc", "abc"}, {}, {"ab", " a", "a b", "x y", "a b", "b c", "a c", "ab c"}}));
    // Gives the pair of rank and merged id, or -1 twice if the pair has no entry.
    auto rank = [&](int32_t l, int32_t r) {
        auto it = w.merges.find(((uint64_t)l << 32) | (uint32_t)r);
        return it == w.merges.end() ? std::pair<int32_t, int32_t>{-1, -1} : it->second;
    };
    // Of the eight entries, three remain: "ab" has no space, " a" has an empty left part, "x y"
    // has unknown parts, the second "a b" is a repeat, and "a c" would make "ac", which is not a
    // token.
    EXPECT_EQ(w.merges.size(), 3u);
    // Rank 2 is the entry's position in the file, counting the two skipped before it.
    EXPECT_EQ(rank(0, 1), (std::pair<int32_t, int32_t>{2, 2}));
    EXPECT_EQ(rank(1, 3), (std::pair<int32_t, int32_t>{5, 4}));
    EXPECT_EQ(rank(2, 3), (std::pair<int32_t, int32_t>{7, 5}));
    EXPECT_EQ(rank(0, 3).first, -1);

    // A later normal token with the same text replaces the earlier one in the lookup.
    ASSERT_TRUE(load_list(w, {{"a", "a"}, {}, {}}));
    EXPECT_EQ(w.encode("a"), (ids_t{1}));

    // Byte characters of normal tokens are decoded; other code points are dropped.
    ASSERT_TRUE(load_list(w, {{alpha(" \n\xFF") + "\u4E00" + "\xC3", "x"}, {1, 1}, {}}));
    // The appended U+4E00 and the cut-off 0xC3 are outside the byte alphabet and leave nothing
    // behind.
    EXPECT_EQ(w.words[0], " \n\xFF");
    EXPECT_EQ(w.byte_text[' '], "\u0120");
    // 67 remapped bytes come before 0xAD (0x00-0x20 and 0x7F-0xA0), and 0x100 + 67 is 0x143.
    EXPECT_EQ(w.byte_text[0xAD], "\u0143");
}

TEST(WordsLoad, Failures) {
    // Each row fills a writer with one wrong key and leaves the rest in order, so the refusal can
    // come only from that key.
    struct row {
        const char* what;
        std::function<void(gguf_writer&)> fill;
    } rows[] = {
        {"no tokens", [](gguf_writer& g) { g.set_str("general.name", "x"); }},
        {"tokens not strings",
         [](gguf_writer& g) {
             int32_t v[2] = {1, 2};
             g.set_arr("tokenizer.ggml.tokens", GGUF_TYPE_INT32, v, 2);
         }},
        {"types count differs",
         [](gguf_writer& g) {
             g.set_arr_str("tokenizer.ggml.tokens", {"a", "b"});
             int32_t v[1] = {1};
             g.set_arr("tokenizer.ggml.token_type", GGUF_TYPE_INT32, v, 1);
         }},
        {"types not 32-bit",
         [](gguf_writer& g) {
             g.set_arr_str("tokenizer.ggml.tokens", {"a", "b"});
             uint8_t v[2] = {1, 1};
             g.set_arr("tokenizer.ggml.token_type", GGUF_TYPE_UINT8, v, 2);
         }},
        {"merges not strings",
         [](gguf_writer& g) {
             g.set_arr_str("tokenizer.ggml.tokens", {"a", "b"});
             // A single number where an array is expected; a merges key may be absent, but not of
             // another kind.
             g.set_u32("tokenizer.ggml.merges", 3);
         }},
    };
    for (const auto& r : rows) {
        gguf_writer gw;
        r.fill(gw);
        std::vector<uint8_t> bytes = gw.to_bytes();
        std::string err;
        auto g = gguf_init_from_memory(bytes.data(), bytes.size(), err);
        // The image itself must parse, otherwise the test would not reach the word list's own
        // checks.
        ASSERT_TRUE(g) << err;
        vek_words w;
        // GoogleTest allows one stderr capture at a time, so each one is ended before the next
        // round starts. The checks in between use EXPECT, which does not leave the function with a
        // capture open.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(w.load(*g)) << r.what;
        std::string said = testing::internal::GetCapturedStderr();
        // rfind with position 0 matches only at the start, so this checks the prefix of the
        // message.
        EXPECT_EQ(said.rfind("vek-words: ", 0), 0u) << said;
        EXPECT_FALSE(w.error.empty());
    }
    // A missing list says so in the words the interpreter reports.
    gguf_writer gw;
    // A writer with no keys still gives a readable GGUF image.
    std::vector<uint8_t> bytes = gw.to_bytes();
    std::string err;
    auto g = gguf_init_from_memory(bytes.data(), bytes.size(), err);
    ASSERT_TRUE(g);
    vek_words w;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(w.load(*g));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vek-words: no word list\n");
}

TEST(WordsLoad, FromModelFile) {
    // Declared before f so that it is destroyed after it, since locals go in reverse order.
    const morvel_test::temp_dir d;
    const std::string path = write_model("words", d, "words.gguf", {{"vocab", "700"}}, 5);
    vek_file f;
    ASSERT_TRUE(f.load(path, false, false));
    vek_words w;
    ASSERT_TRUE(w.load(f));
    // The "vocab" option decides the number of tokens.
    EXPECT_EQ(w.words.size(), 700u);
    ids_t ids = w.encode_prompt("<|im_start|>user\n안녕하세요<|im_end|>\n");
    // Stops here on a short result, because front() on an empty vector is undefined.
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(ids.front(), w.find("<|im_start|>"));
    EXPECT_NE(std::find(ids.begin(), ids.end(), w.im_end), ids.end());
    // The two control tokens disappear and the rest returns unchanged, line breaks included.
    EXPECT_EQ(w.text(ids), "user\n안녕하세요\n");

    vek_file empty;  // never loaded: no keys at all
    vek_words none;
    testing::internal::CaptureStderr();
    // Must fail in the same way as the keyless image in the Failures test, with the same message.
    EXPECT_FALSE(none.load(empty));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vek-words: no word list\n");
}

// ---- The maker's lists ----------------------------------------------------------------------------

TEST(WordsMaker, ListsAreCompleteAndRepeatable) {
    // 0 asks for less than the smallest possible list, so the maker must raise the size instead of
    // leaving out special or byte tokens.
    for (int n : {0, 400, 3000, 20000}) {
        SCOPED_TRACE(n);
        maker_words a = maker_make_words(3, n), b = maker_make_words(3, n);
        // The same seed and size must give the same list, as other tests depend on fixed seeds.
        EXPECT_EQ(a.tokens, b.tokens);
        EXPECT_EQ(a.merges, b.merges);
        const size_t min_size = maker_words_specials().size() + 256 + 32;
        EXPECT_EQ(a.tokens.size(), std::max((size_t)n, min_size));
        vek_words w;
        ASSERT_TRUE(load_list(w, {a.tokens, a.types, a.merges}));
        // Without a token for each byte, encode() would drop bytes and round trips would lose
        // text.
        for (int b = 0; b < 256; ++b) EXPECT_GE(w.byte_ids[(size_t)b], 0) << b;
        // The loader skips entries with unknown parts and repeated pairs, so equal counts show
        // that the maker wrote neither.
        EXPECT_EQ(w.merges.size(), a.merges.size()) << "every merge is usable";
        for (const auto& [text, type] : maker_words_specials()) EXPECT_EQ(w.types[(size_t)w.find(text)], type) << text;
        EXPECT_GE(w.im_end, 0);
    }
    // Shows that the seed really changes the words.
    EXPECT_NE(maker_make_words(1, 2000).tokens, maker_make_words(2, 2000).tokens);
}

}  // namespace
